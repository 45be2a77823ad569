// A guest for start-up tests: the framework's runtime and nothing else. It presents solid
// frames whose colour changes with every input event, answers metrics requests,
// reallocates its ring on resize and ends on CloseWindow or Shutdown.
//
// MINIMAL_GUEST_APP picks the capabilities of one application (jumpboard, folioview,
// plugbay, taskloom, teamhall, scribepad; default scribepad).

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <variant>

#include "ipc/messages.hpp"
#include "minimal_guest_colors.hpp"
#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace {

namespace fw = zorvan::framework;
namespace ipc = zorvan::framework::ipc;

// The logger is fetched on first use, which comes after main has called log::init; a logger at
// namespace scope would be fetched before it.
const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_minimal_guest");
    return log;
}

// The match is exact and case-sensitive. An unknown name gives nullopt, which main turns into exit
// code 2 before it connects to the host.
std::optional<ipc::GuestCapabilities> capabilities_for(const std::string& app) {
    namespace caps = fw::capabilities;
    if (app == "jumpboard") return caps::kJumpboard;
    if (app == "folioview") return caps::kFolioview;
    if (app == "plugbay") return caps::kPlugbay;
    if (app == "taskloom") return caps::kTaskloom;
    if (app == "teamhall") return caps::kTeamhall;
    if (app == "scribepad") return caps::kScribepad;
    return std::nullopt;
}

// Rows are stepped by bytes_per_row, not width * 4, so padding at a row's end is left alone: with
// width 100 and bytes_per_row 448, row 2 starts at byte 896 and 400 bytes are written. Copying the
// four bytes through memcpy keeps their B, G, R, A order in memory on any byte order.
void fill(const fw::GpuSurface& surface, std::array<std::uint8_t, 4> bgra) {
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, bgra.data(), 4);
    for (std::uint32_t y = 0; y < surface.height; ++y) {
        auto* row = surface.base_address + static_cast<std::size_t>(y) * surface.bytes_per_row;
        for (std::uint32_t x = 0; x < surface.width; ++x) std::memcpy(row + x * 4, &pixel, 4);
    }
}

// Handles one host message; false when the guest should stop (quit_requested tells
// whether that was asked for or a failure).
bool handle(fw::GuestRuntime& runtime, const ipc::HostToGuest& message,
            std::uint64_t& input_events) {
    if (std::holds_alternative<ipc::CloseWindow>(message) ||
        std::holds_alternative<ipc::Shutdown>(message)) {
        logger()->info("Host asked to {}", ipc::variant_name(message));
        // Set before returning false, because main tells a requested stop (exit code 0) from a
        // failure (exit code 1) by this flag alone.
        runtime.quit_requested = true;
        return false;
    }
    if (const auto* metrics = std::get_if<ipc::RequestMetrics>(&message)) {
        ipc::MetricsReport report;
        // Both values go back unchanged, since the host recognises the answer to its request by
        // them.
        report.echo_1 = metrics->echo_1;
        report.echo_2 = metrics->echo_2;
        if (auto sent = runtime.ipc().send(ipc::GuestToHost{report}); !sent) {
            logger()->error("{}", sent.error().text);
            return false;
        }
        return true;
    }
    if (std::holds_alternative<ipc::Input>(message)) {
        // Only the count matters: main derives the next frame's colour from it, whatever the event
        // was.
        ++input_events;
        return true;
    }
    if (const auto* visibility = std::get_if<ipc::VisibilityChanged>(&message)) {
        runtime.visible = visibility->visible && !visibility->minimized;
        return true;
    }
    if (const auto* resize = std::get_if<ipc::Resize>(&message)) {
        auto allocator = runtime.gpu_allocator();
        // A resize to the size already allocated keeps the present ring. When there is no
        // allocator to ask, the test fails and the surfaces are allocated below.
        if (allocator && (*allocator)->allocated_width() == resize->physical_width &&
            (*allocator)->allocated_height() == resize->physical_height) {
            return true;
        }
        if (auto ok =
                runtime.allocate_gpu_surfaces(resize->physical_width, resize->physical_height);
            !ok) {
            logger()->error("Resize failed: {}", ok.error());
            return false;
        }
        return true;
    }
    // Other messages need no reaction and must not stop the guest.
    return true;
}

}  // namespace

int main() {
    zorvan::log::init("info");
    std::string app = zorvan::env_utf8("MINIMAL_GUEST_APP").value_or("scribepad");
    auto capabilities = capabilities_for(app);
    if (!capabilities) {
        logger()->error("Unknown MINIMAL_GUEST_APP: {}", app);
        return 2;
    }

    auto runtime = fw::GuestRuntime::new_with_capabilities(*capabilities);
    if (!runtime) {
        logger()->error("{}", runtime.error());
        return 1;
    }
    logger()->info("Connected to host, guest_id={}", runtime->init_data().guest_id.to_string());

    std::uint64_t input_events = 0;
    while (!runtime->quit_requested) {
        // The queue is emptied before drawing, so the frame reflects every input and resize
        // received so far. try_recv has three outcomes: an error, an empty optional when nothing
        // is waiting, or a message.
        for (;;) {
            auto message = runtime->ipc().try_recv();
            if (!message) {
                logger()->error("IPC error: {}", message.error().text);
                return 1;
            }
            if (!message->has_value()) break;
            if (!handle(*runtime, **message, input_events)) {
                // This break leaves only the inner loop; the test after it ends the outer one
                // before another frame is drawn.
                if (runtime->quit_requested) break;
                return 1;
            }
        }
        if (runtime->quit_requested) break;

        // Asked for again on every pass, because a resize handled just above may have replaced the
        // surfaces.
        auto allocator = runtime->gpu_allocator();
        if (!allocator) {
            logger()->error("{}", allocator.error());
            return 1;
        }
        auto surface = (*allocator)->current_surface();
        if (!surface) {
            logger()->error("{}", surface.error());
            return 1;
        }
        fill(**surface, minimal_guest::fill_color(input_events));
        // The epoch, frame id and index are read before advance(), while they still describe the
        // surface just filled; afterwards they would name the next one.
        ipc::FramePresented frame;
        frame.epoch = (*allocator)->epoch();
        frame.frame_id = (*allocator)->frame_id();
        frame.surface_index = static_cast<std::uint8_t>((*allocator)->current_index());
        if (auto sent = runtime->ipc().send(ipc::GuestToHost{frame}); !sent) {
            logger()->error("{}", sent.error().text);
            return 1;
        }
        if (auto advanced = (*allocator)->advance(); !advanced) {
            logger()->error("{}", advanced.error());
            return 1;
        }
        // Keeps the loop from spinning and holds it below about 1000 frames a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    logger()->info("Guest finished");
    return 0;
}
