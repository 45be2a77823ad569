#pragma once
// The per-format decoders behind decode_image. Each gives 8-bit RGBA, straight alpha.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillet/image/decode/decode.hpp"
#include "zorvan/common/result.hpp"

namespace folioview::quillet::image::detail {

struct Rgba {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

using Decoded = zorvan::Result<Rgba, DecodeError>;

// Refuses a picture without pixels, or one whose decoded buffer (native_bytes per pixel,
// or the RGBA result, whichever is larger) would exceed kMaxDecodedBytes.
zorvan::Result<void, DecodeError> check_decoded_size(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t native_bytes_per_pixel);

DecodeError corrupt(std::string message);

Decoded decode_png(std::span<const std::uint8_t> bytes);
Decoded decode_jpeg(std::span<const std::uint8_t> bytes);
Decoded decode_gif(std::span<const std::uint8_t> bytes);
Decoded decode_webp(std::span<const std::uint8_t> bytes);
Decoded decode_tiff(std::span<const std::uint8_t> bytes);

// Straight alpha from premultiplied RGBA, in place.
void unpremultiply(std::span<std::uint8_t> rgba);

}  // namespace folioview::quillet::image::detail
