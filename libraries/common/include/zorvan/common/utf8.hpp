#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// An environment variable that is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_utf8(const char* name);

}  // namespace zorvan
