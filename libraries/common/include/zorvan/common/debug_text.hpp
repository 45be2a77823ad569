#pragma once
// The debug form of a text: double-quoted, with backslash escapes for quotes,
// backslashes, newlines, tabs and other control characters (\u{..}).
//
// The log form of a text that came from outside (a peer, a request, a file): the same
// escapes for backslashes and control characters, without the quotes, so that a value
// can neither end its log line nor start a forged one. What is stored is the value
// itself; only its log line shows the escapes.

#include <string>
#include <string_view>

namespace zorvan {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

void append_log_escaped(std::string& out, std::string_view text);
std::string log_escaped(std::string_view text);

}  // namespace zorvan
