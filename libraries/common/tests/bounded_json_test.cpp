/*
 * Checks that parse_json_bounded accepts JSON up to its nesting limit, refuses deeper text, and
 * tells that refusal apart from a syntax error. A table covers the default limit of 128 from both
 * sides, and a second test passes a limit of its own.
 */
#include "zorvan/common/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvan {
namespace {

// Wraps the number 1 in depth pairs, so nested(2, "[", "]") is "[[1]]". The number itself adds no
// level, which is why 128 pairs still pass.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(ParseJsonBounded, DepthLimitAndSyntaxErrors) {
    struct Case {
        std::string label;
        std::string text;
        bool ok;
        // Not looked at for rows where ok is true.
        JsonParseFailure::Kind kind;
        std::string description;  // the start of it, for syntax errors
    };
    const std::string too_deep = "nesting exceeds the limit of 128 levels";
    const std::vector<Case> cases = {
        {"plain", R"( {"a":[1,{"b":null}]} )", true, {}, ""},
        {"arrays at the limit", nested(128, "[", "]"), true, {}, ""},
        {"objects at the limit", nested(128, "{\"k\":", "}"), true, {}, ""},
        {"arrays past the limit", nested(129, "[", "]"), false, JsonParseFailure::Kind::TooDeep,
         too_deep},
        {"objects past the limit", nested(129, "{\"k\":", "}"), false,
         JsonParseFailure::Kind::TooDeep, too_deep},
        // Refused at the 129th level, long before the unfinished end is reached.
        {"a hundred thousand open arrays", std::string(100000, '['), false,
         JsonParseFailure::Kind::TooDeep, too_deep},
        {"not json", "nope", false, JsonParseFailure::Kind::Syntax,
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error"},
        {"trailing text", "{} x", false, JsonParseFailure::Kind::Syntax,
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error"},
        {"empty", "", false, JsonParseFailure::Kind::Syntax,
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_json_bounded(c.text);
        // A mismatch ends the test here, because the lines below read either the value or the
        // error and need to know which is present.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.label;
        if (c.ok) {
            // Accepted text must give the same value as the library's own parser, so the limit
            // does not alter results.
            EXPECT_EQ(*parsed, nlohmann::json::parse(c.text)) << c.label;
            continue;
        }
        EXPECT_EQ(parsed.error().kind, c.kind) << c.label;
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // end of a syntax message comes from the JSON library and is left unchecked.
        EXPECT_EQ(parsed.error().description.rfind(c.description, 0), 0u)
            << c.label << ": " << parsed.error().description;
    }
}

TEST(ParseJsonBounded, LimitIsTheCallersChoice) {
    // Two levels with a limit of 2 are still accepted; the limit is inclusive. The message further
    // down must name the caller's limit, not the default.
    EXPECT_TRUE(parse_json_bounded("[[1]]", 2));
    auto refused = parse_json_bounded("[[[1]]]", 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, "nesting exceeds the limit of 2 levels");
}

}  // namespace
}  // namespace zorvan
