/*
 * Connects a guest to its host and runs the ring of GPU surfaces that its frames travel through.
 * Start-up settles the window size, resolves the data directory, then allocates and announces a
 * first ring, so a runtime that is returned can present at once. After that, each present names
 * the current surface to the host and moves the ring on. Failures come back as text and nothing is
 * retried.
 */
#include "runtime/guest_runtime.hpp"

#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace zorvan::framework {
namespace {

// Fetched on first use rather than at program start, so main can set up logging before this logger
// is asked for.
const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_app_framework::runtime");
    return log;
}

}  // namespace

// A native resolution wins over an initial window size. With neither, the data stays untouched and
// no line is returned; otherwise the returned text is for the caller to log.
std::optional<std::string> apply_window_size(ipc::InitData& data,
                                             const ipc::GuestCapabilities& capabilities) {
    const char* source = nullptr;
    ipc::Size size;
    if (capabilities.native_resolution) {
        source = "native_resolution";
        size = *capabilities.native_resolution;
    } else if (capabilities.initial_window_size) {
        source = "initial_window_size";
        size = *capabilities.initial_window_size;
    } else {
        return std::nullopt;
    }
    // Width and height take the chosen size as it is, while the physical pair is scaled by the
    // factor already in the init data.
    float s = data.scale_factor;
    data.width = size.width;
    data.height = size.height;
    data.physical_width = scale_up(size.width, s);
    data.physical_height = scale_up(size.height, s);
    return fmt::format("Using {} {}x{} -> physical {}x{} (scale={})", source, size.width,
                       size.height, data.physical_width, data.physical_height, shortest_float(s));
}

GuestRuntime::GuestRuntime(ipc::IpcChannel ipc, ipc::InitData init_data,
                           std::filesystem::path app_data_dir, AppStorage storage,
                           ipc::GuestCapabilities capabilities)
    : capabilities_(capabilities),
      storage_(std::move(storage)),
      app_data_dir_(std::move(app_data_dir)),
      init_data_(std::move(init_data)),
      ipc_(std::move(ipc)) {}

GuestRuntime::~GuestRuntime() = default;

Result<GuestRuntime, std::string> GuestRuntime::new_with_capabilities(
    const ipc::GuestCapabilities& capabilities) {
    auto connected = ipc::connect_and_init_with_capabilities(capabilities);
    if (!connected) return unexpected(std::move(connected).error());
    // These names refer into connected and are not copies, so the size written by
    // apply_window_size is in the data later moved into the runtime.
    auto& [channel, init_data] = *connected;

    if (auto line = apply_window_size(init_data, capabilities)) logger()->info("{}", *line);

    bool visible = true;
    // Only the exact text 1 hides the guest; any other value leaves it visible.
    if (zorvan::env_utf8("ZORVAN_START_HIDDEN") == "1") {
        visible = false;
        logger()->info("ZORVAN_START_HIDDEN=1 - starting with rendering paused");
    }

    auto data_dir = resolve_data_dir();
    if (!data_dir) return unexpected(std::move(data_dir).error());
    // Must read the directory before the constructor call below moves it away.
    AppStorage storage = AppStorage::new_storage(*data_dir);

    GuestRuntime runtime(std::move(channel), std::move(init_data), std::move(*data_dir),
                         std::move(storage), capabilities);
    runtime.visible = visible;
    // Has to come before the allocation, which otherwise fails with "GPU allocator not
    // initialized".
    runtime.enable_gpu_surfaces();
    ipc::Size size = runtime.surface_size();
    if (auto ok = runtime.allocate_gpu_surfaces(size.width, size.height); !ok) {
        return unexpected(std::move(ok).error());
    }
    return runtime;
}

// A native resolution is used without scaling; otherwise the surfaces take the physical size from
// the init data.
ipc::Size GuestRuntime::surface_size() const {
    if (capabilities_.native_resolution) return *capabilities_.native_resolution;
    return {init_data_.physical_width, init_data_.physical_height};
}

// A second call would destroy the existing allocator and put a new one in its place.
void GuestRuntime::enable_gpu_surfaces() {
    logger()->info("Initializing GPU surface allocator");
    gpu_allocator_.emplace(capabilities_.size);
}

// The pointer leads into this runtime's own member, so it must not be kept across a move of the
// runtime or another enable_gpu_surfaces.
Result<GpuSurfaceAllocator*, std::string> GuestRuntime::gpu_allocator() {
    if (!gpu_allocator_) return unexpected(std::string("GPU allocator not initialized"));
    return &*gpu_allocator_;
}

Result<GpuSurface*, std::string> GuestRuntime::present() {
    auto allocator = gpu_allocator();
    if (!allocator) return unexpected(std::move(allocator).error());
    GpuSurfaceAllocator& ring = **allocator;
    ipc::FramePresented presented;
    // Epoch, frame id and index are read before advance(), so the message describes the frame just
    // drawn. If sending fails, the ring stays where it is.
    presented.epoch = ring.epoch();
    presented.frame_id = ring.frame_id();
    presented.surface_index = static_cast<std::uint8_t>(ring.current_index());
    if (auto sent = ipc_.send(ipc::GuestToHost{std::move(presented)}); !sent) {
        return unexpected(std::move(sent).error().text);
    }
    // A ring that cannot advance is no error: the frame has already been sent, and the caller gets
    // a null surface. A failed current_surface() ends the same way.
    if (!ring.advance()) return static_cast<GpuSurface*>(nullptr);
    auto next = ring.current_surface();
    return next ? *next : nullptr;
}

Result<void, std::string> GuestRuntime::allocate_gpu_surfaces(std::uint32_t width,
                                                              std::uint32_t height) {
    auto allocator = gpu_allocator();
    if (!allocator) return unexpected(std::move(allocator).error());
    logger()->info("Allocating GPU surfaces: {}x{}, ring_size={}", width, height,
                   capabilities_.ring_size);
    auto descriptors = (*allocator)->allocate_ring(width, height, capabilities_.ring_size);
    if (!descriptors) return unexpected(std::move(descriptors).error());
    // The announcement is built from the descriptors of the ring just allocated, so it can only
    // follow a successful allocate_ring.
    auto message = (*allocator)->announcement(std::move(*descriptors));
    announced_epoch = (*allocator)->epoch();
    if (auto sent = ipc_.send(ipc::GuestToHost{std::move(message)}); !sent) {
        return unexpected(std::move(sent).error().text);
    }
    logger()->info("Announced GPU surfaces to host (epoch {})", announced_epoch);
    return {};
}

}  // namespace zorvan::framework
