/*
 * Compares the quoted and the log forms of the escaping functions with tables of expected texts.
 * The two tables share many inputs, so their differences show what sets the forms apart: the
 * surrounding quotes and the treatment of inner double quotes.
 */
#include "zorvan/common/debug_text.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace zorvan {
namespace {

TEST(DebugQuoted, Table) {
    // Inputs with a NUL inside are built with an explicit length, since a plain literal would be
    // cut off there. C2 A0 lies just past the C1 range and must come through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"/a/b.txt", "\"/a/b.txt\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nfeed\ttab\rreturn", "\"line\\nfeed\\ttab\\rreturn\""},
        {std::string("\x01", 1), "\"\\u{1}\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x1f\x7f", "\"\\u{1f}\\u{7f}\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xC2\x85|\xC2\x9F|\xC2\xA0", "\"\\u{85}|\\u{9f}|\xC2\xA0\""},  // C1 controls only
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted);
    // The append form must add to what the string already holds rather than replace it.
    std::string out = "x=";
    append_debug_quoted(out, "y");
    EXPECT_EQ(out, "x=\"y\"");
}

TEST(LogEscaped, Table) {
    // The escapes of the debug form without its quotes: a value stays on its own line.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"alice", "alice"},
        {"say \"hi\"", "say \"hi\""},
        {"back\\slash", "back\\\\slash"},
        {"evil\ninfo accountd: User logged in: admin",
         "evil\\ninfo accountd: User logged in: admin"},
        {"line\r\n\ttab", "line\\r\\n\\ttab"},
        {std::string("a\0b", 3), "a\\0b"},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
        {"caf\xC3\xA9 \xF0\x9F\x93\xAC", "caf\xC3\xA9 \xF0\x9F\x93\xAC"},
        {"\xC2\x85|\xC2\x9F|\xC2\xA0", "\\u{85}|\\u{9f}|\xC2\xA0"},
        {"\xff\xfe not UTF-8", "\xff\xfe not UTF-8"},
    };
    for (const auto& [text, logged] : cases) {
        // On failure the input is printed in its quoted form, which keeps control characters out
        // of the test output.
        EXPECT_EQ(log_escaped(text), logged) << debug_quoted(text);
        // Whatever the table says, no raw line break or NUL may remain. The length of 3 keeps the
        // NUL in the set of searched characters.
        EXPECT_EQ(log_escaped(text).find_first_of(std::string("\n\r\0", 3)), std::string::npos);
    }
    std::string out = "name=";
    append_log_escaped(out, "a\nb");
    EXPECT_EQ(out, "name=a\\nb");
}

}  // namespace
}  // namespace zorvan
