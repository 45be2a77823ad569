#pragma once
// Documents with Windows line endings. The editor's text input knows only one kind of
// line break, so such a document is shown with line feeds and gets its carriage
// returns back when it is written.

#include <string>
#include <string_view>

namespace scribepad {

// True when the text has at least one CR LF pair.
bool uses_crlf(std::string_view text);

// Every CR LF pair becomes a line feed; lone carriage returns stay.
std::string crlf_to_lf(std::string_view text);

// Every line feed not already preceded by a carriage return gets one.
std::string lf_to_crlf(std::string_view text);

}  // namespace scribepad
