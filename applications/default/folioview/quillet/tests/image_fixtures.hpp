#pragma once
// Image files made on the spot with each format's own encoder, for the image tests.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/image/mod/loader.hpp"

namespace folioview::quillet::image::fixtures {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

// A width × height RGBA picture with every pixel set by fill(x, y).
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    Pixel at(std::uint32_t x, std::uint32_t y) const;
};
Picture solid(std::uint32_t width, std::uint32_t height, Pixel colour);
// Left half one colour, right half another.
Picture halves(std::uint32_t width, std::uint32_t height, Pixel left, Pixel right);

// 8-bit RGBA PNG.
Bytes png_rgba8(const Picture& picture);
// 16-bit RGBA PNG whose samples are value × 257 + extra (capped at 65535), a 16-bit value that rounds to value.
Bytes png_rgba16(const Picture& picture, std::uint16_t extra);
// 8-bit grey PNG, every sample grey.
Bytes png_grey(std::uint32_t width, std::uint32_t height, std::uint8_t grey);
// 2-bit palette PNG of two colours (index 0 transparent through tRNS), left half index 0.
Bytes png_palette(std::uint32_t width, std::uint32_t height, Pixel opaque);
// Baseline JPEG of a solid colour.
Bytes jpeg_rgb(std::uint32_t width, std::uint32_t height, Pixel colour, int quality = 95);
// A looping GIF of one solid frame per colour (with the delay in hundredths of a second);
// index 0 of the palette is transparent and fills the first column of each frame.
Bytes gif_animated(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& frames,
                   int delay_centiseconds);
// Lossless WebP.
Bytes webp_lossless(const Picture& picture);
// Animated lossless WebP of one solid frame per colour.
Bytes webp_animated(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& frames);
// TIFF, RGBA with unassociated alpha (extra samples), written through a file at path.
Bytes tiff_rgba(const Picture& picture, const std::filesystem::path& scratch);

std::string to_string(const Bytes& bytes);
std::string base64(const Bytes& bytes);
std::string base64(const std::string& text);

// A folder of its own below the system's temporary folder, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const Bytes& bytes) const;
    std::filesystem::path write(const std::string& name, const std::string& text) const;

  private:
    std::filesystem::path path_;
};

// Makes dir the working directory for its lifetime.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::filesystem::path& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    std::filesystem::path previous_;
};

// A loader with the viewer's side of the image channel.
class LoaderHarness {
  public:
    explicit LoaderHarness(LoaderOptions options = {});
    ~LoaderHarness();

    Image load(const std::string& source, float hidpi_scale = 1.0F);
    // The next notice, waiting up to 30 seconds for it.
    std::optional<ImageLoaded> next_notice();
    // A notice already waiting, if any.
    std::optional<ImageLoaded> pending_notice();
    ImageLoader& loader() { return *loader_; }
    // Destroys the loader (and with it the threads) now.
    void stop();

  private:
    std::shared_ptr<ImageLoader> loader_;
    std::optional<zorvan::net::Receiver<ImageLoaded>> notices_;
    std::unique_ptr<ImageCallbackSource> callbacks_;
};

// The slot's picture, decompressed; nullopt while it is empty.
struct Loaded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool scale = false;
    std::vector<std::uint8_t> rgba;
};
std::optional<Loaded> contents(const ImageDataSlot& slot);
bool is_placeholder(const ImageDataSlot& slot);

}  // namespace folioview::quillet::image::fixtures
