// Frame output for a guest that draws its frames itself rather than through the toolkit.
#include <algorithm>
#include <cstring>

#include "runtime/guest_runtime.hpp"
#include "zorvan/common/logging.hpp"

namespace zorvan::framework {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_app_framework::gpu_surface");
    return log;
}

// The stand-in surfaces are plain shared memory: locking for CPU access has nothing to do.
int lock_surface(ZorvanIOSurfaceRef) {
    return 0;
}
int unlock_surface(ZorvanIOSurfaceRef) {
    return 0;
}

}  // namespace

// The list is a snapshot of the ring; fetch it again after a resize has allocated new surfaces.
std::optional<std::vector<ZorvanIOSurfaceRef>> GuestRuntime::surface_pointers() const {
    if (!gpu_allocator_) return std::nullopt;
    std::vector<ZorvanIOSurfaceRef> out;
    out.reserve(gpu_allocator_->ring_len());
    for (const auto& surface : gpu_allocator_->surfaces()) out.push_back(surface.surface);
    return out;
}

Result<void, std::string> GuestRuntime::write_frame_to_surface(std::span<const std::uint8_t> data,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::vector<ipc::Rect> dirty_rects) {
    // Tested before the allocator, so a hidden guest gets success even when it has no surfaces.
    if (!visible) return {};
    if (!gpu_allocator_) return unexpected(std::string("GPU surfaces not enabled"));
    GpuSurfaceAllocator& ring = *gpu_allocator_;
    if (ring.ring_len() == 0) {
        logger()->error("[GPU_WRITE] No GPU surfaces allocated!");
        return unexpected(std::string("No GPU surfaces allocated"));
    }
    GpuSurface& surface = *ring.current_surface().value();
    if (int c = lock_surface(surface.surface); c != 0) {
        logger()->error("IOSurfaceLock failed with error: {}", c);
        return unexpected(fmt::format("Failed to lock IOSurface: error code {}", c));
    }
    // Ring surfaces are reused, so a frame smaller in either direction would leave pixels of an
    // earlier frame around it.
    if (width < surface.width || height < surface.height) {
        std::memset(surface.base_address, 0,
                    static_cast<std::size_t>(surface.bytes_per_row) * surface.height);
    }
    // row_bytes is the step through the source and copy_bytes the clipped part of it. A frame 100
    // pixels wide on a surface 80 wide steps 400 bytes and copies 320. Widening before the
    // multiplication keeps it out of 32-bit arithmetic.
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    const std::size_t copy_bytes = static_cast<std::size_t>(std::min(width, surface.width)) * 4;
    const std::uint32_t rows = std::min(height, surface.height);
    for (std::uint32_t r = 0; r < rows; ++r) {
        // Counts the bytes up to the end of row r. With 400-byte rows and 1000 bytes of data, rows
        // 0 and 1 need 400 and 800 and are copied; row 2 needs 1200 and stops the loop.
        const std::size_t need = (static_cast<std::size_t>(r) + 1) * row_bytes;
        if (data.size() < need) {
            logger()->error("Frame data too small at row {}: need {} bytes but only {} available",
                            r, need, data.size());
            break;
        }
        std::memcpy(surface.base_address + static_cast<std::size_t>(r) * surface.bytes_per_row,
                    data.data() + static_cast<std::size_t>(r) * row_bytes, copy_bytes);
    }
    if (int c = unlock_surface(surface.surface); c != 0) {
        logger()->error("IOSurfaceUnlock failed with error: {}", c);
    }
    // Epoch, frame id and index are read before the ring advances, so they describe the surface
    // just written. A failed send returns before the advance, and the next frame goes into the
    // same surface.
    ipc::FramePresented presented;
    presented.epoch = ring.epoch();
    presented.frame_id = ring.frame_id();
    presented.surface_index = static_cast<std::uint8_t>(ring.current_index());
    presented.rects = std::move(dirty_rects);
    if (auto sent = ipc_.send(ipc::GuestToHost{std::move(presented)}); !sent) {
        return unexpected(std::move(sent).error().text);
    }
    (void)ring.advance();
    return {};
}

}  // namespace zorvan::framework
