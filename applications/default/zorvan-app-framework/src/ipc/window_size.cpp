/*
 * Rounds scaled window lengths up to whole pixels, clamping before the integer cast, and formats
 * floats as short text.
 */
#include "ipc/window_size.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace zorvan::framework {

std::uint32_t scale_up(std::uint32_t value, float scale) {
    float product = std::ceil(static_cast<float>(value) * scale);
    if (!(product > 0.0f)) return 0;  // negative or NaN
    // The bound is 2^32: the largest u32 has no exact float, and an out-of-range cast is
    // undefined.
    if (product >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(product);
}

std::string shortest_float(float value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (ec != std::errc()) return "?";
    return std::string(buffer, end);
}

}  // namespace zorvan::framework
