// WebP through libwebp; an animated file gives its first frame, composed on its canvas.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "quillet/image/decode/formats.hpp"

namespace folioview::quillet::image::detail {

namespace {

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

}  // namespace

// Reads the header first, then takes one of two paths: a still picture is decoded straight into
// the result, an animation goes through the demuxer for its size and the animation decoder for its
// first frame. Both give straight alpha, so nothing is unpremultiplied here.
Decoded decode_webp(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
        return zorvan::unexpected(corrupt("WebP: invalid header"));
    }
    if (!features.has_animation) {
        // Checked before the resize below, since the dimensions come from the file's header.
        if (auto size = check_decoded_size(static_cast<std::uint64_t>(features.width),
                                           static_cast<std::uint64_t>(features.height), 4);
            !size) {
            return zorvan::unexpected(std::move(size).error());
        }
        Rgba out;
        out.width = static_cast<std::uint32_t>(features.width);
        out.height = static_cast<std::uint32_t>(features.height);
        out.pixels.resize(std::size_t{out.width} * out.height * 4);
        // Decodes into the vector's own memory, so no second buffer is needed. The stride is width
        // × 4, matching the tightly packed size given to resize.
        if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(),
                               static_cast<int>(out.width * 4)) == nullptr) {
            return zorvan::unexpected(corrupt("WebP: decoding failed"));
        }
        return out;
    }

    // A view, not a copy: bytes has to stay valid until the decoder is gone.
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options{};
    // Fills in the defaults, so it has to come before the fields set below.
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimInfo info{};
    {
        // The canvas size is checked before the decoder allocates it.
        WebPDemuxer* demux = WebPDemux(&data);
        if (demux == nullptr) return zorvan::unexpected(corrupt("WebP: invalid animation"));
        info.canvas_width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
        info.canvas_height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
        WebPDemuxDelete(demux);
    }
    // The canvas size is used rather than that of a frame, as a frame may cover only part of the
    // canvas.
    if (auto size = check_decoded_size(info.canvas_width, info.canvas_height, 4); !size) {
        return zorvan::unexpected(std::move(size).error());
    }
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(
        WebPAnimDecoderNew(&data, &options));
    if (!decoder) return zorvan::unexpected(corrupt("WebP: invalid animation"));
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // Gives the whole canvas with the frame already placed on it. A file without any decodable
    // frame ends here.
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || frame == nullptr) {
        return zorvan::unexpected(corrupt("WebP: decoding failed"));
    }
    Rgba out;
    out.width = info.canvas_width;
    out.height = info.canvas_height;
    // The frame buffer belongs to the decoder and goes away with it, so the pixels are copied out
    // before the return.
    out.pixels.assign(frame, frame + std::size_t{out.width} * out.height * 4);
    return out;
}

}  // namespace folioview::quillet::image::detail
