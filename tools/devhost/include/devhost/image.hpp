#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace devhost {

// A copy of one frame: tightly packed rows of B,G,R,A bytes.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;  // width * height * 4 bytes

    // {B, G, R, A} of one pixel; the caller keeps x and y inside the image.
    std::array<std::uint8_t, 4> pixel(std::uint32_t x, std::uint32_t y) const {
        std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
        return {bgra[at], bgra[at + 1], bgra[at + 2], bgra[at + 3]};
    }
};

}  // namespace devhost
