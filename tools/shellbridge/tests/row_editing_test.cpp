/*
 * Checks edits on rows of text in memory: a string is parsed into TextRows, changed in place by
 * row number counted from 0, and joined again for comparison with the expected text. Insert,
 * update and delete share one table type and have a parameterized suite each; separate tests cover
 * substring edits, splitting, replacing and the printed row list. Each edit returns a result that
 * tests as true on success. When a row is out of range the result holds a message instead, and the
 * text must be as it was before.
 */
#include "row_editing.hpp"

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

namespace shellbridge {
namespace {

using Rows = std::vector<std::size_t>;

// A line feed ends a row and takes one carriage return before it along. A final line feed closes
// the last row and opens no new one, so "a\n\n" has two rows, "a" and "".
TEST(shellbridgeSplitRows, SeparatorsAndFinalLineFeed) {
    struct Case {
        std::string text;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\nb\nc\n", {"a", "b", "c"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb\n", {"a\rb"}},  // a lone carriage return is text
        {"a\r", {"a\r"}},
        {"a\n\n", {"a", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (auto row : split_rows(c.text)) got.emplace_back(row);
        EXPECT_EQ(got, c.rows) << ::testing::PrintToString(c.text);
    }
}

// Text with one kind of separator must come back byte for byte, including whether it ended in a
// line feed. In the first mixed example two CR LF outvote one LF, so the last separator changes
// too.
TEST(shellbridgeTextRows, JoinKeepsLineEndStyleAndFinalLineFeed) {
    for (const std::string text :
         {"", "a", "a\n", "a\nb", "a\r\nb\r\n", "a\r\nb", "x\n\n", "\n", "a\r"}) {
        EXPECT_EQ(TextRows::parse(text).join(), text) << ::testing::PrintToString(text);
    }
    // Mixed files take the style most of their separators have.
    EXPECT_EQ(TextRows::parse("a\r\nb\r\nc\n").join(), "a\r\nb\r\nc\r\n");
    EXPECT_EQ(TextRows::parse("a\nb\nc\r\n").join(), "a\nb\nc\n");
}

// The numbers in rows refer to the text as it was before the edit.
struct EditCase {
    std::string label;
    std::string before;
    Rows rows;
    std::string after;
};

// GoogleTest test names must not contain spaces, so "front and before c" becomes
// "front_and_before_c". Labels in one table must stay distinct after this change. The cast is
// needed because isalnum is undefined for negative values.
std::string case_name(const ::testing::TestParamInfo<EditCase>& param) {
    std::string name;
    for (char c : param.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class shellbridgeInsertRows : public ::testing::TestWithParam<EditCase> {};

// With {0, 2} on a, b, c the second X lands before c, although the first insertion has already
// moved c down by one.
TEST_P(shellbridgeInsertRows, InsertsBeforeTheNamedRowsOfTheOriginalNumbering) {
    const EditCase& c = GetParam();
    TextRows text = TextRows::parse(c.before);
    ASSERT_TRUE(insert_rows(text, c.rows, "X"));
    EXPECT_EQ(text.join(), c.after);
}

// A row number equal to the row count is allowed and appends; {3, 3} on three rows appends twice.
// Whether the text ends in a line feed does not change.
INSTANTIATE_TEST_SUITE_P(
    shellbridge, shellbridgeInsertRows,
    ::testing::Values(
        EditCase{"front and before c", "a\nb\nc\n", {0, 2}, "X\na\nb\nX\nc\n"},
        EditCase{"order of the list does not matter", "a\nb\nc\n", {2, 0}, "X\na\nb\nX\nc\n"},
        EditCase{"at the end appends", "a\nb\nc", {3}, "a\nb\nc\nX"},
        EditCase{"twice at the end", "a\nb\nc", {3, 3}, "a\nb\nc\nX\nX"},
        EditCase{"twice at one row", "a\nb", {1, 1}, "a\nX\nX\nb"},
        EditCase{"into nothing", "", {0}, "X"},
        EditCase{"windows line ends", "a\r\nb\r\n", {1}, "a\r\nX\r\nb\r\n"},
        EditCase{"empty list", "a\nb\n", {}, "a\nb\n"}),
    case_name);

// The content is not split: it counts as one of three rows. join adds its separator after the
// content's own final line feed, which shows as an empty line before b.
TEST(shellbridgeInsertRows, ContentWithLineFeedsIsOneRowThatShowsAsSeveral) {
    TextRows text = TextRows::parse("a\nb");
    ASSERT_TRUE(insert_rows(text, {1}, "x\ny\n"));
    EXPECT_EQ(text.rows.size(), 3u);
    EXPECT_EQ(text.join(), "a\nx\ny\n\nb");
}

class shellbridgeUpdateRows : public ::testing::TestWithParam<EditCase> {};

TEST_P(shellbridgeUpdateRows, ReplacesWholeRows) {
    const EditCase& c = GetParam();
    TextRows text = TextRows::parse(c.before);
    ASSERT_TRUE(update_rows(text, c.rows, "X", std::nullopt));
    EXPECT_EQ(text.join(), c.after);
}

INSTANTIATE_TEST_SUITE_P(shellbridge, shellbridgeUpdateRows,
                         ::testing::Values(EditCase{"one row", "a\nb\nc\n", {1}, "a\nX\nc\n"},
                                           EditCase{"several", "a\nb\nc", {2, 0}, "X\nb\nX"},
                                           EditCase{"crlf", "a\r\nb\r\n", {0}, "X\r\nb\r\n"}),
                         case_name);

// Row 1 also holds "foo" but is not named, so it stays.
TEST(shellbridgeUpdateRows, SubstringReplacesEveryOccurrenceInTheNamedRowsOnly) {
    TextRows text = TextRows::parse("foo foo\nfoo\n");
    ASSERT_TRUE(update_rows(text, {0}, "bar", std::string("foo")));
    EXPECT_EQ(text.join(), "bar bar\nfoo\n");

    // Listed twice, applied twice.
    TextRows twice = TextRows::parse("a");
    // The first pass turns "a" into "aa", and the second replaces both letters, giving four.
    ASSERT_TRUE(update_rows(twice, {0, 0}, "aa", std::string("a")));
    EXPECT_EQ(twice.join(), "aaaa");
}

// In "aaa" the match at the front is used up, leaving one "a". An empty pattern matches at every
// character boundary, so "ab" gets three dashes, while the two bytes of the UTF-8 character are
// not parted.
TEST(shellbridgeReplaceAll, Table) {
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");  // left to right, no overlap
    EXPECT_EQ(replace_all("abc", "x", "y"), "abc");
    EXPECT_EQ(replace_all("ab", "", "-"), "-a-b-");
    EXPECT_EQ(replace_all("\xC3\xA9", "", "-"), "-\xC3\xA9-");  // by character, not byte
    EXPECT_EQ(replace_all("", "", "-"), "-");
    EXPECT_EQ(replace_all("Abc", "a", "x"), "Abc");  // case-sensitive
}

class shellbridgeDeleteRows : public ::testing::TestWithParam<EditCase> {};

TEST_P(shellbridgeDeleteRows, RemovesTheNamedRows) {
    const EditCase& c = GetParam();
    TextRows text = TextRows::parse(c.before);
    ASSERT_TRUE(delete_rows(text, c.rows, std::nullopt));
    EXPECT_EQ(text.join(), c.after);
}

// Deleting all rows gives an empty string, with no line feed left over from the original ending.
INSTANTIATE_TEST_SUITE_P(
    shellbridge, shellbridgeDeleteRows,
    ::testing::Values(EditCase{"first two", "a\nb\nc\n", {0, 1}, "c\n"},
                      // A row named twice is removed once; its neighbour stays.
                      EditCase{"repeated", "a\nb\nc\nd\n", {1, 1}, "a\nc\nd\n"},
                      EditCase{"all", "a\nb\n", {1, 0}, ""},
                      EditCase{"crlf", "a\r\nb\r\nc\r\n", {1}, "a\r\nc\r\n"}),
    case_name);

// Rows 1 and 2 become empty but still count as rows, so later row numbers do not shift. An empty
// substring deletes nothing here.
TEST(shellbridgeDeleteRows, SubstringLeavesTheRowInPlace) {
    TextRows text = TextRows::parse("abc\nb\nbb\n");
    ASSERT_TRUE(delete_rows(text, {1, 2}, std::string("b")));
    EXPECT_EQ(text.join(), "abc\n\n\n");
    TextRows unchanged = TextRows::parse("abc");
    ASSERT_TRUE(delete_rows(unchanged, {0}, std::string("")));
    EXPECT_EQ(unchanged.join(), "abc");
}

// Some lists mix good and bad rows: {0, 5} has a valid row 0, yet that row must stay unchanged
// too. The message names just the bad ones, so {1, 3, 7} on three rows reports [3, 7]. Row 3 is
// refused for update and delete, whereas insert accepts it as the end.
TEST(shellbridgeRowRange, RowsOutsideTheFileAreRefusedBeforeAnyChange) {
    struct Case {
        std::string label;
        std::function<zorvan::Result<void, RowRangeError>(TextRows&)> edit;
        std::string expected_list;
    };
    const std::vector<Case> cases = {
        {"update past end",
         [](TextRows& t) {
             return update_rows(t, {0, 5}, "X", std::nullopt);
         },
         "[5]"},
        {"update at count", [](TextRows& t) { return update_rows(t, {3}, "X", std::string("a")); },
         "[3]"},
        {"delete past end",
         [](TextRows& t) {
             return delete_rows(t, {1, 3, 7}, std::nullopt);
         },
         "[3, 7]"},
        {"delete substring", [](TextRows& t) { return delete_rows(t, {9}, std::string("a")); },
         "[9]"},
        {"insert past end",
         [](TextRows& t) {
             return insert_rows(t, {0, 10}, "X");
         },
         "[10]"},
    };
    for (const Case& c : cases) {
        TextRows text = TextRows::parse("a\nb\nc\n");
        auto result = c.edit(text);
        ASSERT_FALSE(result) << c.label;
        EXPECT_NE(result.error().message.find("out of range: " + c.expected_list),
                  std::string::npos)
            << c.label << ": " << result.error().message;
        EXPECT_NE(result.error().message.find("3 row(s)"), std::string::npos) << c.label;
        // The text is compared after the refusal, which shows that the range check covers the
        // whole list before the first change.
        EXPECT_EQ(text.join(), "a\nb\nc\n") << c.label;
    }
}

// Order and repeats are kept, so the list is neither sorted nor reduced.
TEST(shellbridgeFormatRowList, ShowsTheListAsGiven) {
    EXPECT_EQ(format_row_list({}), "[]");
    EXPECT_EQ(format_row_list({4}), "[4]");
    EXPECT_EQ(format_row_list({2, 0, 2}), "[2, 0, 2]");
}

}  // namespace
}  // namespace shellbridge
