#pragma once
// The two counts of the status bar.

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

// Both counts in one pass: the document is counted again after every key.
TextCounts count_text(std::string_view text);

}  // namespace scribepad
