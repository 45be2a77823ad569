/*
 * Checks line-ending detection and conversion both ways over one table. The way back starts from
 * the table's LF text rather than from the converter's output, so each direction is judged on its
 * own.
 */
#include "line_endings.hpp"

#include <gtest/gtest.h>

namespace scribepad {
namespace {

TEST(LineEndings, Table) {
    struct Case {
        std::string text;
        bool crlf;
        std::string lf;
        // Differs from text for mixed or LF-only input: "mixed\r\nand\n" comes back with CR LF on
        // both lines.
        std::string back;
    };
    const Case cases[] = {
        {"", false, "", ""},
        {"one line", false, "one line", "one line"},
        {"a\nb\n", false, "a\nb\n", "a\r\nb\r\n"},
        {"a\r\nb\r\n", true, "a\nb\n", "a\r\nb\r\n"},
        {"mixed\r\nand\n", true, "mixed\nand\n", "mixed\r\nand\r\n"},
        {"lone\rcr", false, "lone\rcr", "lone\rcr"},
        {"\n", false, "\n", "\r\n"},
        {"\r\n\r\n", true, "\n\n", "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uses_crlf(c.text), c.crlf) << c.text;
        EXPECT_EQ(crlf_to_lf(c.text), c.lf) << c.text;
        EXPECT_EQ(lf_to_crlf(c.lf), c.back) << c.text;
        // Text that already has CR LF pairs is left as it is.
        EXPECT_EQ(lf_to_crlf(lf_to_crlf(c.lf)), c.back) << c.text;
    }
}

}  // namespace
}  // namespace scribepad
