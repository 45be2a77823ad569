#pragma once
// The ring of shared BGRA surfaces a guest draws into.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "iosurface_bridge/iosurface.h"
#include "ipc/messages.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework {

struct GpuSurface {
    ZorvanIOSurfaceRef surface = nullptr;  // owned; released when the entry leaves the ring
    std::uint8_t* base_address = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_row = 0;
};

// 4 bytes a pixel rounded up to a multiple of 64, in 64 bits so it can never wrap.
std::uint64_t surface_stride(std::uint32_t width);

class GpuSurfaceAllocator {
public:
    // max_size bounds every allocation (the application's maximum surface size);
    // absent means only the 32-bit limits of the wire format apply.
    explicit GpuSurfaceAllocator(std::optional<ipc::Size> max_size = std::nullopt);
    GpuSurfaceAllocator(const GpuSurfaceAllocator&) = delete;
    GpuSurfaceAllocator& operator=(const GpuSurfaceAllocator&) = delete;
    GpuSurfaceAllocator(GpuSurfaceAllocator&& other) noexcept;
    GpuSurfaceAllocator& operator=(GpuSurfaceAllocator&& other) noexcept;
    ~GpuSurfaceAllocator();

    // Replaces the whole ring with ring_size new surfaces of the given size.
    Result<std::vector<ipc::SurfaceDescriptor>, std::string> allocate_ring(std::uint32_t width,
                                                                          std::uint32_t height,
                                                                          std::uint8_t ring_size);

    struct CreatedSurface {
        ZorvanIOSurfaceRef surface;
        std::uint8_t* base_address;
    };
    static Result<CreatedSurface, std::string> create_iosurface(std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t bytes_per_row);

    Result<GpuSurface*, std::string> current_surface();
    Result<void, std::string> advance();

    // The announcement of the ring just allocated.
    ipc::AnnounceGpuSurfaces announcement(std::vector<ipc::SurfaceDescriptor> descriptors) const;

    std::uint32_t epoch() const { return epoch_; }
    std::uint64_t frame_id() const { return frame_id_; }
    std::size_t current_index() const { return current_index_; }
    std::uint32_t allocated_width() const { return allocated_width_; }
    std::uint32_t allocated_height() const { return allocated_height_; }
    ipc::SurfaceKind surface_kind() const { return surface_kind_; }
    std::size_t ring_len() const { return surfaces_.size(); }
    const std::vector<GpuSurface>& surfaces() const { return surfaces_; }

private:
    void release_all();

    std::vector<GpuSurface> surfaces_;
    std::size_t current_index_ = 0;
    std::uint64_t frame_id_ = 0;
    std::uint32_t epoch_ = 0;
    std::uint32_t allocated_width_ = 0;
    std::uint32_t allocated_height_ = 0;
    ipc::SurfaceKind surface_kind_ = ipc::SurfaceKind::Kind1;
    std::optional<ipc::Size> max_size_;
};

}  // namespace zorvan::framework
