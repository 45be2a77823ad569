#include "document_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace scribepad {
namespace {

// é is one UTF-16 unit in two bytes, € one unit in three, 📄 two units in four.
constexpr const char* kMixed =
    "a\xC3\xA9"
    "b\xE2\x82\xAC\n\xF0\x9F\x93\x84"
    "c";

void expect_counted_afresh(const DocumentText& document) {
    const TextCounts fresh = count_text(document.text());
    EXPECT_EQ(document.counts().code_points, fresh.code_points) << document.text();
    EXPECT_EQ(document.counts().lines, fresh.lines) << document.text();
}

TEST(DocumentText, AssignCountsTheWholeText) {
    DocumentText document;
    EXPECT_EQ(document.counts().code_points, 0);
    EXPECT_EQ(document.counts().lines, 1);
    document.assign(kMixed);
    EXPECT_EQ(document.text(), kMixed);
    EXPECT_EQ(document.counts().code_points, 7);
    EXPECT_EQ(document.counts().lines, 2);
    EXPECT_EQ(document.utf16_size(), 8u);
}

TEST(DocumentText, ReplacesByUtf16PositionsAndKeepsTheCounts) {
    struct Case {
        std::size_t position;
        std::size_t removed;
        std::string inserted;
        std::string expected;
    };
    const Case cases[] = {
        {0, 0, "x", std::string("x") + kMixed},
        {8, 0, "!", std::string(kMixed) + "!"},
        {2, 1, "",
         "a\xC3\xA9\xE2\x82\xAC\n\xF0\x9F\x93\x84"
         "c"},  // b
        {1, 1, "e",
         "aeb\xE2\x82\xAC\n\xF0\x9F\x93\x84"
         "c"},  // é -> e
        {4, 1, "\n\n",
         "a\xC3\xA9"
         "b\xE2\x82\xAC\n\n\xF0\x9F\x93\x84"
         "c"},  // one line feed -> two
        {5, 2, "",
         "a\xC3\xA9"
         "b\xE2\x82\xAC\nc"},  // the whole pair
        {3, 5, "\xE2\x80\xA8",
         "a\xC3\xA9"
         "b\xE2\x80\xA8"},  // to the end
        {0, 8, "", ""},
    };
    for (const Case& c : cases) {
        DocumentText document;
        document.assign(kMixed);
        ASSERT_TRUE(document.replace(c.position, c.removed, c.inserted)) << c.position;
        EXPECT_EQ(document.text(), c.expected) << c.position;
        expect_counted_afresh(document);
    }
}

TEST(DocumentText, RefusesRangesOutsideTheTextOrInsideAPair) {
    DocumentText document;
    document.assign(kMixed);
    EXPECT_FALSE(document.replace(9, 0, "x"));
    EXPECT_FALSE(document.replace(7, 2, ""));
    EXPECT_FALSE(document.replace(6, 0, "x"));  // between the halves of 📄
    EXPECT_FALSE(document.replace(5, 1, ""));
    EXPECT_FALSE(document.replace(6, 1, ""));
    EXPECT_EQ(document.text(), kMixed);
    expect_counted_afresh(document);
}

// Typing goes on from the last edit; a jump to the far end or back to the start must
// find its place as well.
TEST(DocumentText, FollowsTypingAndJumpsAcrossTheText) {
    DocumentText document;
    std::string expected;
    for (int i = 0; i < 48; ++i) {
        const std::string piece = i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xF0\x9F\x93\x84" : "\n";
        ASSERT_TRUE(document.replace(document.utf16_size(), 0, piece));
        expected += piece;
    }
    ASSERT_TRUE(document.replace(0, 1, "A"));  // the first é
    expected = std::string("A").append(expected, 2);
    ASSERT_TRUE(document.replace(document.utf16_size() - 1, 1, ""));  // the last line feed
    expected.pop_back();
    ASSERT_TRUE(document.replace(1, 2, "B"));  // the first 📄
    expected = std::string("AB").append(expected, 5);
    EXPECT_EQ(document.text(), expected);
    expect_counted_afresh(document);
    EXPECT_EQ(document.utf16_size(), 62u);  // 16 of each piece, one line feed less, B for 📄
}

}  // namespace
}  // namespace scribepad
