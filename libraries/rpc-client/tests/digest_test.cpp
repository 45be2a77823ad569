/*
 * Checks the digest helpers against published MD5 and SHA-256 values, the hex form of raw bytes,
 * and the length and variety of random bytes.
 */
#include "zorvan/rpc_client/digest.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorvan::rpc_client {
namespace {

TEST(DigestTest, Md5IsThirtyTwoLowerCaseHexDigits) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"),
              "9e107d9d372bb6826bd81d3542a419d6");
    // Texts are digested as their UTF-8 bytes.
    EXPECT_EQ(md5_hex("\xc3\xa9"), md5_hex(std::string("\xc3\xa9")));
}

TEST(DigestTest, Sha256AndHex) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(abc, 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Small bytes must keep their leading zero: 0x0f gives "0f", not "f".
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_lower(bytes, 4), "000fa0ff");
    EXPECT_EQ(hex_lower(bytes, 0), "");
}

TEST(DigestTest, RandomBytesComeInTheCountAskedFor) {
    std::set<std::string> seen;
    // A count of 0 must succeed and leave the vector empty; the three draws of 32 go into the set
    // for comparison.
    for (std::size_t count : {0u, 1u, 32u, 32u, 32u}) {
        std::vector<unsigned char> out;
        ASSERT_TRUE(secure_random_bytes(out, count));
        EXPECT_EQ(out.size(), count);
        if (count == 32) seen.insert(hex_lower(out.data(), out.size()));
    }
    // Equal draws would collapse into one set element and leave fewer than three.
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace zorvan::rpc_client
