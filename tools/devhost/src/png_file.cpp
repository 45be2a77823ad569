#include "devhost/png_file.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devhost {
namespace {

// Premultiplied to straight alpha, rounding to nearest.
std::vector<std::uint8_t> straight_alpha(const Image& image) {
    std::vector<std::uint8_t> out = image.bgra;
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
        unsigned a = out[i + 3];
        if (a == 0 || a == 255) continue;
        for (std::size_t c = 0; c < 3; ++c) {
            unsigned v = (out[i + c] * 255u + a / 2) / a;
            out[i + c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        }
    }
    return out;
}

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<void, std::string> write_png_file(const std::string& path, const Image& image) {
    if (path.empty()) return unexpected(std::string("empty PNG file name"));
    if (image.width == 0 || image.height == 0) {
        return unexpected(std::string("cannot write an empty image"));
    }
    if (image.bgra.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return unexpected(std::string("image size does not match its pixel buffer"));
    }
    if (path.back() == '/') return unexpected(path + " is a directory name");
    std::vector<std::uint8_t> pixels = straight_alpha(image);

    std::string temp = parent_of(path) + "/.devhost-png-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return unexpected("cannot write " + path + ": " + std::strerror(errno));
    ::fchmod(fd, 0644);
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return unexpected("cannot write " + path + ": " + std::strerror(err));
    }

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_BGRA;
    int ok = png_image_write_to_stdio(&png, file, 0, pixels.data(),
                                      static_cast<png_int_32>(image.width * 4), nullptr);
    std::string png_error = ok ? std::string() : std::string(png.message);
    png_image_free(&png);
    bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    bool closed = std::fclose(file) == 0;
    if (!ok || !flushed || !closed) {
        ::unlink(temp.c_str());
        return unexpected("cannot write " + path + ": " +
                          (ok ? std::string(std::strerror(errno)) : png_error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return unexpected("cannot write " + path + ": " + std::strerror(err));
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
