// The per-turn drain of host messages.
#include "runtime/guest_runtime.hpp"
#include "zorvan/common/logging.hpp"

namespace zorvan::framework {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_app_framework::runtime");
    return log;
}

}  // namespace

// Works in two passes: the channel is emptied into a local list first, then that list is handled
// in arrival order. An error in either pass is returned in place of the batch.
Result<std::vector<AppMessage>, std::string> GuestRuntime::poll_messages() {
    std::vector<ipc::HostToGuest> received;
    for (;;) {
        auto next = ipc_.try_recv();
        if (!next) return unexpected("IPC error: " + next.error().text);
        // A successful receive holding an empty optional means nothing is waiting right now, which
        // ends the drain; it is not an error.
        if (!next->has_value()) break;
        received.push_back(std::move(**next));
    }
    if (received.size() > 10) {
        logger()->debug("Processed {} IPC messages this frame", received.size());
    }

    std::vector<AppMessage> out;
    for (auto& message : received) {
        if (std::holds_alternative<ipc::CloseWindow>(message) ||
            std::holds_alternative<ipc::Shutdown>(message)) {
            logger()->info("Received shutdown signal");
            // Only a flag is set here. Messages queued behind the close are still handled and
            // returned, so the caller has to look at quit_requested after the call.
            quit_requested = true;
        } else if (auto* input = std::get_if<ipc::Input>(&message)) {
            out.push_back(AppMessage{AppMessage::Hid{std::move(input->event)}});
        } else if (auto* vis = std::get_if<ipc::VisibilityChanged>(&message)) {
            // Minimized wins over visible: visible=true with minimized=true counts as hidden.
            // write_frame_to_surface reads the stored flag and drops frames while it is false.
            bool shown = vis->visible && !vis->minimized;
            if (shown != visible) {
                logger()->info("Visibility changed: {} (visible={}, minimized={})",
                               shown ? "visible" : "hidden", vis->visible, vis->minimized);
            }
            visible = shown;
        } else if (auto* resize = std::get_if<ipc::Resize>(&message)) {
            // The answer has three forms: an error ends the call, an empty optional means the
            // application need not know, and a value is passed on as Resized.
            auto handed = handle_resize(*resize);
            if (!handed) return unexpected(std::move(handed).error());
            if (*handed) out.push_back(std::move(**handed));
        } else if (auto* request = std::get_if<ipc::RequestMetrics>(&message)) {
            ipc::MetricsReport report;
            report.echo_1 = request->echo_1;
            report.echo_2 = request->echo_2;
            report.value_7 = 1;
            if (auto sent = ipc_.send(ipc::GuestToHost{std::move(report)}); !sent) {
                return unexpected(std::move(sent).error().text);
            }
        } else {
            out.push_back(AppMessage{AppMessage::Host{std::move(message)}});
        }
    }
    return out;
}

Result<std::optional<AppMessage>, std::string> GuestRuntime::handle_resize(
    const ipc::Resize& r) {
    logger()->info("Received resize request: {}x{} (physical: {}x{}, DSF: {})", r.width, r.height,
                   r.physical_width, r.physical_height, shortest_float(r.scale_factor));
    // A native_resolution guest keeps its ring and the stored scale factor, and the application
    // gets no Resized message.
    if (capabilities_.native_resolution) {
        logger()->info("Skipping GPU surface reallocation (native_resolution app)");
        return std::optional<AppMessage>{};
    }
    if (gpu_allocator_) {
        GpuSurfaceAllocator& allocator = *gpu_allocator_;
        // The ring is sized in physical pixels, so only those decide. Going from 800x600 at scale
        // 2 to 1600x1200 at scale 1 leaves 1600x1200 physical: the ring stays, but Resized is
        // still handed on because the scale differs.
        if (r.physical_width == allocator.allocated_width() &&
            r.physical_height == allocator.allocated_height()) {
            logger()->info("Skipping GPU surface reallocation (size unchanged: {}x{})",
                           allocator.allocated_width(), allocator.allocated_height());
            // A new scale alone still changes how host positions map to pixels.
            if (r.scale_factor == init_data_.scale_factor) return std::optional<AppMessage>{};
            init_data_.scale_factor = r.scale_factor;
            return std::optional<AppMessage>(AppMessage{AppMessage::Resized{
                r.width, r.height, r.physical_width, r.physical_height, r.scale_factor}});
        }
        auto descriptors =
            allocator.allocate_ring(r.physical_width, r.physical_height, capabilities_.ring_size);
        if (descriptors) {
            // The epoch is read after allocate_ring so that it belongs to the new ring. The
            // announcement goes out before any frame drawn into that ring, since
            // write_frame_to_surface stamps its frames with the same allocator's epoch.
            announced_epoch = allocator.epoch();
            auto sent = ipc_.send(ipc::GuestToHost{allocator.announcement(std::move(*descriptors))});
            if (!sent) {
                // The host cannot find the new surfaces; every later frame would name
                // surfaces it does not know, so stop like a failed frame would.
                logger()->error("Failed to announce resized GPU surfaces: {}", sent.error().text);
                return unexpected(std::move(sent).error().text);
            }
            logger()->info("Announced resized GPU surfaces (epoch {})", announced_epoch);
        } else {
            logger()->error("Failed to reallocate GPU surfaces: {}", descriptors.error());
            // Losing the ring does not stop the resize: the application still gets its new size
            // below, while write_frame_to_surface answers "GPU surfaces not enabled" from here on.
            gpu_allocator_.reset();
        }
    }
    init_data_.scale_factor = r.scale_factor;
    return std::optional<AppMessage>(AppMessage{AppMessage::Resized{
        r.width, r.height, r.physical_width, r.physical_height, r.scale_factor}});
}

}  // namespace zorvan::framework
