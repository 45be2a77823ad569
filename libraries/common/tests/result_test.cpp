/*
 * Checks that a Result holds either a value or an error, also for move-only and void values.
 */
#include "zorvan/common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zorvan {
namespace {

Result<int, std::string> half(int v) {
    if (v % 2 != 0) return unexpected(std::string("odd"));
    return v / 2;
}

TEST(Result, CarriesValueOrError) {
    auto ok = half(4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 2);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "odd");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, MovesOnlyValues) {
    Result<std::unique_ptr<int>, std::string> r(std::make_unique<int>(7));
    // The value must be taken from an rvalue: a unique_ptr cannot be copied out of a Result that
    // keeps it.
    std::unique_ptr<int> taken = std::move(r).value();
    EXPECT_EQ(*taken, 7);
}

TEST(Result, VoidSpecialisation) {
    Result<void, std::string> ok;
    EXPECT_TRUE(ok);
    Result<void, std::string> bad = unexpected(std::string("no"));
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no");
}

}  // namespace
}  // namespace zorvan
