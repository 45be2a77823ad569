/*
 * Checks a slot's picture against the fixed and the device's size limit, then decompresses it into
 * the buffer the texture is made from. The slot's mutex is taken twice, once to copy the
 * dimensions and once to decompress, so the checks and log lines in between run unlocked.
 * refuses_dimensions applies the same limits to bare dimensions, without slot, lock or log line.
 */
#include "quillet/image/mod/upload.hpp"

#include <algorithm>
#include <chrono>

#include "quillet/image/decode/compression.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet::image {

namespace {

auto log() {
    return zorvan::log::get("folioview::quillet::image");
}

}  // namespace

// Keep the limits in step with pixels_for_upload. With a device limit of 8192, a picture of 8192 ×
// 100 passes and one of 8193 × 100 is refused.
bool refuses_dimensions(std::array<std::uint32_t, 2> dimensions,
                        std::uint32_t max_texture_dimension) {
    const auto largest = std::max(dimensions[0], dimensions[1]);
    return dimensions[0] == 0 || dimensions[1] == 0 || largest > kMaxImageDimension ||
           largest > max_texture_dimension;
}

std::optional<UploadPixels> pixels_for_upload(const ImageDataSlot& slot,
                                              std::uint32_t max_texture_dimension) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    {
        const std::lock_guard lock(slot.mutex);
        if (!slot.data) return std::nullopt;
        width = slot.data->dimensions[0];
        height = slot.data->dimensions[1];
    }
    if (width == 0 || height == 0) {
        log()->warn("Invalid buffer dimensions");
        return std::nullopt;
    }
    if (width > kMaxImageDimension || height > kMaxImageDimension) {
        log()->error("Image dimensions too large: ({}, {}) (max {})", width, height,
                     kMaxImageDimension);
        return std::nullopt;
    }
    // The device could not create the texture; such a picture is left out rather than
    // failing the frame.
    if (width > max_texture_dimension || height > max_texture_dimension) {
        log()->warn("Image dimensions ({}, {}) exceed the device's texture limit {}; image skipped",
                    width, height, max_texture_dimension);
        return std::nullopt;
    }
    log()->debug("Creating texture with dimensions: ({}, {})", width, height);
    const auto started = std::chrono::steady_clock::now();
    UploadPixels out;
    {
        const std::lock_guard lock(slot.mutex);
        // The lock was released after the first look, so the slot may have changed and is tested
        // again.
        if (!slot.data) return std::nullopt;
        auto pixels = decompress_rgba(*slot.data);
        if (!pixels) {
            log()->error("Failed to decompress image: {}", pixels.error());
            return std::nullopt;
        }
        out.rgba = std::move(pixels).value();
        // Read again under this lock, so that the size belongs to the pixels just decompressed and
        // not to the earlier reading.
        out.width = slot.data->dimensions[0];
        out.height = slot.data->dimensions[1];
    }
    log()->debug("Decompressing image: Time {}",
                 format_elapsed(std::chrono::steady_clock::now() - started));
    return out;
}

}  // namespace folioview::quillet::image
