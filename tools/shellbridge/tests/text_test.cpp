#include "text.hpp"

#include <cerrno>

#include <gtest/gtest.h>

// A namespace of its own: the test files compiled together each have helpers of these names.
namespace shellbridge::text_test {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct LossyCase {
    std::string input;
    std::string expected;
};

std::string case_name(const ::testing::TestParamInfo<LossyCase>& param) {
    return "case" + std::to_string(param.index);
}

class shellbridgeUtf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(shellbridgeUtf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    const LossyCase& c = GetParam();
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    shellbridge, shellbridgeUtf8Lossy,
    ::testing::Values(LossyCase{"plain ascii", "plain ascii"},
                      LossyCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      LossyCase{"a\xFF"
                                "b",
                                "a" + kReplacement + "b"},
                      // A truncated three-byte sequence is one maximal subpart.
                      LossyCase{"\xE2\x82"
                                "x",
                                kReplacement + "x"},
                      // Overlong and surrogate leads stop at their first byte.
                      LossyCase{"\xC0\xAF", kReplacement + kReplacement},
                      LossyCase{"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
                      LossyCase{"\xF0\x9F\x98", kReplacement},
                      LossyCase{"\xF4\x90\x80\x80",
                                kReplacement + kReplacement + kReplacement + kReplacement},
                      LossyCase{"\x80\x80", kReplacement + kReplacement},
                      LossyCase{std::string("nul\0inside", 10), std::string("nul\0inside", 10)}),
    case_name);

TEST(shellbridgeTrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_white_space(" \t\n/usr/bin:/bin\n"), "/usr/bin:/bin");
    EXPECT_EQ(trim_white_space("a b\tc"), "a b\tc");
    // NO-BREAK SPACE and IDEOGRAPHIC SPACE are white space too.
    EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");
    EXPECT_EQ(trim_white_space(" \n\t "), "");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(shellbridgeToLowerUnicode, LowerCasesBeyondAscii) {
    EXPECT_EQ(to_lower_unicode("RM -RF /"), "rm -rf /");
    EXPECT_EQ(to_lower_unicode("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    // Full mapping: U+0130 becomes "i" and a combining dot.
    EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");
}

TEST(shellbridgeOsErrorText, ShowsMessageAndNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace shellbridge::text_test
