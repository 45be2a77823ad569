/*
 * Recognises an image file by its leading bytes, runs the decoder for that format and packs the
 * RGBA result into a compressed ImageData. decode_image drives the path: guess_format searches the
 * signature table, a switch picks one of five decoders, and compress_rgba takes the pixels.
 * Failures come back as DecodeError values whose kind tells an unknown signature from a known
 * format without a decoder and from a file the decoder refused. The detail functions at the end
 * serve the decoders, which need check_decoded_size to pass before they allocate a pixel buffer.
 */
#include "quillet/image/decode/decode.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "quillet/image/decode/formats.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet::image {

namespace {

auto log() {
    return zorvan::log::get("folioview::quillet::image::decode");
}

// The views come from sv literals, so embedded zero bytes count towards the length; a plain C
// string would cut "MM\0*" to two bytes. A mask that is not empty must be as long as bytes,
// because matches indexes both with the same position.
struct Signature {
    std::string_view bytes;
    std::string_view mask;  // empty: every byte counts; otherwise 0 marks a byte ignored
    ImageFormat format;
};

using namespace std::string_view_literals;

// The decoder library's table: the leading bytes alone decide the format.
constexpr std::array kSignatures{
    Signature{"\x89PNG\r\n\x1a\n"sv, ""sv, ImageFormat::Png},
    Signature{"GIF89a"sv, ""sv, ImageFormat::Gif},
    Signature{"GIF87a"sv, ""sv, ImageFormat::Gif},
    Signature{"RIFF\0\0\0\0WEBP"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, ImageFormat::WebP},
    Signature{"MM\0*"sv, ""sv, ImageFormat::Tiff},
    Signature{"II*\0"sv, ""sv, ImageFormat::Tiff},
    Signature{"DDS "sv, ""sv, ImageFormat::Dds},
    Signature{"BM"sv, ""sv, ImageFormat::Bmp},
    Signature{"\0\0\x01\0"sv, ""sv, ImageFormat::Ico},
    Signature{"#?RADIANCE"sv, ""sv, ImageFormat::Hdr},
    Signature{"\0\0\0\0ftypavif"sv, "\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff"sv,
              ImageFormat::Avif},
    Signature{"\x76\x2f\x31\x01"sv, ""sv, ImageFormat::OpenExr},
    Signature{"qoif"sv, ""sv, ImageFormat::Qoi},
    Signature{"P1"sv, ""sv, ImageFormat::Pnm},
    Signature{"P2"sv, ""sv, ImageFormat::Pnm},
    Signature{"P3"sv, ""sv, ImageFormat::Pnm},
    Signature{"P4"sv, ""sv, ImageFormat::Pnm},
    Signature{"P5"sv, ""sv, ImageFormat::Pnm},
    Signature{"P6"sv, ""sv, ImageFormat::Pnm},
    Signature{"P7"sv, ""sv, ImageFormat::Pnm},
    Signature{"farbfeld"sv, ""sv, ImageFormat::Farbfeld},
    Signature{"\xff\xd8\xff"sv, ""sv, ImageFormat::Jpeg},
};

// Data shorter than the signature is no match, which also keeps the loop inside the input.
bool matches(const Signature& signature, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < signature.bytes.size()) return false;
    for (std::size_t i = 0; i < signature.bytes.size(); ++i) {
        auto mask = signature.mask.empty() ? std::uint8_t{0xff}
                                           : static_cast<std::uint8_t>(signature.mask[i]);
        // The cast matters where char is signed: "\x89" would otherwise widen to -119 and differ
        // from the input byte 137. Masking both sides makes an ignored position compare 0 with 0.
        if ((bytes[i] & mask) != (static_cast<std::uint8_t>(signature.bytes[i]) & mask)) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "PNG";
        case ImageFormat::Jpeg: return "JPEG";
        case ImageFormat::Gif: return "GIF";
        case ImageFormat::WebP: return "WebP";
        case ImageFormat::Tiff: return "TIFF";
        case ImageFormat::Dds: return "DDS";
        case ImageFormat::Bmp: return "BMP";
        case ImageFormat::Ico: return "ICO";
        case ImageFormat::Hdr: return "HDR";
        case ImageFormat::Avif: return "AVIF";
        case ImageFormat::OpenExr: return "OpenEXR";
        case ImageFormat::Qoi: return "QOI";
        case ImageFormat::Pnm: return "PNM";
        case ImageFormat::Farbfeld: return "farbfeld";
    }
    return "unknown";
}

