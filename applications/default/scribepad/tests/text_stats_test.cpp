/*
 * Pins two text counters with tables of input and expected count: characters are UTF-8 code points
 * rather than bytes, and lines are line feeds plus one, so empty text is one line.
 */
#include "text_stats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace scribepad {
namespace {

TEST(CountCodePoints, Table) {
    // The euro literal is split before the 5 because a hex escape would otherwise swallow that
    // digit.
    const std::pair<std::string, int> cases[] = {
        {"", 0},
        {"a", 1},
        {"hello", 5},
        {"\xC3\xA9", 1},  // é: two bytes, one character
        {"Please enter some text first.", 29},
        {"\xE2\x82\xAC"
         "5",
         2},                      // €5
        {"\xF0\x9F\x93\x84", 1},  // 📄, four bytes
        {"a\nb", 3},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(count_code_points(text), expected) << text;
    }
}

TEST(CountLines, Table) {
    const std::pair<std::string, int> cases[] = {
        {"", 1}, {"one line", 1}, {"a\n", 2}, {"a\nb", 2}, {"\n\n\n", 4}, {"a\r\nb", 2},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(count_lines(text), expected) << text;
    }
}

}  // namespace
}  // namespace scribepad
