#pragma once
// The CPU half of a texture upload: the checks on the picture's size and its pixels,
// decompressed under the slot's lock. The renderer creates the texture from the result.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "quillet/element.hpp"

namespace folioview::quillet::image {

// Dimensions above this are refused whatever the device.
inline constexpr std::uint32_t kMaxImageDimension = 1073741823;  // 2^30 - 1

struct UploadPixels {
    std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, straight alpha
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Nothing for an empty slot (no log line), a zero dimension (WARN "Invalid buffer
// dimensions"), a dimension above kMaxImageDimension (ERROR "Image dimensions too large"),
// one above the device's largest 2D texture (WARN; the image is skipped) or a damaged
// frame (ERROR). Otherwise the pixels, decompressed while the slot is locked.
std::optional<UploadPixels> pixels_for_upload(const ImageDataSlot& slot,
                                              std::uint32_t max_texture_dimension);

// Whether pixels_for_upload refuses every picture of these dimensions on this device: a zero
// dimension, one above kMaxImageDimension or one above the device's largest 2D texture.
bool refuses_dimensions(std::array<std::uint32_t, 2> dimensions,
                        std::uint32_t max_texture_dimension);

}  // namespace folioview::quillet::image
