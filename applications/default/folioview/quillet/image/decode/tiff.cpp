// TIFF through libtiff's RGBA interface (first directory only). That interface hands out
// premultiplied alpha, so it is undone here.

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "quillet/image/decode/formats.hpp"

namespace folioview::quillet::image::detail {

namespace {

// The client data behind libtiff's callbacks: a read position over bytes it does not own, and the
// first error reported. It must outlive the TIFF handle, which keeps a pointer to it.
struct Input {
    std::span<const std::uint8_t> bytes;
    toff_t offset = 0;
    std::string error;
};

// Copies what is left, at most size bytes, and gives 0 at or past the end. With 100 bytes and the
// offset at 90, a request for 32 returns 10, and the next one returns 0.
tsize_t read_proc(thandle_t handle, tdata_t out, tsize_t size) {
    auto* input = static_cast<Input*>(handle);
    // Testing the offset first also keeps the subtraction below from wrapping after a seek beyond
    // the end.
    if (size <= 0 || input->offset >= input->bytes.size()) return 0;
    const std::size_t n =
        std::min(static_cast<std::size_t>(size), input->bytes.size() - input->offset);
    std::memcpy(out, input->bytes.data() + input->offset, n);
    input->offset += n;
    return static_cast<tsize_t>(n);
}

// The file is opened for reading only, so nothing is accepted.
tsize_t write_proc(thandle_t, tdata_t, tsize_t) {
    return 0;
}

// toff_t is unsigned, so a negative distance arrives as a huge value and the addition wraps round
// to the right position. The result is not held to the input's size; read_proc deals with an
// offset past the end.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* input = static_cast<Input*>(handle);
    toff_t base = 0;
    if (whence == SEEK_CUR) base = input->offset;
    if (whence == SEEK_END) base = input->bytes.size();
    input->offset = base + offset;
    return input->offset;
}

// The bytes belong to the caller of decode_tiff, so there is nothing to release.
int close_proc(thandle_t) {
    return 0;
}

toff_t size_proc(thandle_t handle) {
    return static_cast<Input*>(handle)->bytes.size();
}

// Keeps only the first message, as later ones tend to be consequences of it. Text beyond 255
// characters is cut. Returning nonzero stops libtiff from passing the error on to its process-wide
// handler.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* input = static_cast<Input*>(user);
    if (input->error.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        input->error = module ? std::string(module) + ": " + text : std::string(text);
    }
    return 1;
}

// Swallows warnings; nonzero again keeps them from the process-wide handler.
int on_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

}  // namespace

// Opens the bytes through the callbacks above, checks the dimensions, lets libtiff convert the
// picture to packed 32-bit pixels and unpacks those into straight RGBA bytes.
Decoded decode_tiff(std::span<const std::uint8_t> bytes) {
    // Declared before the handle so that it is destroyed after it: TIFFClose can still call back
    // into it.
    Input input{bytes, 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxDecodedBytes));
    // The handlers are set on this one handle, so decodes on several threads do not mix their
    // messages.
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &input);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &input);
    // "m": no memory mapping of the client data.
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("memory", "rm", &input, read_proc,
                                                             write_proc, seek_proc, close_proc,
                                                             size_proc, nullptr, nullptr,
                                                             options.get()));
    // Prefers the reason libtiff gave over the general fallback, and so is meant for use right
    // after a libtiff call has failed.
    auto failure = [&input](const char* fallback) {
        return zorvan::unexpected(
            corrupt(std::string("TIFF: ") + (input.error.empty() ? fallback : input.error)));
    };
    if (!tiff) return failure("cannot open the file");
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
        return failure("missing image dimensions");
    }
    // The defaulted getters fill in the standard's value of 1 when a tag is absent.
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    // Bytes per pixel as stored, rounded up: 3 samples of 8 bits give (24 + 7) / 8 = 3, and a
    // single 1-bit sample gives 1. The 64-bit operand keeps the product of two 16-bit values from
    // overflowing int.
    const std::uint64_t native = (std::uint64_t{samples} * bits + 7) / 8;
    if (auto size = check_decoded_size(width, height, native); !size) {
        return zorvan::unexpected(std::move(size).error());
    }
    char message[1024] = {};
    // Tells whether the RGBA interface supports this layout. Its reason goes into message and not
    // to on_error, so failure() is not used here.
    if (!TIFFRGBAImageOK(tiff.get(), message)) {
        return zorvan::unexpected(corrupt(std::string("TIFF: ") + message));
    }
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    // Top-left orientation puts the top row first, where libtiff's plain call would start at the
    // bottom. The final 1 stops at the first error, so a damaged file fails instead of giving a
    // partly filled picture.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT,
                                   1)) {
        return failure("decoding failed");
    }
    Rgba out;
    out.width = width;
    out.height = height;
    out.pixels.resize(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        // libtiff packs red in the lowest byte and alpha in the highest: 0x80102040 gives R 0x40,
        // G 0x20, B 0x10 and A 0x80.
        const std::uint32_t abgr = raster[i];
        out.pixels[i * 4] = static_cast<std::uint8_t>(TIFFGetR(abgr));
        out.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(abgr));
        out.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(abgr));
        out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(abgr));
    }
    unpremultiply(out.pixels);
    return out;
}

}  // namespace folioview::quillet::image::detail
