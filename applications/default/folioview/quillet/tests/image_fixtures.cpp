/*
 * Builds small pictures in memory, encodes them in several image formats and runs the image loader
 * on them for the tests. Pictures are tightly packed RGBA rows; most encoders collect the
 * library's output in a byte vector, while TIFF goes through a scratch file. The harness joins a
 * loader to a channel: a load starts through the callback source, and finished images are
 * announced on the channel, which the notice methods poll. Slots are then read by decompressing
 * their pixels under the slot's lock. Loading is possible only until the harness is stopped, but
 * notices can still be read afterwards.
 */
#include "image_fixtures.hpp"

#include <cstddef>
#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "quillet/image/decode/compression.hpp"

namespace folioview::quillet::image::fixtures {

// Rows follow each other without padding, four bytes a pixel. At width 7, pixel (2, 1) starts at
// (1 * 7 + 2) * 4 = 36. The coordinates must lie inside the picture; they are not checked.
Pixel Picture::at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

// The split rounds down: at width 5, columns 0 and 1 are left and 2 to 4 are right. At width 1 the
// whole picture takes the right colour.
Picture halves(std::uint32_t width, std::uint32_t height, Pixel left, Pixel right) {
    Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Pixel& p = x < width / 2 ? left : right;
            std::memcpy(picture.rgba.data() + (std::size_t{y} * width + x) * 4, p.data(), 4);
        }
    }
    return picture;
}

Picture solid(std::uint32_t width, std::uint32_t height, Pixel colour) {
    return halves(width, height, colour, colour);
}

namespace {

// libpng calls this repeatedly with pieces of the stream; the I/O pointer is the vector registered
// in write_png.
void png_append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Nothing to flush for a vector, but the function must be given: with a null pointer libpng falls
// back to its own flush, which treats the I/O pointer as a FILE.
void png_flush(png_structp) {}

// Writes rows of row_bytes each; the caller describes the format in IHDR terms.
Bytes write_png(std::uint32_t width, std::uint32_t height, int depth, int colour_type,
                const std::vector<std::uint8_t>& rows_data, std::size_t row_bytes,
                const std::vector<png_color>* palette = nullptr,
                const std::vector<png_byte>* transparency = nullptr) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Created before setjmp, like the output vector, so that a jump back on error does not skip
    // their destructors.
    std::vector<png_bytep> rows(height);
    // libpng reports errors by jumping back here with a nonzero value; the failure then becomes an
    // exception once the structs are freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding failed");
    }
    png_set_write_fn(png, &out, png_append, png_flush);
    png_set_IHDR(png, info, width, height, depth, colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency have to be set before png_write_info, since their chunks come ahead
    // of the pixel data.
    if (palette) {
        png_set_PLTE(png, info, palette->data(), static_cast<int>(palette->size()));
    }
    if (transparency) {
        png_set_tRNS(png, info, transparency->data(), static_cast<int>(transparency->size()),
                     nullptr);
    }
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) {
        // libpng wants writable row pointers but only reads them when writing; the rows stay owned
        // by the caller.
        rows[y] = const_cast<png_bytep>(rows_data.data() + y * row_bytes);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

Bytes png_rgba8(const Picture& picture) {
    return write_png(picture.width, picture.height, 8, PNG_COLOR_TYPE_RGBA, picture.rgba,
                     std::size_t{picture.width} * 4);
}

// Widens each sample to 16 bits and adds extra to all four channels, alpha included, stopping at
// 65535. This gives samples whose low byte is not a copy of the high one.
Bytes png_rgba16(const Picture& picture, std::uint16_t extra) {
    std::vector<std::uint8_t> data(picture.rgba.size() * 2);
    for (std::size_t i = 0; i < picture.rgba.size(); ++i) {
        // Multiplying by 257 repeats the byte, so 255 becomes 65535. A sample of 20 becomes 5140;
        // with extra 100 it is 5240, stored as 0x14 0x78.
        const unsigned base = picture.rgba[i] * 257u;
        const auto value = static_cast<std::uint16_t>(std::min(base + extra, 65535u));
        data[i * 2] = static_cast<std::uint8_t>(value >> 8);  // PNG samples are big-endian
        data[i * 2 + 1] = static_cast<std::uint8_t>(value & 0xff);
    }
    return write_png(picture.width, picture.height, 16, PNG_COLOR_TYPE_RGBA, data,
                     std::size_t{picture.width} * 8);
}

Bytes png_grey(std::uint32_t width, std::uint32_t height, std::uint8_t grey) {
    std::vector<std::uint8_t> data(std::size_t{width} * height, grey);
    return write_png(width, height, 8, PNG_COLOR_TYPE_GRAY, data, width);
}

// The left half uses index 0, which is transparent, and the right half index 1, the given colour.
// The alpha of that colour is not used.
Bytes png_palette(std::uint32_t width, std::uint32_t height, Pixel opaque) {
    // 2 bits per pixel, four pixels a byte, leftmost in the high bits.
    const std::size_t row_bytes = (width + 3) / 4;
    std::vector<std::uint8_t> data(row_bytes * height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = width / 2; x < width; ++x) {
            // Sets index 1 in the pixel's two bits. At width 6 the right half starts at x = 3, so
            // a row is 0x01 0x50: pixel 3 in the lowest bits of byte 0, pixels 4 and 5 at shifts 6
            // and 4 of byte 1.
            data[y * row_bytes + x / 4] |= static_cast<std::uint8_t>(1u << (6 - 2 * (x % 4)));
        }
    }
    const std::vector<png_color> palette = {{0, 0, 0}, {opaque[0], opaque[1], opaque[2]}};
    // The list covers index 0 only; palette entries beyond its end count as opaque.
    const std::vector<png_byte> transparency = {0};
    return write_png(width, height, 2, PNG_COLOR_TYPE_PALETTE, data, row_bytes, &palette,
                     &transparency);
}

