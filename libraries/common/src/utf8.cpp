/*
 * Decodes and validates UTF-8 one code point at a time. valid_utf8 repeatedly decodes the front of
 * the text and drops the bytes used, and env_utf8 applies it to environment variables.
 */
#include "zorvan/common/utf8.hpp"

#include <cstdint>
#include <cstdlib>

namespace zorvan {

std::optional<Utf8CodePoint> decode_utf8(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) return Utf8CodePoint{c, 1};
    std::size_t extra;
    std::uint32_t cp;
    // The lead byte tells how many continuation bytes follow and supplies the top bits. A stray
    // continuation byte such as 0x80 fits no pattern and is refused.
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07u;
    } else {
        return std::nullopt;
    }
    if (s.size() <= extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(s[k]);
        if ((cc & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0xC0 | 0x29,
        // which is U+00E9.
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 80, for instance, decodes
    // to 0, which a single byte can express.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8CodePoint{static_cast<char32_t>(cp), extra + 1};
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        const auto cp = decode_utf8(s);
        if (!cp) return false;
        s.remove_prefix(cp->length);
    }
    return true;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 looks the same to the caller as an unset variable.
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace zorvan
