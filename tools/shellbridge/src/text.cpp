/*
 * Checks, repairs, lower-cases and trims UTF-8 text, and words system error numbers. Validation
 * and repair walk the bytes with one shared decoder whose sign tells good sequences from bad, so
 * they agree on what is well formed. Lower-casing and trimming rely on ICU instead. Nothing is
 * kept between calls.
 */
#include "text.hpp"

#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace shellbridge {
namespace {

// Length of the well-formed sequence starting at `i`, or the length of its maximal
// invalid subpart (at least 1) negated.
long sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // These four leads narrow the second byte: E0 and F0 to shut out overlong forms, ED to
        // shut out surrogates, F4 to stay within U+10FFFF. Later bytes use the full 80 to BF
        // range.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // `k` bytes were good before the text ended or a byte failed. E2 82 at the end gives -2,
        // and E2 followed by 'A' gives -1, leaving the 'A' to be read by itself.
        if (i + k >= s.size()) return -static_cast<long>(k);
        unsigned char c = byte(i + k);
        unsigned char min = k == 1 ? lo : static_cast<unsigned char>(0x80);
        unsigned char max = k == 1 ? hi : static_cast<unsigned char>(0xBF);
        if (c < min || c > max) return -static_cast<long>(k);
    }
    return static_cast<long>(need + 1);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        long n = sequence_length(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        long n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            // One U+FFFD stands for each whole bad part, so 'a' E2 82 'b' becomes 'a', U+FFFD,
            // 'b'. The skip is at least 1, which keeps the loop moving.
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string to_lower_unicode(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language, such as Turkish rules
    // for 'I'. The byte length can change, so offsets into the input do not carry over.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trim_white_space(std::string_view text) {
    auto is_space_at = [&](std::size_t i, std::size_t& len) {
        UChar32 c = 0;
        int32_t offset = static_cast<int32_t>(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset,
                static_cast<int32_t>(text.size()), c);
        len = static_cast<std::size_t>(offset) - i;
        // U8_NEXT sets `c` negative for ill-formed bytes, so they count as text and stop the
        // trimming.
        return c >= 0 && u_isUWhiteSpace(c);
    };
    std::size_t begin = 0;
    std::size_t len = 0;
    while (begin < text.size() && is_space_at(begin, len)) begin += len;
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The character must end exactly at `end`. For a space followed by a stray 80, the step
        // back lands on the space with length 1, one byte short, and both bytes stay.
        if (!is_space_at(start, len) || start + len != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string os_error_text(int error_number) {
    char buffer[256];
    // The returned pointer is used because GNU strerror_r may leave `buffer` unfilled and return a
    // fixed string.
    const char* message = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace shellbridge
