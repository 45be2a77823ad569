/*
 * Checks UTF-8 validation, decoding of the first code point, and reading an environment variable
 * as UTF-8. Both tables pair well-formed text of one to four bytes per character with malformed
 * sequences, so validation and decoding are held to the same limits.
 */
#include "zorvan/common/utf8.hpp"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // The rejected forms have plausible bit patterns: C0 AF would carry 0x2F in two bytes where
    // one is enough, ED A0 80 would give U+D800, and F4 90 80 80 would give U+110000.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},          // été
        {"\xE2\x82\xAC", true},                // €
        {"\xF0\x9F\x98\x80", true},            // emoji
        {"\xC3", false},                       // truncated
        {"\xE2\x82", false},                   // truncated
        {"\xC0\xAF", false},                   // overlong "/"
        {"\xE0\x80\xAF", false},               // overlong
        {"\xED\xA0\x80", false},               // surrogate
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xFF", false},
        {"a\x80", false},                      // stray continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    }
}

TEST(Utf8, DecodesTheFirstCodePoint) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<char32_t, std::size_t>> decoded;
    };
    // The second number is the length in bytes of the first character alone, so U+3000 followed by
    // a space gives 3. Empty and malformed text both give nullopt.
    const Case cases[] = {
        {"", std::nullopt},
        {"ab", std::pair{U'a', 1}},
        {"\xC3\xA9t", std::pair{U'\u00E9', 2}},
        {"\xE2\x82\xAC", std::pair{U'\u20AC', 3}},
        {"\xF0\x9F\x98\x80", std::pair{U'\U0001F600', 4}},
        {"\xE3\x80\x80 ", std::pair{U'\u3000', 3}},
        {"\xC3", std::nullopt},
        {"\xC0\xAF", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},
        {"\xF4\x90\x80\x80", std::nullopt},
        {"\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = decode_utf8(c.text);
        // Stops on a mismatch, so that c.decoded holds a value whenever got does below.
        ASSERT_EQ(got.has_value(), c.decoded.has_value()) << testing::PrintToString(std::string(c.text));
        if (got) {
            EXPECT_EQ(got->value, c.decoded->first);
            EXPECT_EQ(got->length, c.decoded->second);
        }
    }
}

TEST(Utf8, EnvironmentValueMustBeUtf8) {
    setenv("ZORVAN_UTF8_TEST", "ok", 1);
    EXPECT_EQ(env_utf8("ZORVAN_UTF8_TEST"), "ok");
    // A variable that is set but malformed reads the same as one that is unset: nullopt.
    setenv("ZORVAN_UTF8_TEST", "bad\xFF", 1);
    EXPECT_EQ(env_utf8("ZORVAN_UTF8_TEST"), std::nullopt);
    unsetenv("ZORVAN_UTF8_TEST");
    EXPECT_EQ(env_utf8("ZORVAN_UTF8_TEST"), std::nullopt);
}

}  // namespace
}  // namespace zorvan
