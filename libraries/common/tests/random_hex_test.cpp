/*
 * Checks the random bytes, UUID text, hex and SHA-256 helpers. Random output is tested by its form
 * and by collecting results in a set, whose size drops if a value repeats; the other helpers are
 * compared with fixed expected text.
 */
#include <gtest/gtest.h>

#include <set>

#include "zorvan/common/hex.hpp"
#include "zorvan/common/random.hpp"

namespace zorvan {
namespace {

TEST(Random, FillsTheWholeBufferWithFreshBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        std::array<std::uint8_t, 32> bytes{};
        ASSERT_TRUE(fill_random(bytes));
        seen.insert(to_hex(bytes));
    }
    // A buffer left at zero, or filled alike twice, would shrink the set; a chance repeat of 32
    // random bytes is negligible.
    EXPECT_EQ(seen.size(), 3u);
    std::array<std::uint8_t, 0> none{};
    EXPECT_TRUE(fill_random(none));
}

TEST(Random, UuidV4HasVersionVariantAndForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string text = uuid_v4_text();
        ASSERT_EQ(text.size(), 36u);
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(text[k], '-') << text;
            } else {
                EXPECT_NE(std::string_view("0123456789abcdef").find(text[k]),
                          std::string_view::npos)
                    << text;
            }
        }
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the top two bits are 10, which leaves only 8, 9, a or b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
    UuidBytes fixed{};
    // Multiplying by 17 doubles the hex digit: 1 gives 0x11 and 15 gives 255, still one byte. The
    // third group then starts with 6, which shows that uuid_text formats the bytes without forcing
    // a version.
    for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(uuid_text(fixed), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Hex, Table) {
    // The explicit length 4 matters: without it the string would end at the leading zero byte and
    // be empty.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {std::string("\x00\x0f\xa0\xff", 4), "000fa0ff"},
        {"abc", "616263"},
    };
    for (const auto& [bytes, hex] : cases) EXPECT_EQ(to_hex(bytes), hex);
}

TEST(Sha256, KnownDigests) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000, 'a'),
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(sha256_hex(text), digest);
    // An array, not a literal, so that no terminating zero is hashed.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(abc)), cases[1].second);
}

}  // namespace
}  // namespace zorvan
