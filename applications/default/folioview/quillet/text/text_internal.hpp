#pragma once
// Helpers shared by the text module's own files.

#include <string_view>

#include "quillet/element.hpp"

namespace folioview::quillet::text_internal {

// The code point at `at` (U+FFFD for a malformed sequence, one byte consumed); advances `at`.
char32_t decode(std::string_view text, std::size_t& at);
// Unicode's White_Space property.
bool is_white_space(char32_t c);

}  // namespace folioview::quillet::text_internal

namespace folioview::quillet {
// How far an aligned box's text starts from its left edge.
float align_offset(Align align, float bounds_width, float widest);
}  // namespace folioview::quillet
