#pragma once
// How a picture's pixels are kept: ImageData (quillet/element.hpp) holds them as one LZ4
// frame of 8-bit RGBA.
//
// Decompressed: rows top to bottom, each width × 4 bytes without padding, bytes R, G, B, A
// in that order, straight (not premultiplied) alpha for every picture, rasterised SVG
// documents included, colour values as the file stored them (sRGB-encoded for ordinary
// pictures). The renderer samples them as plain UNORM, with no sRGB decoding, because it
// draws into a non-sRGB target.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillet/element.hpp"
#include "zorvan/common/result.hpp"

namespace folioview::quillet::image {

// Bytes per pixel of the decompressed form.
inline constexpr std::size_t kBytesPerPixel = 4;

// Compresses size RGBA bytes into one LZ4 frame (default frame settings, fed in 8,192-byte
// pieces). Compression into memory does not fail (an allocation failure throws).
std::vector<std::uint8_t> compress_rgba(const std::uint8_t* pixels, std::size_t size);

// The pixels of an ImageData: exactly width × height × 4 bytes, or an error when the frame
// is damaged or does not hold that many bytes.
zorvan::Result<std::vector<std::uint8_t>, std::string> decompress_rgba(const ImageData& image);

// An elapsed time with two decimals and its unit, as in "3.41ms", "12.00µs" or "1.25s".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace folioview::quillet::image
