// JPEG through libjpeg-turbo, straight to RGBA; CMYK and YCCK files are converted here.

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "quillet/image/decode/formats.hpp"

namespace folioview::quillet::image::detail {

namespace {

// on_error casts the manager's address back to this struct, which is valid only while manager is
// the first member. The message buffer has the size that format_message requires.
struct JpegError {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

// Owned by decode_jpeg and reached through a pointer, so a longjmp out of libjpeg skips no
// destructor of these buffers and the fields written before the jump stay readable.
struct JpegRead {
    jpeg_decompress_struct info{};
    JpegError error{};
    bool created = false;
    bool too_large = false;
    std::string size_message;
    Rgba out;
    std::vector<std::uint8_t> cmyk_row;
};

// libjpeg requires error_exit not to return, and its default ends the process. The text is saved
// first, then control goes back to the setjmp in read_jpeg.
void on_error(j_common_ptr common) {
    auto* error = reinterpret_cast<JpegError*>(common->err);
    (*common->err->format_message)(common, error->message);
    std::longjmp(error->jump, 1);
}

// Drops warnings and trace messages, so damage that libjpeg can recover from does not stop the
// decoding.
void on_message(j_common_ptr, int) {}

// On false, size_message is set if the size was refused; otherwise error.message holds libjpeg's
// reason. The caller destroys the decompressor either way.
bool read_jpeg(JpegRead* state, std::span<const std::uint8_t> bytes) {
    state->info.err = jpeg_std_error(&state->error.manager);
    state->error.manager.error_exit = on_error;
    state->error.manager.emit_message = on_message;
    // Must precede the first libjpeg call, since on_error jumps here.
    if (setjmp(state->error.jump)) {
        return false;
    }
    jpeg_create_decompress(&state->info);
    state->created = true;
    jpeg_mem_src(&state->info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&state->info, TRUE);

    const bool cmyk =
        state->info.jpeg_color_space == JCS_CMYK || state->info.jpeg_color_space == JCS_YCCK;
    // libjpeg converts YCCK to CMYK but not CMYK to RGB. Both output forms take 4 bytes per pixel,
    // so the same buffer serves and CMYK is converted in place below.
    state->info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // Makes the output size known before jpeg_start_decompress allocates its working memory.
    jpeg_calc_output_dimensions(&state->info);
    const JDIMENSION width = state->info.output_width;
    const JDIMENSION height = state->info.output_height;
    if (auto size = check_decoded_size(width, height, 4); !size) {
        state->too_large = size.error().kind == DecodeError::Kind::TooLarge;
        state->size_message = size.error().message;
        return false;
    }
    jpeg_start_decompress(&state->info);
    state->out.width = width;
    state->out.height = height;
    state->out.pixels.resize(std::size_t{width} * height * 4);
    // jpeg_read_scanlines advances output_scanline, which also gives the next row's address.
    while (state->info.output_scanline < height) {
        std::uint8_t* row = state->out.pixels.data() +
                            std::size_t{state->info.output_scanline} * width * 4;
        JSAMPROW rows[1] = {row};
        jpeg_read_scanlines(&state->info, rows, 1);
    }
    if (cmyk) {
        // Adobe's writers store CMYK inverted; libjpeg hands the values over unchanged.
        const bool inverted = state->info.saw_Adobe_marker;
        auto& px = state->out.pixels;
        for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
            unsigned c = px[i], m = px[i + 1], y = px[i + 2], k = px[i + 3];
            if (!inverted) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            // In inverted form 255 means no ink, so colour times black gives the light left over:
            // c 200 and k 128 give (25600 + 127) / 255 = 100.
            px[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
            px[i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
            px[i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
            px[i + 3] = 255;
        }
    }
    jpeg_finish_decompress(&state->info);
    return true;
}

}  // namespace

Decoded decode_jpeg(std::span<const std::uint8_t> bytes) {
    auto state = std::make_unique<JpegRead>();
    const bool ok = read_jpeg(state.get(), bytes);
    if (state->created) jpeg_destroy_decompress(&state->info);
    if (!ok) {
        if (state->too_large) {
            return zorvan::unexpected(DecodeError{DecodeError::Kind::TooLarge, state->size_message});
        }
        // A size refused for another reason than the limit, namely a picture without pixels, is
        // reported as corrupt.
        if (!state->size_message.empty()) return zorvan::unexpected(corrupt(state->size_message));
        return zorvan::unexpected(corrupt(std::string("JPEG: ") + state->error.message));
    }
    return std::move(state->out);
}

}  // namespace folioview::quillet::image::detail
