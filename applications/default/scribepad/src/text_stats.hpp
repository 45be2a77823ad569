#pragma once
// The two counts of the status bar.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace scribepad {

// Unicode code points of valid UTF-8 text (a byte that starts a sequence counts once).
std::int32_t count_code_points(std::string_view text);

// Lines as the editor shows them: one more than the line feeds, so "" is one line and
// a text ending in a line feed has an empty last line.
std::int32_t count_lines(std::string_view text);

struct TextCounts {
    std::int32_t code_points = 0;
    std::int32_t lines = 1;
};

// Both counts in one pass.
TextCounts count_text(std::string_view text);

// The code points and line feeds of a text, unclamped, for counts kept up to date by
// adding and taking away the counts of the pieces edited.
struct RawCounts {
    std::size_t code_points = 0;
    std::size_t line_feeds = 0;
};
RawCounts count_raw(std::string_view text);
TextCounts text_counts(RawCounts raw);

}  // namespace scribepad