// The first matching entry wins. Some signatures are only two bytes long, so a match selects a
// decoder but does not prove that the file is valid.
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> bytes) {
    for (const auto& signature : kSignatures) {
        if (matches(signature, bytes)) return signature.format;
    }
    return std::nullopt;
}

zorvan::Result<ImageData, DecodeError> decode_image(std::span<const std::uint8_t> bytes,
                                                    bool scale) {
    const auto format = guess_format(bytes);
    if (!format) {
        return zorvan::unexpected(DecodeError{DecodeError::Kind::Unrecognised,
                                              "The image format could not be determined"});
    }
    // Calling the lambda at once lets every case, and the unsupported one, initialise the same
    // result.
    detail::Decoded decoded = [&]() -> detail::Decoded {
        switch (*format) {
            case ImageFormat::Png: return detail::decode_png(bytes);
            case ImageFormat::Jpeg: return detail::decode_jpeg(bytes);
            case ImageFormat::Gif: return detail::decode_gif(bytes);
            case ImageFormat::WebP: return detail::decode_webp(bytes);
            case ImageFormat::Tiff: return detail::decode_tiff(bytes);
            // Formats that have a signature but no case here, such as BMP, leave the switch and
            // are reported by name.
            default: break;
        }
        return zorvan::unexpected(
            DecodeError{DecodeError::Kind::Unsupported,
                        fmt::format("The image format {} is not supported", format_name(*format))});
    }();
    if (!decoded) return zorvan::unexpected(std::move(decoded).error());
    detail::Rgba rgba = std::move(decoded).value();
    log()->debug("Decoded full image in memory {:.3f} MiB",
                 static_cast<double>(rgba.pixels.size()) / 1048576.0);
    ImageData out;
    out.lz4_blob = compress_rgba(rgba.pixels.data(), rgba.pixels.size());
    // decompress_rgba computes the expected byte count from these dimensions, so they must always
    // describe the pixels in the blob.
    out.dimensions = {rgba.width, rgba.height};
    out.scale = scale;
    return out;
}

namespace detail {

DecodeError corrupt(std::string message) {
    return DecodeError{DecodeError::Kind::Corrupt, std::move(message)};
}

zorvan::Result<void, DecodeError> check_decoded_size(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t native_bytes_per_pixel) {
    if (width == 0 || height == 0) return zorvan::unexpected(corrupt("The image has no pixels"));
    if (width > UINT32_MAX || height > UINT32_MAX) {
        return zorvan::unexpected(DecodeError{DecodeError::Kind::TooLarge,
                                              "The image dimensions are too large"});
    }
    // The larger of the two forms counts: 16-bit RGBA takes 8 native bytes per pixel, which halves
    // the permitted pixel count compared with 8-bit input. The minimum of 4 also keeps the divisor
    // below from being zero.
    const std::uint64_t per_pixel = std::max<std::uint64_t>(native_bytes_per_pixel, kBytesPerPixel);
    // width and height are below 2^32, so the product of the first two cannot overflow.
    const std::uint64_t pixels = width * height;
    // Dividing the limit avoids a second product that could overflow. At 4 bytes per pixel, 16384
    // × 8192 is exactly 512 MiB and still passes.
    if (pixels > kMaxDecodedBytes / per_pixel) {
        return zorvan::unexpected(DecodeError{
            DecodeError::Kind::TooLarge,
            fmt::format("The image of {} × {} pixels exceeds the memory limit", width, height)});
    }
    return {};
}

void unpremultiply(std::span<std::uint8_t> rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        // Opaque pixels are the same in both forms.
        if (a == 255) continue;
        if (a == 0) {
            // Alpha 0 has to be handled before the division below.
            rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
            // colour above its alpha would pass 255, hence the clamp.
            const unsigned v = (rgba[i + c] * 255u + a / 2) / a;
            rgba[i + c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        }
    }
}

}  // namespace detail

}  // namespace folioview::quillet::image