Bytes jpeg_rgb(std::uint32_t width, std::uint32_t height, Pixel colour, int quality) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    // A null buffer with size 0 makes libjpeg allocate the memory itself, which is why it is
    // released with free below.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Reads the input colour space, so that must be set first, and resets the quality, so
    // jpeg_set_quality must come after.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // One row is enough, because every scanline is identical.
    std::vector<std::uint8_t> row(std::size_t{width} * 3);
    for (std::uint32_t x = 0; x < width; ++x) std::memcpy(row.data() + x * 3, colour.data(), 3);
    // The library advances next_scanline with each row written.
    while (info.next_scanline < height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    // Pointer and size are final only after jpeg_finish_compress, and the copy has to be made
    // before the buffer is freed.
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

namespace {

// giflib takes a returned count other than the requested length as a write error.
int gif_append(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

}  // namespace

// Each frame is filled with its own colour apart from the leftmost column, which stays
// transparent. Width must be at least 1.
Bytes gif_animated(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& frames,
                   int delay_centiseconds) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_append, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    // Entry 0 is kept for transparency and frame i uses entry i + 1, so the 256 entries have room
    // for at most 255 frames.
    std::vector<GifColorType> colours(256, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < frames.size(); ++i) {
        colours[i + 1] = GifColorType{frames[i][0], frames[i][1], frames[i][2]};
    }
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    // The looping and transparency extensions belong to GIF89a, so the version is chosen before
    // the header is written.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, map);
    // Loop forever: the NETSCAPE2.0 application extension.
    const unsigned char loop[] = {1, 0, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);
    std::vector<GifPixelType> line(width);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        GraphicsControlBlock control{};
        // Clears the frame's area before the next one is drawn, so frames do not build on one
        // another.
        control.DisposalMode = DISPOSE_BACKGROUND;
        control.DelayTime = delay_centiseconds;
        control.TransparentColor = 0;
        GifByteType extension[4];
        const std::size_t length = EGifGCBToExtension(&control, extension);
        // The control block applies to the image that follows it, so it has to be written before
        // the image descriptor.
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
        // No local colour map is given, so the frame uses the global one.
        EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false,
                         nullptr);
        for (std::uint32_t y = 0; y < height; ++y) {
            std::fill(line.begin(), line.end(), static_cast<GifPixelType>(i + 1));
            line[0] = 0;
            EGifPutLine(gif, line.data(), static_cast<int>(width));
        }
    }
    GifFreeMapObject(map);
    // Closing writes the trailer through gif_append, so the vector is complete only after this
    // call.
    EGifCloseFile(gif, &error);
    return out;
}

