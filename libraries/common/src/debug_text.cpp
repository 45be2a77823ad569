/*
 * Turns arbitrary bytes into printable text, either as a quoted debug string or as an unquoted log
 * value. Both forms share append_escaped, which walks the bytes once and replaces control
 * characters, backslashes and, in the quoted form, double quotes. The log form first scans with
 * needs_log_escape and copies text that needs no change in a single append. Bytes from 0x80 up
 * that do not form a C1 pair pass through untouched, so UTF-8 letters stay readable and invalid
 * bytes stay as they were.
 */
#include "zorvan/common/debug_text.hpp"

#include <charconv>
#include <cstdint>

namespace zorvan {
namespace {

void append_hex(std::string& out, std::uint32_t value) {
    // A 32-bit value has at most 8 hex digits, so the buffer cannot run out and the error code
    // carries no news. to_chars writes no terminator, hence the append by range.
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
    (void)ec;
    out.append(buf, end);
}

// Whether the byte at i starts a C1 control character (U+0080..U+009F, C2 80..C2 9F).
bool is_c1_control(std::string_view text, std::size_t i) {
    // A C2 as the last byte has no partner to look at and counts as no control character.
    if (static_cast<unsigned char>(text[i]) != 0xC2 || i + 1 >= text.size()) return false;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9F;
}

// Whether a log line would show the text other than as it is.
bool needs_log_escape(std::string_view text) {
    // This test must flag every byte that append_escaped changes when quotes is false, or such a
    // byte would reach the log raw. The double quote is absent because the log form keeps it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\' || is_c1_control(text, i)) {
            return true;
        }
    }
    return false;
}

void append_escaped(std::string& out, std::string_view text, bool quotes) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += quotes ? "\\\"" : "\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\u{";
                        append_hex(out, c);
                        out.push_back('}');
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        if (is_c1_control(text, i)) {
            out += "\\u{";
            append_hex(out, static_cast<unsigned char>(text[i + 1]));
            out.push_back('}');
            i += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

void append_log_escaped(std::string& out, std::string_view text) {
    if (!needs_log_escape(text)) {
        out.append(text);
        return;
    }
    append_escaped(out, text, false);
}

std::string log_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_log_escaped(out, text);
    return out;
}

}  // namespace zorvan
