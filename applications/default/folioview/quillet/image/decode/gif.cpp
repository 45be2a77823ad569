// GIF through giflib. Only the first frame is decoded, placed at its offset on a
// transparent canvas of the logical screen's size.

#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "quillet/image/decode/formats.hpp"

namespace folioview::quillet::image::detail {

namespace {

// The read position that giflib hands back through UserData. offset never passes bytes.size(), and
// the subtraction in read_bytes relies on that.
struct Input {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

// Copies what is left when fewer than length bytes remain and returns the shorter count, which
// giflib treats as a read error. A negative length counts as zero.
int read_bytes(GifFileType* gif, GifByteType* out, int length) {
    auto* input = static_cast<Input*>(gif->UserData);
    const std::size_t wanted = length < 0 ? 0 : static_cast<std::size_t>(length);
    const std::size_t n = std::min(wanted, input->bytes.size() - input->offset);
    std::memcpy(out, input->bytes.data() + input->offset, n);
    input->offset += n;
    return static_cast<int>(n);
}

// Runs on every return from decode_gif, so its error paths need no cleanup of their own. The error
// code from closing is dropped.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// GifErrorString returns null for a code it does not know, hence the fallback text.
DecodeError gif_error(int code) {
    const char* text = GifErrorString(code);
    return corrupt(std::string("GIF: ") + (text ? text : "decoding failed"));
}

}  // namespace

Decoded decode_gif(std::span<const std::uint8_t> bytes) {
    // Declared before gif so that it is destroyed after it: the handle keeps a pointer to this
    // object.
    Input input{bytes, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, read_bytes, &error));
    if (!gif) return zorvan::unexpected(gif_error(error));
    // The logical screen is the canvas: refused before anything is read or allocated.
    if (gif->SWidth > 0 && gif->SHeight > 0) {
        if (auto size = check_decoded_size(static_cast<std::uint64_t>(gif->SWidth),
                                           static_cast<std::uint64_t>(gif->SHeight), 1);
            !size) {
            return zorvan::unexpected(std::move(size).error());
        }
    }

    // This constant is -1, which no palette index equals, so without a graphics control block no
    // index is treated as transparent.
    int transparent = NO_TRANSPARENT_COLOR;
    // Walks the records until the first image descriptor, remembering transparency on the way. The
    // loop ends by returning that frame or an error.
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
            return zorvan::unexpected(gif_error(gif->Error));
        }
        if (record == TERMINATE_RECORD_TYPE) {
            return zorvan::unexpected(corrupt("GIF: the file holds no image"));
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                return zorvan::unexpected(gif_error(gif->Error));
            }
            // block[0] is the length of the sub-block and its data starts at block + 1. The
            // control block precedes the image it applies to, so the last one read before the
            // frame decides.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
                GraphicsControlBlock control{};
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
                    transparent = control.TransparentColor;
                }
            }
            // The remaining sub-blocks must be consumed before the next record type is read, or
            // their data would be taken for a record.
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    return zorvan::unexpected(gif_error(gif->Error));
                }
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
            return zorvan::unexpected(gif_error(gif->Error));
        }
        const GifImageDesc& frame = gif->Image;
        if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
            return zorvan::unexpected(corrupt("GIF: invalid frame dimensions"));
        }
        // A frame's own colour table takes precedence over the global one.
        const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
        if (colours == nullptr) return zorvan::unexpected(corrupt("GIF: no colour table"));

        auto canvas_width = static_cast<std::uint32_t>(gif->SWidth);
        auto canvas_height = static_cast<std::uint32_t>(gif->SHeight);
        // A logical screen without a size falls back to the area the frame reaches: Left 10 and
        // Width 20 give a canvas 30 wide.
        if (canvas_width == 0 || canvas_height == 0) {
            canvas_width = static_cast<std::uint32_t>(frame.Left + frame.Width);
            canvas_height = static_cast<std::uint32_t>(frame.Top + frame.Height);
        }
        // Repeated because a canvas derived from the frame has not been through the check above.
        if (auto size = check_decoded_size(canvas_width, canvas_height, 1); !size) {
            return zorvan::unexpected(std::move(size).error());
        }
        Rgba out;
        out.width = canvas_width;
        out.height = canvas_height;
        // Zero bytes are transparent black, so whatever the frame does not paint stays
        // transparent.
        out.pixels.assign(std::size_t{canvas_width} * canvas_height * 4, 0);

        const auto frame_width = static_cast<std::size_t>(frame.Width);
        const auto frame_height = static_cast<std::size_t>(frame.Height);
        std::vector<GifPixelType> line(frame_width);
        // Rows of an interlaced frame arrive in four passes.
        std::vector<std::size_t> order;
        order.reserve(frame_height);
        // order maps the n-th row received to its place in the frame. For 10 interlaced rows it
        // holds 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
        if (frame.Interlace) {
            constexpr std::size_t starts[] = {0, 4, 2, 1};
            constexpr std::size_t steps[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (std::size_t y = starts[pass]; y < frame_height; y += steps[pass]) {
                    order.push_back(y);
                }
            }
        } else {
            for (std::size_t y = 0; y < frame_height; ++y) order.push_back(y);
        }
        const auto left = static_cast<std::size_t>(frame.Left);
        const auto top = static_cast<std::size_t>(frame.Top);
        for (std::size_t y : order) {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
                return zorvan::unexpected(gif_error(gif->Error));
            }
            const std::size_t canvas_y = top + y;
            // Checked only after the row has been read: rows are compressed as one stream, and in
            // an interlaced frame a later row may lie higher up, inside the canvas.
            if (canvas_y >= canvas_height) continue;
            for (std::size_t x = 0; x < frame_width; ++x) {
                const std::size_t canvas_x = left + x;
                if (canvas_x >= canvas_width) break;
                const int index = line[x];
                // An index beyond the colour table also leaves the pixel transparent instead of
                // reading past the table.
                if (index == transparent || index >= colours->ColorCount) continue;
                const GifColorType& colour = colours->Colors[index];
                std::uint8_t* px =
                    out.pixels.data() + (canvas_y * canvas_width + canvas_x) * 4;
                px[0] = colour.Red;
                px[1] = colour.Green;
                px[2] = colour.Blue;
                px[3] = 255;
            }
        }
        // Returning here leaves any later frames unread.
        return out;
    }
}

}  // namespace folioview::quillet::image::detail
