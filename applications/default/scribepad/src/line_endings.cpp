/*
 * Each function makes a single forward scan over the bytes, and the converters build a new string.
 */
#include "line_endings.hpp"

namespace scribepad {

bool uses_crlf(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos;
}

std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound is tested before text[i + 1] is read, so a final carriage return is kept;
        // "a\r\r\nb" becomes "a\r\nb".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

std::string lf_to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An existing pair passes through unchanged: "a\nb\r\n" gives "a\r\nb\r\n".
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace scribepad
