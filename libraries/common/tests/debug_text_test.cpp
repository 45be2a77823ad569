#include "zorvan/common/debug_text.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace zorvan {
namespace {

TEST(DebugQuoted, Table) {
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
    std::string out = "x=";
    append_debug_quoted(out, "y");
    EXPECT_EQ(out, "x=\"y\"");
}

}  // namespace
}  // namespace zorvan
