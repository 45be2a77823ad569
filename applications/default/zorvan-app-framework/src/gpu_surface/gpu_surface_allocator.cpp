/*
 * Owns a ring of shared pixel surfaces and tracks which one is being drawn. allocate_ring checks
 * the size, drops the old ring and builds a new one under a new epoch; the descriptors it returns
 * go to announcement, which pairs them with that epoch. Drawing then alternates between
 * current_surface and advance, both of which fail while the ring is empty. Surface handles are raw
 * and are released through release_all. Nothing here takes a lock, so calls on one allocator must
 * not overlap.
 */
#include "gpu_surface/gpu_surface_allocator.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "zorvan/common/logging.hpp"

namespace zorvan::framework {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_app_framework::gpu_surface");
    return log;
}

constexpr const char* kNoSurfaces = "No GPU surfaces allocated";

}  // namespace

std::uint64_t surface_stride(std::uint32_t width) {
    // Adding 63 and clearing the low six bits rounds up: width 100 gives 400, then 463, then 448.
    // Width 16 gives 64, which is already a multiple and stays 64.
    return (static_cast<std::uint64_t>(width) * 4 + 63) & ~std::uint64_t{63};
}

GpuSurfaceAllocator::GpuSurfaceAllocator(std::optional<ipc::Size> max_size)
    : max_size_(max_size) {}

// Emptying the source's ring keeps its destructor from releasing the surfaces a second time. Its
// counters keep their values, but current_surface and advance test for an empty ring before using
// the index.
GpuSurfaceAllocator::GpuSurfaceAllocator(GpuSurfaceAllocator&& other) noexcept
    : surfaces_(std::exchange(other.surfaces_, {})),
      current_index_(other.current_index_),
      frame_id_(other.frame_id_),
      epoch_(other.epoch_),
      allocated_width_(other.allocated_width_),
      allocated_height_(other.allocated_height_),
      surface_kind_(other.surface_kind_),
      max_size_(other.max_size_) {}

GpuSurfaceAllocator& GpuSurfaceAllocator::operator=(GpuSurfaceAllocator&& other) noexcept {
    // Without this test a self-move would release the very surfaces it is about to take over.
    if (this != &other) {
        // GpuSurface has no destructor of its own, so overwriting the vector without this call
        // would leak the surfaces held so far.
        release_all();
        surfaces_ = std::exchange(other.surfaces_, {});
        current_index_ = other.current_index_;
        frame_id_ = other.frame_id_;
        epoch_ = other.epoch_;
        allocated_width_ = other.allocated_width_;
        allocated_height_ = other.allocated_height_;
        surface_kind_ = other.surface_kind_;
        max_size_ = other.max_size_;
    }
    return *this;
}

GpuSurfaceAllocator::~GpuSurfaceAllocator() { release_all(); }

// Touches only the surfaces; the epoch, counters and dimensions are left to the caller. Base
// addresses and GpuSurface pointers handed out earlier are dead after this call.
void GpuSurfaceAllocator::release_all() {
    for (auto& entry : surfaces_) {
        if (entry.surface != nullptr) zorvan_iosurface_release(entry.surface);
    }
    surfaces_.clear();
}

Result<GpuSurfaceAllocator::CreatedSurface, std::string> GpuSurfaceAllocator::create_iosurface(
    std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_row) {
    logger()->info("Creating IOSurface: {}x{}, stride={}", width, height, bytes_per_row);
    ZorvanIOSurfaceRef surface = nullptr;
    // The bridge takes signed 32-bit sizes, and a larger value would turn negative in the cast.
    // Such sizes skip the creation call and end in the same error as a failed one.
    constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (width <= kMax && height <= kMax && bytes_per_row <= kMax) {
        surface = zorvan_iosurface_create_bgra8(static_cast<std::int32_t>(width),
                                                static_cast<std::int32_t>(height),
                                                static_cast<std::int32_t>(bytes_per_row));
    }
    if (surface == nullptr) {
        logger()->error("IOSurface creation returned null");
        return unexpected(std::string("Failed to create IOSurface"));
    }
    logger()->info("IOSurface created successfully, getting base address...");
    auto* base = static_cast<std::uint8_t*>(zorvan_iosurface_get_base_address(surface));
    logger()->info("IOSurface base address: {}", static_cast<const void*>(base));
    // CreatedSurface does not release anything itself, so the caller takes over the handle and
    // must store or release it.
    return CreatedSurface{surface, base};
}

