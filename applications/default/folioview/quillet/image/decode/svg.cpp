// SVG documents through librsvg and cairo. The document is read from memory with no base
// file, so it can reference nothing outside itself (only data: URLs resolve).

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "quillet/image/decode/decode.hpp"
#include "quillet/image/decode/formats.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet::image {

namespace {

// Fetched by name at each call, so no logger object is kept as static state here.
auto log() {
    return zorvan::log::get("folioview::quillet::image");
}

constexpr const char* kCanvasError = "Couldn't create svg pixmap";
// A canvas this wide or wider cannot be made at all.
constexpr double kMaxCanvasSide = 536870912.0;

// With these deleters every early return in rasterise_svg releases what it has acquired so far, in
// reverse order of creation.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// Consumes error: the text is copied before g_error_free releases it, and the caller's pointer is
// left dangling, so a caller has to return without touching it again. A null error, or one without
// a message, gives the fallback.
std::string take_message(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// The intrinsic size in user units: width and height when both resolve to pixels; otherwise
// the view box (percentages taken of it), and 100 × 100 without one.
std::pair<double, double> intrinsic_size(RsvgHandle* handle) {
    double width = 0;
    double height = 0;
    // Fails when a side is a percentage, which has no pixel value without a viewport. Whatever it
    // left in width and height is then overwritten from the view box.
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) return {width, height};
    gboolean has_width = FALSE;
    gboolean has_height = FALSE;
    gboolean has_viewbox = FALSE;
    RsvgLength w{};
    RsvgLength h{};
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox,
                                         &viewbox);
    if (!has_viewbox) return {100.0, 100.0};
    width = viewbox.width;
    height = viewbox.height;
    // librsvg gives a percentage as a fraction, so a 200 × 100 view box with a width of 50% and a
    // height of 100% yields 200 × 0.5 = 100 by 100 × 1.0 = 100.
    if (has_width && w.unit == RSVG_UNIT_PERCENT) width *= w.length;
    if (has_height && h.unit == RSVG_UNIT_PERCENT) height *= h.length;
    return {width, height};
}

// Shared by the size checks and the failed cairo allocation, so that a canvas that cannot be made
// reports one kind and one text.
DecodeError canvas_error() {
    return DecodeError{DecodeError::Kind::Canvas, kCanvasError};
}

}  // namespace

// Parses the document, derives a canvas in device pixels, draws on it, converts cairo's pixels and
// hands them to compress_svg. A document that cannot be parsed or drawn gives NotSvg, an unusable
// canvas size gives Canvas.
zorvan::Result<ImageData, DecodeError> rasterise_svg(std::span<const std::uint8_t> bytes,
                                                     float hidpi_scale) {
    // The stream wraps the bytes without copying them, so the span has to stay valid while the
    // handle is read from it.
    std::unique_ptr<GInputStream, GObjectUnref> stream(
        g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()),
                                            nullptr));
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, GObjectUnref> handle(rsvg_handle_new_from_stream_sync(
        stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    if (!handle) {
        return zorvan::unexpected(
            DecodeError{DecodeError::Kind::NotSvg, take_message(error, "not an SVG document")});
    }
    // Has to come before the size is asked for: physical units become pixels through the DPI, so a
    // width of 2in gives 2 × 96 = 192 pixels.
    rsvg_handle_set_dpi(handle.get(), 96.0);

    const auto [width, height] = intrinsic_size(handle.get());
    const double scale = static_cast<double>(hidpi_scale);
    // A width of 10.5 at a scale of 1.5 gives 15.75: the canvas gets 15 whole pixels, while the
    // document is still laid out over 15.75.
    const double target_width = width * scale;
    const double target_height = height * scale;
    // The canvas is the target size cut to whole pixels; the negated comparisons also catch
    // NaN.
    if (!(target_width >= 1.0) || !(target_height >= 1.0) || !(target_width < kMaxCanvasSide) ||
        !(target_height < kMaxCanvasSide)) {
        return zorvan::unexpected(canvas_error());
    }
    // The checks above leave both sides in [1, 2^29), so these conversions are defined, their
    // product stays below 2^58 and the later casts to int cannot overflow.
    const auto canvas_width = static_cast<std::uint64_t>(target_width);
    const auto canvas_height = static_cast<std::uint64_t>(target_height);
    // The canvas is allocated whole, so its size is bounded like a decoded bitmap.
    if (canvas_width * canvas_height > kMaxDecodedBytes / kBytesPerPixel) {
        return zorvan::unexpected(canvas_error());
    }
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(canvas_width), static_cast<int>(canvas_height)));
    // On failure cairo returns a surface in an error state instead of null, so only the status
    // tells.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return zorvan::unexpected(canvas_error());
    }
    {
        // The inner scope ends the drawing context before the surface's pixels are read.
        std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
        const RsvgRectangle viewport{0.0, 0.0, target_width, target_height};
        // error is still null at this point, as GLib requires of an error it may fill: a failed
        // parse has already returned.
        if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
            return zorvan::unexpected(DecodeError{
                DecodeError::Kind::NotSvg, take_message(error, "the SVG document cannot be drawn")});
        }
    }
    // Pending drawing must have reached the image memory before it is read directly.
    cairo_surface_flush(surface.get());

    // Cairo's ARGB32 is premultiplied, one native-endian 32-bit word per pixel; pictures
    // are kept as straight RGBA bytes.
    const auto w = static_cast<std::size_t>(canvas_width);
    const auto h = static_cast<std::size_t>(canvas_height);
    // Rows are stepped by cairo's own stride, which may exceed w × 4, while the output rows are
    // packed without gaps.
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    std::vector<std::uint8_t> pixels(w * h * kBytesPerPixel);
    for (std::size_t y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        std::uint8_t* out = pixels.data() + y * w * kBytesPerPixel;
        for (std::size_t x = 0; x < w; ++x) {
            // The shifts act on the value of the word, so the machine's byte order does not
            // matter: 0x80402010 gives R 0x40, G 0x20, B 0x10 and A 0x80.
            const std::uint32_t argb = row[x];
            out[x * 4] = static_cast<std::uint8_t>(argb >> 16);
            out[x * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
            out[x * 4 + 2] = static_cast<std::uint8_t>(argb);
            out[x * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
        }
    }
    // The canvas is freed here so that it is not held in memory beside the pixels and their
    // compressed copy.
    surface.reset();
    detail::unpremultiply(pixels);
    return compress_svg(std::move(pixels), static_cast<std::uint32_t>(canvas_width),
                        static_cast<std::uint32_t>(canvas_height));
}

// Takes the pixels by value and frees them as soon as the blob exists, so a caller should move
// them in; a copy would keep the raw picture alive throughout.
ImageData compress_svg(std::vector<std::uint8_t> pixels, std::uint32_t width,
                       std::uint32_t height) {
    const auto started = std::chrono::steady_clock::now();
    ImageData out;
    out.lz4_blob = compress_rgba(pixels.data(), pixels.size());
    // Saved for the log, since the swap leaves pixels empty. Unlike clear(), the swap also gives
    // the memory back.
    const std::size_t full = pixels.size();
    std::vector<std::uint8_t>().swap(pixels);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    log()->debug("Compressing SVG image:\n- Full {:.2f} MiB\n- Compressed {:.2f} MiB\n- Time {}",
                 static_cast<double>(full) / 1048576.0,
                 static_cast<double>(out.lz4_blob.size()) / 1048576.0,
                 format_elapsed(elapsed));
    out.dimensions = {width, height};
    out.scale = false;
    return out;
}

}  // namespace folioview::quillet::image
