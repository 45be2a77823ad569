#include "text_stats.hpp"

#include <algorithm>
#include <limits>

namespace scribepad {
namespace {

// The window's counts are 32-bit; a text that large shows the largest count.
std::int32_t clamp_count(std::size_t n) {
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(n, kMax));
}

}  // namespace

std::int32_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++n;
    }
    return clamp_count(n);
}

std::int32_t count_lines(std::string_view text) {
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return clamp_count(feeds + 1);
}

}  // namespace scribepad
