#pragma once
// Turning the bytes of an image file, or an SVG document, into ImageData. Nothing here
// logs a failure: the loader decides what follows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillet/image/decode/compression.hpp"
#include "zorvan/common/result.hpp"

namespace folioview::quillet::image {

// Decoded buffers (and SVG canvases) larger than this are refused.
inline constexpr std::size_t kMaxDecodedBytes = 512u * 1024u * 1024u;

enum class ImageFormat {
    Png,
    Jpeg,
    Gif,
    WebP,
    Tiff,
    Dds,
    Bmp,
    Ico,
    Hdr,
    Avif,
    OpenExr,
    Qoi,
    Pnm,
    Farbfeld,
};

const char* format_name(ImageFormat format);

struct DecodeError {
    enum class Kind {
        Unrecognised,  // the leading bytes match no known signature
        Unsupported,   // a known format this build has no decoder for
        Corrupt,       // the decoder refused the file
        TooLarge,      // the decoded buffer would exceed kMaxDecodedBytes
        NotSvg,        // rasterise_svg: the bytes are no SVG document
        Canvas,        // rasterise_svg: "Couldn't create svg pixmap"
    };
    Kind kind;
    std::string message;
};

// The format whose signature the data starts with, if any.
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> bytes);

// Decodes an encoded bitmap (PNG, JPEG, GIF, WebP, TIFF; the first frame of an animated
// file) to 8-bit RGBA with straight alpha. scale is stored unchanged in the result.
zorvan::Result<ImageData, DecodeError> decode_image(std::span<const std::uint8_t> bytes,
                                                    bool scale);

// Parses an SVG document (from memory, with no base URL: it loads no other file) and draws
// it at its intrinsic size times hidpi_scale; scale false. Straight alpha, like bitmaps.
zorvan::Result<ImageData, DecodeError> rasterise_svg(std::span<const std::uint8_t> bytes,
                                                     float hidpi_scale);

// Compresses an RGBA raster of width × height × 4 straight-alpha bytes; scale false. The
// buffer is released before it returns.
ImageData compress_svg(std::vector<std::uint8_t> pixels, std::uint32_t width,
                       std::uint32_t height);

}  // namespace folioview::quillet::image
