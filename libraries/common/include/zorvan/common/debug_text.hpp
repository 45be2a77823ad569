#pragma once
// The debug form of a text: double-quoted, with backslash escapes for quotes,
// backslashes, newlines, tabs and other control characters (\u{..}).

#include <string>
#include <string_view>

namespace zorvan {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace zorvan
