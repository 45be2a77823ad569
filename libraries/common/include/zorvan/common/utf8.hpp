#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

struct Utf8CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken by its encoding
};

// The code point whose encoding starts text; nullopt for an empty text or a sequence
// that is not strict UTF-8.
std::optional<Utf8CodePoint> decode_utf8(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// An environment variable that is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_utf8(const char* name);

}  // namespace zorvan