Result<std::vector<ipc::SurfaceDescriptor>, std::string> GpuSurfaceAllocator::allocate_ring(
    std::uint32_t width, std::uint32_t height, std::uint8_t ring_size) {
    // Refuse before touching the ring: an oversized request must change nothing.
    std::uint64_t stride = surface_stride(width);
    if (max_size_ && (width > max_size_->width || height > max_size_->height)) {
        return unexpected("Requested surface size " + std::to_string(width) + "x" +
                          std::to_string(height) + " exceeds the maximum " +
                          std::to_string(max_size_->width) + "x" + std::to_string(max_size_->height));
    }
    // The descriptor carries the stride in 32 bits. Width 1073741808 needs 4294967232 bytes and
    // still fits; one pixel more rounds up to 4294967296 and is refused.
    if (stride > std::numeric_limits<std::uint32_t>::max()) {
        return unexpected("Requested surface width " + std::to_string(width) +
                          " needs a row stride beyond 32 bits");
    }
    auto bytes_per_row = static_cast<std::uint32_t>(stride);

    auto& log = logger();
    log->info("[GPU_ALLOC] === ALLOCATE_RING START ===");
    log->info("[GPU_ALLOC] Called with: {}x{}, ring_size={}", width, height, ring_size);
    log->info("[GPU_ALLOC] Pre-alloc state: epoch={}, frame_id={}, cur_index={}, surfaces_count={}",
              epoch_, frame_id_, current_index_, surfaces_.size());
    std::uint32_t old_epoch = epoch_;
    // The epoch moves on before any surface exists, so an attempt that fails further down has used
    // up a number too.
    epoch_ = epoch_ + 1;  // wraps at 2^32
    log->info("[GPU_ALLOC] Epoch incremented: {} -> {}", old_epoch, epoch_);
    std::size_t old_count = surfaces_.size();
    // The old ring goes first, so two full rings are never held at once. Pointers obtained from
    // current_surface must not be used past this point.
    release_all();
    log->info("[GPU_ALLOC] Cleared {} old surfaces", old_count);
    // The new ring may be shorter than the old one, so a kept index could point past its end.
    current_index_ = 0;
    frame_id_ = 0;
    log->info("[GPU_ALLOC] Reset counters: current_index=0, frame_id=0");
    log->info("[GPU_ALLOC] Calculated stride: {} (64-byte aligned from width={})", bytes_per_row,
              width);
    log->info("[GPU_ALLOC] Creating {} GPU surfaces...", ring_size);

    std::vector<ipc::SurfaceDescriptor> descriptors;
    descriptors.reserve(ring_size);
    // A ring_size of 0 skips the loop and succeeds with an empty ring. At the largest value, 255,
    // the counter stops at 255 without wrapping.
    for (std::uint8_t i = 0; i < ring_size; ++i) {
        auto number = static_cast<std::uint8_t>(i + 1);
        log->info("[GPU_ALLOC] Creating surface {} of {}", number, ring_size);
        auto created = create_iosurface(width, height, bytes_per_row);
        // Surfaces made before a failure stay in the ring, which still owns them; the next
        // allocation or the destructor releases them.
        if (!created) return unexpected(std::move(created).error());
        log->info("[GPU_ALLOC] Surface {} created successfully", number);
        std::uint32_t id = zorvan_iosurface_get_id(created->surface);
        // The descriptor holds two different numbers: i is the slot in the ring, while id is the
        // system-wide surface id by which the host finds the memory.
        ipc::SurfaceDescriptor descriptor{i, width, height, bytes_per_row,
                                          ipc::SurfaceHandle::io_surface(id)};
        log->info("[GPU_ALLOC] Surface {} descriptor created: id={}, {}x{}, stride={}", number, i,
                  width, height, bytes_per_row);
        descriptors.push_back(descriptor);
        surfaces_.push_back(
            GpuSurface{created->surface, created->base_address, width, height, bytes_per_row});
        log->info("[GPU_ALLOC] Allocated GPU surface {} of {} ({}x{} stride={})", number, ring_size,
                  width, height, bytes_per_row);
    }
    // Logged before the assignments below, because it prints the old dimensions beside the new
    // ones.
    log->info("[GPU_ALLOC] Updated allocated dimensions: {}x{} -> {}x{}", allocated_width_,
              allocated_height_, width, height);
    allocated_width_ = width;
    allocated_height_ = height;
    log->info("[GPU_ALLOC] macOS: Relying on IOSurfaceLookup by ID on host; no FD bridge send needed");
    log->info("[GPU_ALLOC] POST-ALLOC STATE: epoch={}, frame_id={}, cur_index={}, surfaces_count={}",
              epoch_, frame_id_, current_index_, surfaces_.size());
    log->info("[GPU_ALLOC] Successfully allocated {} GPU surfaces for epoch {}", ring_size, epoch_);
    log->info("[GPU_ALLOC] === ALLOCATE_RING COMPLETE ===");
    return descriptors;
}

Result<GpuSurface*, std::string> GpuSurfaceAllocator::current_surface() {
    if (surfaces_.empty()) return unexpected(std::string(kNoSurfaces));
    // The pointer leads into the ring's own storage and holds only until the ring is replaced or
    // released.
    return &surfaces_[current_index_];
}

Result<void, std::string> GpuSurfaceAllocator::advance() {
    if (surfaces_.empty()) return unexpected(std::string(kNoSurfaces));
    // With three surfaces the index runs 0, 1, 2, 0. The empty check above also prevents a
    // division by zero here.
    current_index_ = (current_index_ + 1) % surfaces_.size();
    // Unlike the index, the frame id keeps rising from lap to lap; it returns to 0 only with a new
    // ring.
    frame_id_ += 1;
    return {};
}

// The epoch is read at the time of this call, so pass the descriptors of the latest allocate_ring
// before allocating again.
ipc::AnnounceGpuSurfaces GpuSurfaceAllocator::announcement(
    std::vector<ipc::SurfaceDescriptor> descriptors) const {
    ipc::AnnounceGpuSurfaces message;
    message.epoch = epoch_;
    message.kind = surface_kind_;
    // The count must be taken before the move below empties the vector. It fits in 8 bits for
    // descriptors from allocate_ring, whose ring_size is itself 8 bits wide.
    message.count = static_cast<std::uint8_t>(descriptors.size());
    message.surfaces = std::move(descriptors);
    return message;
}

}  // namespace zorvan::framework
