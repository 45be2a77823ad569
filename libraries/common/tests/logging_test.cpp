/*
 * Checks how directive text becomes a level for each logger. The table tests the parser and the
 * lookup alone; the Logging tests then send such text through init and init_fixed and read the
 * level back from loggers. Those tests change state shared by the whole process, the SPDLOG_LEVEL
 * variable and the active filter, so each one unsets the variable and sets an "error" filter
 * before it ends.
 */
#include "zorvan/common/logging.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace zorvan::log {
namespace {

using spdlog::level::level_enum;

struct LevelCase {
    const char* directives;
    const char* target;
    level_enum expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LevelCase; without it a failing case is shown as raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.directives << " / " << c.target; }

class LevelForTest : public ::testing::TestWithParam<LevelCase> {};

// A directive covers its own name and whatever follows it after "::", so "accountd" covers
// "accountd::server" but not "accountd_extra". Among several matches the longest wins in either
// order of writing, and a target with no match is off unless a bare level is given.
TEST_P(LevelForTest, PicksLongestPrefixOnModuleBoundary) {
    const auto& c = GetParam();
    auto parsed = parse_directives(c.directives);
    ASSERT_TRUE(parsed.has_value()) << c.directives;
    EXPECT_EQ(level_for(*parsed, c.target), c.expected) << c.directives << " / " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, LevelForTest,
    ::testing::Values(
        LevelCase{"info", "zorvan_app_framework::ipc", level_enum::info},
        LevelCase{"accountd=info", "accountd", level_enum::info},
        LevelCase{"accountd=info", "accountd::server", level_enum::info},
        LevelCase{"accountd=info", "accountd_extra", level_enum::off},
        LevelCase{"accountd=info", "other", level_enum::off},
        LevelCase{"warn,zorvan_app_framework=debug", "zorvan_app_framework::gpu_surface",
                  level_enum::debug},
        LevelCase{"zorvan_app_framework=debug,zorvan_app_framework::ipc=error",
                  "zorvan_app_framework::ipc", level_enum::err},
        LevelCase{"zorvan_app_framework::ipc=error,zorvan_app_framework=debug",
                  "zorvan_app_framework::ipc", level_enum::err},
        LevelCase{"zorvan_app_framework::ipc=error,zorvan_app_framework=debug",
                  "zorvan_app_framework::runtime", level_enum::debug},
        LevelCase{"error, jumpboard = TRACE", "jumpboard", level_enum::trace},
        LevelCase{"jumpboard", "jumpboard::main", level_enum::trace},
        LevelCase{"warning", "x", level_enum::warn},
        LevelCase{"off", "x", level_enum::off}));

TEST(ParseDirectives, RejectsMalformedText) {
    // One bad directive rejects the whole text: "a=info,b=" fails although its first half is
    // valid.
    for (const char* bad : {"", ",", "no!such", "a=loud", "=info", "a b=info", "a=info,b="}) {
        EXPECT_FALSE(parse_directives(bad).has_value()) << "'" << bad << "'";
    }
}

TEST(Logging, InvalidEnvironmentFallsBackToDefault) {
    setenv("SPDLOG_LEVEL", "nonsense=loud", 1);
    init("zorvan_test=warn");
    EXPECT_EQ(get("zorvan_test::x")->level(), level_enum::warn);
    EXPECT_EQ(get("elsewhere")->level(), level_enum::off);
    setenv("SPDLOG_LEVEL", "zorvan_test=debug", 1);
    // The variable parses this time, so its debug wins over the warn passed here.
    init("zorvan_test=warn");
    // Existing loggers pick up the new filter.
    EXPECT_EQ(get("zorvan_test::x")->level(), level_enum::debug);
    unsetenv("SPDLOG_LEVEL");
    init("error");
    EXPECT_EQ(get("zorvan_test::x")->level(), level_enum::err);
}

TEST(Logging, FixedFilterIgnoresTheEnvironment) {
    // Were this value used, "zorvan_fixed" would be at trace and "zorvan_other" at debug, not the
    // info and off expected below.
    setenv("SPDLOG_LEVEL", "zorvan_fixed=trace,debug", 1);
    init_fixed("zorvan_fixed=info,zorvan_fixed::gpu=warn");
    EXPECT_EQ(get("zorvan_fixed")->level(), level_enum::info);
    EXPECT_EQ(get("zorvan_fixed::conversation")->level(), level_enum::info);
    EXPECT_EQ(get("zorvan_fixed::gpu::core")->level(), level_enum::warn);
    EXPECT_EQ(get("zorvan_other")->level(), level_enum::off);
    // Text that does not parse replaces the earlier filter too: the level becomes err, it does not
    // stay at info.
    init_fixed("not a=directive");
    EXPECT_EQ(get("zorvan_fixed")->level(), level_enum::err);
    unsetenv("SPDLOG_LEVEL");
    init("error");
}

}  // namespace
}  // namespace zorvan::log
