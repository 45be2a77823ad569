#pragma once
// Reading the presented frame in tests and benchmarks: a colour, one pixel, a digest of a
// rectangle. Free of the test framework so benchmark programs can use it too.

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "devhost/host.hpp"

namespace devhost::testing {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// The surfaces hold BGRA bytes; outside the frame reads as black.
inline Rgb pixel_of(const SurfaceView& view, std::uint32_t x, std::uint32_t y) {
    if (x >= view.width || y >= view.height) return {};
    const std::uint8_t* p = view.data + y * view.stride + x * 4;
    return {p[2], p[1], p[0]};
}

// A digest of the colours of [x0, x1) x [y0, y1), clipped to the frame, to tell frames apart.
inline std::size_t digest_of(const SurfaceView& view, std::uint32_t x0, std::uint32_t y0,
                             std::uint32_t x1, std::uint32_t y1) {
    std::size_t h = 1469598103934665603ull;
    for (std::uint32_t y = y0; y < y1 && y < view.height; ++y) {
        for (std::uint32_t x = x0; x < x1 && x < view.width; ++x) {
            const std::uint8_t* p = view.data + y * view.stride + x * 4;
            for (int i = 0; i < 3; ++i) h = (h ^ p[i]) * 1099511628211ull;
        }
    }
    return h;
}

}  // namespace devhost::testing
