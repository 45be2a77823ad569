/*
 * Writes an Image to a PNG file and reads one back, through libpng's simplified API with 8-bit
 * BGRA pixels. Writing checks the image, converts a copy to straight alpha, as PNG stores it, and
 * encodes it in a callback given to replace_file_atomically. Reading applies no reverse
 * conversion, so its pixels have straight alpha while the writer expects premultiplied ones.
 */
#include "devhost/png_file.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zorvan/common/file_io.hpp"

namespace devhost {
namespace {

using zorvan::AtomicReplaceOptions;
using zorvan::replace_file_atomically;

// Premultiplied to straight alpha, rounding to nearest.
std::vector<std::uint8_t> straight_alpha(const Image& image) {
    std::vector<std::uint8_t> out = image.bgra;
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
        unsigned a = out[i + 3];
        // Alpha 0 would divide by zero, and 255 changes nothing. In between, a channel of 64 at
        // alpha 128 becomes (64 * 255 + 64) / 128 = 128.
        if (a == 0 || a == 255) continue;
        for (std::size_t c = 0; c < 3; ++c) {
            unsigned v = (out[i + c] * 255u + a / 2) / a;
            // A channel larger than its alpha is not valid premultiplied data and would overflow
            // the byte: 200 at alpha 100 gives 510.
            out[i + c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        }
    }
    return out;
}

}  // namespace

Result<void, std::string> write_png_file(const std::string& path, const Image& image) {
    if (path.empty()) return unexpected(std::string("empty PNG file name"));
    if (image.width == 0 || image.height == 0) {
        return unexpected(std::string("cannot write an empty image"));
    }
    // libpng gets a bare pointer and reads height rows of width * 4 bytes from it, so a shorter
    // buffer would be overrun. The cast makes the product be computed in size_t.
    if (image.bgra.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return unexpected(std::string("image size does not match its pixel buffer"));
    }
    if (path.back() == '/') return unexpected(path + " is a directory name");
    std::vector<std::uint8_t> pixels = straight_alpha(image);

    std::string png_error;
    auto write_png = [&](int fd) -> int {
        // stdio gets a descriptor of its own: closing the stream must not close ours.
        const int copy = ::dup(fd);
        if (copy < 0) return errno;
        FILE* file = ::fdopen(copy, "wb");
        if (file == nullptr) {
            const int err = errno;
            ::close(copy);
            return err;
        }
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = image.width;
        png.height = image.height;
        png.format = PNG_FORMAT_BGRA;
        const int ok = png_image_write_to_stdio(&png, file, 0, pixels.data(),
                                                static_cast<png_int_32>(image.width * 4), nullptr);
        if (!ok) png_error = png.message;
        png_image_free(&png);
        const bool flushed = std::fflush(file) == 0;
        // Saved now because fclose may change errno.
        const int flush_error = errno;
        const bool closed = std::fclose(file) == 0;
        // EIO merely marks the failure; the caller gets to see libpng's own message from png_error
        // instead.
        if (!ok) return EIO;
        if (!flushed) return flush_error;
        return closed ? 0 : errno;
    };
    AtomicReplaceOptions options;
    options.temporary_prefix = ".devhost-png-";
    options.random_length = 6;
    options.chmod_to = 0644;
    auto written = replace_file_atomically(path, write_png, options);
    if (!written) {
        const int err = written.error().error;
        return unexpected("cannot write " + path + ": " +
                          (png_error.empty() ? std::string(std::strerror(err)) : png_error));
    }
    return {};
}

Result<Image, std::string> read_png_file(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        std::string message = png.message;
        png_image_free(&png);
        return unexpected("cannot read " + path + ": " + message);
    }
    // Must be set before the buffer is sized: PNG_IMAGE_SIZE depends on the format, and libpng
    // converts other PNG layouts to it.
    png.format = PNG_FORMAT_BGRA;
    Image image;
    image.width = png.width;
    image.height = png.height;
    image.bgra.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.bgra.data(), 0, nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return unexpected("cannot read " + path + ": " + message);
    }
    return image;
}

}  // namespace devhost
