// PNG through libpng: every colour type and bit depth becomes 8-bit RGBA (16-bit samples
// are scaled with rounding, palettes and transparency chunks expanded), without gamma
// correction.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "quillet/image/decode/formats.hpp"

namespace folioview::quillet::image::detail {

namespace {

// Everything the read touches lives here, reached through a pointer, so that a longjmp
// out of libpng skips no destructor and finds no stale register copy.
struct PngRead {
    std::span<const std::uint8_t> input;
    std::size_t offset = 0;
    // Starts zeroed, and each copy into it stops one byte short, so the text is always terminated.
    char message[256] = {};
    bool too_large = false;
    Rgba out;
    // Pointers into out.pixels, valid only while that vector is not resized.
    std::vector<png_bytep> rows;
};

// libpng expects exactly length bytes or an error. png_error does not return, so the copy runs
// only when enough input is left.
void read_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngRead*>(png_get_io_ptr(png));
    if (length > state->input.size() - state->offset) {
        png_error(png, "unexpected end of file");
    }
    std::memcpy(data, state->input.data() + state->offset, length);
    state->offset += length;
}

// Must not return to libpng; the jump lands at the setjmp in read_png, which frees the structures.
void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
    std::strncpy(state->message, message, sizeof(state->message) - 1);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Returns false when libpng gave up; state->message says why.
bool read_png(PngRead* state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, on_error, on_warning);
    if (png == nullptr) {
        std::strncpy(state->message, "out of memory", sizeof(state->message) - 1);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::strncpy(state->message, "out of memory", sizeof(state->message) - 1);
        return false;
    }
    // png and info are set before this point and not changed until they are destroyed, so both are
    // still valid after a jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, state, read_bytes);
    // Our own size check below replaces libpng's dimension limits.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    const png_byte channels = png_get_channels(png, info);
    // Bits per pixel rounded up to whole bytes: 1-bit grey gives (1 + 7) / 8 = 1, 16-bit RGBA
    // gives (64 + 7) / 8 = 8.
    const std::uint64_t native = (std::uint64_t{channels} * static_cast<unsigned>(depth) + 7) / 8;
    if (auto size = check_decoded_size(width, height, native); !size) {
        state->too_large = size.error().kind == DecodeError::Kind::TooLarge;
        std::strncpy(state->message, size.error().message.c_str(), sizeof(state->message) - 1);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }

    // These calls only register conversions, which libpng applies as it reads rows. They must come
    // after png_read_info, which supplies type and depth, and before png_read_update_info.
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Opaque alpha is added only where neither the colour type nor a tRNS chunk supplies one, so
    // every picture ends with four channels.
    if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    // Lets png_read_image run all the passes of an interlaced file; it must be set before the row
    // layout is updated.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers below are spaced width × 4 bytes apart, so a longer row would run into the
    // next one and, on the last row, past the buffer.
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) {
        png_error(png, "unexpected row layout");
    }

    state->out.width = width;
    state->out.height = height;
    state->out.pixels.resize(std::size_t{width} * height * 4);
    state->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        state->rows[y] = state->out.pixels.data() + std::size_t{y} * width * 4;
    }
    png_read_image(png, state->rows.data());
    // Reads the chunks after the pixels up to the end marker, so a file cut off after its last row
    // still fails.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// The size in the IHDR chunk, which must come first, is checked before libpng reads on.
zorvan::Result<void, DecodeError> check_header(std::span<const std::uint8_t> bytes) {
    // After the 8-byte signature and a 4-byte length, the chunk name sits at 12, width at 16,
    // height at 20, depth at 24 and colour type at 25. Anything else passes here and is left for
    // libpng to judge.
    if (bytes.size() < 26 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return {};
    // PNG integers are big-endian: bytes 0, 0, 1, 44 give 300.
    auto be32 = [&bytes](std::size_t at) {
        return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
               std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
    };
    const std::uint64_t depth = bytes[24];
    const std::uint8_t type = bytes[25];
    // Type 2 is RGB, 4 grey with alpha and 6 RGBA; the remaining types, grey and palette, store
    // one sample per pixel.
    const std::uint64_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    return check_decoded_size(be32(16), be32(20), (channels * depth + 7) / 8);
}

}  // namespace

Decoded decode_png(std::span<const std::uint8_t> bytes) {
    if (auto size = check_header(bytes); !size) return zorvan::unexpected(std::move(size).error());
    // Kept outside read_png's frame, so the message and flags can be read after a jump has ended
    // the decoding.
    auto state = std::make_unique<PngRead>();
    state->input = bytes;
    if (!read_png(state.get())) {
        if (state->too_large) {
            return zorvan::unexpected(DecodeError{DecodeError::Kind::TooLarge, state->message});
        }
        return zorvan::unexpected(corrupt(std::string("PNG: ") + state->message));
    }
    // The row pointers refer to the buffer that is handed to the caller next.
    state->rows.clear();
    return std::move(state->out);
}

}  // namespace folioview::quillet::image::detail
