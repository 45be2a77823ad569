#pragma once
// The host's side of the shared surfaces: map a guest's surface by its id.

#include <cstddef>
#include <cstdint>
#include <string>

#include "zorvan/common/result.hpp"

namespace zorvan::framework {

class MappedSurface {
public:
    MappedSurface() = default;
    MappedSurface(const MappedSurface&) = delete;
    MappedSurface& operator=(const MappedSurface&) = delete;
    MappedSurface(MappedSurface&& other) noexcept;
    MappedSurface& operator=(MappedSurface&& other) noexcept;
    ~MappedSurface();

    // Maps surface `id` read-only; fails when it does not exist or is smaller than
    // height * stride bytes.
    static Result<MappedSurface, std::string> open(std::uint32_t id, std::uint32_t height,
                                                   std::uint32_t stride);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::uint32_t id() const { return id_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t id_ = 0;
};

// "/zorvan-surface-<id>"
std::string surface_object_name(std::uint32_t id);

}  // namespace zorvan::framework
