#pragma once
// Text helpers shared by the tools: UTF-8 checks and lossy decoding, Unicode case and
// white space, and the way operating-system errors are shown to the client.

#include <string>
#include <string_view>

namespace shellbridge {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing (language-neutral); the input must be valid UTF-8.
std::string to_lower_unicode(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string trim_white_space(std::string_view text);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The error text for a path that cannot reach the system because it holds a NUL.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// The error text for a file whose contents are not UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace shellbridge
