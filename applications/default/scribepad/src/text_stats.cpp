/*
 * Tallies bytes in size_t and narrows to 32 bits only at the end, so raw counts can be added and
 * subtracted without the clamp distorting them.
 */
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

RawCounts count_raw(std::string_view text) {
    RawCounts raw;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // UTF-8 continuation bytes look like 10xxxxxx: in "\xC3\xA9" the first masks to 0xC0 and
        // counts, the second to 0x80 and does not.
        raw.code_points += (byte & 0xC0u) != 0x80u ? 1 : 0;
        raw.line_feeds += byte == '\n' ? 1 : 0;
    }
    return raw;
}

TextCounts text_counts(RawCounts raw) {
    return {clamp_count(raw.code_points), clamp_count(raw.line_feeds + 1)};
}

TextCounts count_text(std::string_view text) {
    return text_counts(count_raw(text));
}

std::int32_t count_code_points(std::string_view text) {
    return count_text(text).code_points;
}

std::int32_t count_lines(std::string_view text) {
    return count_text(text).lines;
}

}  // namespace scribepad