Bytes webp_lossless(const Picture& picture) {
    std::uint8_t* output = nullptr;
    // Lossless coding keeps visible pixels exact, so tests can compare them. The result is 0 on
    // failure; otherwise the library's buffer must go back through WebPFree.
    const std::size_t size = WebPEncodeLosslessRGBA(
        picture.rgba.data(), static_cast<int>(picture.width), static_cast<int>(picture.height),
        static_cast<int>(picture.width * 4), &output);
    if (size == 0) throw std::runtime_error("WebP encoding failed");
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

// Each frame is shown for 100 ms, since an entry's timestamp marks its start.
Bytes webp_animated(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& frames) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder =
        WebPAnimEncoderNew(static_cast<int>(width), static_cast<int>(height), &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int timestamp = 0;
    for (const auto& colour : frames) {
        const Picture picture = solid(width, height, colour);
        WebPPicture frame;
        WebPPictureInit(&frame);
        // Lossless encoding works on ARGB data, so this must be set before the pixels are
        // imported.
        frame.use_argb = 1;
        frame.width = static_cast<int>(width);
        frame.height = static_cast<int>(height);
        WebPPictureImportRGBA(&frame, picture.rgba.data(), static_cast<int>(width * 4));
        WebPAnimEncoderAdd(encoder, &frame, timestamp, &config);
        WebPPictureFree(&frame);
        timestamp += 100;
    }
    // The closing null frame fixes how long the last picture lasts: three frames start at 0, 100
    // and 200, and this one ends the animation at 300.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder, &data)) throw std::runtime_error("WebP animation failed");
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return out;
}

// Writes the picture to scratch, replacing what was there, and reads it back. The file is left for
// the caller to remove.
Bytes tiff_rgba(const Picture& picture, const std::filesystem::path& scratch) {
    TIFF* tiff = TIFFOpen(scratch.c_str(), "w");
    if (!tiff) throw std::runtime_error("TIFFOpen failed");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // RGB accounts for three of the four samples, so the fourth must be declared. Unassociated
    // alpha means the colours are not premultiplied, as in Picture.
    std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    std::vector<std::uint8_t> row(std::size_t{picture.width} * 4);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        std::memcpy(row.data(), picture.rgba.data() + std::size_t{y} * picture.width * 4,
                    row.size());
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    // Closing writes out the remaining data and the directory, so it has to happen before the file
    // is read.
    TIFFClose(tiff);
    std::ifstream in(scratch, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string to_string(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string base64(const std::string& text) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than with a subtraction, which would wrap around for texts
    // shorter than two bytes.
    for (; i + 2 < text.size(); i += 3) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
        // neighbours. "Man" becomes 0x4D616E and then "TWFu".
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8 |
                       static_cast<unsigned char>(text[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One byte left over gives two characters and two pads, so "M" becomes "TQ=="; two bytes give
    // three and one, so "Ma" becomes "TWE=". Empty text gives an empty result.
    if (i + 1 == text.size()) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64(const Bytes& bytes) {
    return base64(to_string(bytes));
}

TempDir::TempDir() {
    std::random_device random;
    // Process id and random number together keep test runs in parallel from sharing a directory.
    path_ = std::filesystem::temp_directory_path() /
            ("quillet-image-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a failed removal, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const Bytes& bytes) const {
    return write(name, to_string(bytes));
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    // The name may contain subdirectories, which are created as needed.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
}

// The old directory is saved before the change and restored by the destructor. The working
// directory belongs to the whole process, so other threads see the change too.
WorkingDirectory::WorkingDirectory(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

LoaderHarness::LoaderHarness(LoaderOptions options)
    : loader_(std::make_shared<ImageLoader>(std::move(options))) {
    auto [sender, receiver] = zorvan::net::make_channel<ImageLoaded>(256);
    notices_.emplace(std::move(receiver));
    callbacks_ = std::make_unique<ImageCallbackSource>(loader_, std::move(sender));
}

// Fine after an explicit stop(), since resetting empty pointers does nothing.
LoaderHarness::~LoaderHarness() {
    stop();
}

// Drops the callback source, then the loader, but keeps the receiver, so pending_notice() can
// still show whether anything was sent.
void LoaderHarness::stop() {
    callbacks_.reset();
    loader_.reset();
}

// Must not be called after stop(), which empties callbacks_. The returned image's slot may still
// be empty; callers wait for a notice or a log line before reading it.
Image LoaderHarness::load(const std::string& source, float hidpi_scale) {
    ImageRequest request;
    request.source = source;
    return load_image_sync(ColorSchemePreference::None, hidpi_scale, *callbacks_, request,
                           std::nullopt);
}

// Polls every millisecond for up to 30 seconds, so a lost notice fails the test instead of hanging
// it. The steady clock keeps the limit unaffected by changes to the system time.
std::optional<ImageLoaded> LoaderHarness::next_notice() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto notice = pending_notice()) return notice;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

std::optional<ImageLoaded> LoaderHarness::pending_notice() {
    auto got = notices_->try_recv();
    if (!got) return std::nullopt;
    return std::move(got).value();
}

// An empty slot gives nullopt, whereas data that cannot be decompressed throws, so tests can tell
// "not loaded" from "damaged". The lock is held until the pixels are copied out.
std::optional<Loaded> contents(const ImageDataSlot& slot) {
    const std::lock_guard lock(slot.mutex);
    if (!slot.data) return std::nullopt;
    auto pixels = decompress_rgba(*slot.data);
    if (!pixels) throw std::runtime_error("damaged picture: " + pixels.error());
    return Loaded{slot.data->dimensions[0], slot.data->dimensions[1], slot.data->scale,
                  std::move(pixels).value()};
}

bool is_placeholder(const ImageDataSlot& slot) {
    const auto got = contents(slot);
    if (!got) return false;
    const ImageData placeholder = placeholder_image();
    auto pixels = decompress_rgba(placeholder);
    // The size and the unset scale flag are fixed here as well as compared by pixels, so a changed
    // placeholder picture needs these numbers updated.
    return got->width == 63 && got->height == 72 && !got->scale && pixels && got->rgba == *pixels;
}

}  // namespace folioview::quillet::image::fixtures
