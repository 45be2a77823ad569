// The strict records of the identity tools, the front matter rule, the text of a tool
// result and the role path check, as tables of texts.

#include <gtest/gtest.h>

#include <string>

#include "main/mcp_worker.hpp"
#include "mcp/identity_records.hpp"
#include "mcp/mcp_client.hpp"

namespace teamhall::mcp {
namespace {

using nlohmann::json;

// The decode tables share this pair, which records only whether a text is accepted. What an
// accepted text decodes to is checked by separate expectations on whole records.
struct Case {
    const char* text;
    bool decodes;
};

// A record may come as an object with named keys or as an array of values by position. Unknown
// keys are let through, but a repeated key, a wrong type, a missing list or anything except white
// space after the value rejects the whole text. The array form must hold every value here,
// optional ones included: four for a directive and seven for a role, with null standing for an
// absent one.
TEST(IdentityRecordsTest, DirectiveTreeTextsDecodeOnlyInTheirStrictForm) {
    const Case cases[] = {
        {R"([{"id":"d","name":"D","roles":[]}])", true},
        {R"([{"id":"d","name":"D"}])", false},                               // roles required
        {R"([{"id":"d","name":"D","description":null,"roles":[]}])", true},  // null: absent
        {R"([{"id":"d","name":"D","description":5,"roles":[]}])", false},
        {R"([{"id":"d","name":null,"roles":[]}])", false},
        {R"([{"ID":"d","name":"D","roles":[]}])", false},  // keys are exact
        {R"([{"id":"d","name":"D","roles":[],"extra":{"any":[1]}}])", true},
        {R"([{"id":"d","id":"e","name":"D","roles":[]}])", false},  // a key twice
        {R"([{"id":"d","name":"D","roles":[{"id":"r","name":"R","directive":"d","autonomy":null,"tools":[],"files":[]}]}])",
         true},
        {R"([{"id":"d","name":"D","roles":[{"id":"r","name":"R","directive":"d","tools":[],"files":[],"tools":[]}]}])",
         false},  // a key twice inside a nested record
        {R"([{"id":"d","name":"D","roles":[{"id":"r","name":"R","directive":"d","tools":[]}]}])",
         false},  // files required
        {R"([{"id":"d","name":"D","roles":[{"id":"r","name":"R","directive":"d","tools":[1],"files":[]}]}])",
         false},
        {R"([["d","D",null,[]]])", true},                                // array form, all 4 values
        {R"([["d","D",[]]])", false},                                    // 3 of 4
        {R"([["d","D",null,[["r","R","d",null,"low",[],[]]]]])", true},  // nested array form
        {R"([["d","D",null,[["r","R","d",null,"low",[]]]]])", false},    // 6 of 7
        {R"([["d","D",null,[],"more"]])", false},
        {"[]", true},
        {" \t\r\n[] \n ", true},
        {"[] []", false},
        {"[]x", false},
        {R"({"id":"d","name":"D","roles":[]})", false},  // an object, not a list
        {"", false},
    };
    // EXPECT rather than ASSERT lets the remaining texts run after a mismatch, and the text itself
    // names the failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_directive_trees(c.text).has_value(), c.decodes) << c.text;
    }
}

// Directives, roles and tool names must come out in the order of the text, not sorted: b stands
// before a, r2 before r1 and t2 before t1.
TEST(IdentityRecordsTest, DecodedTreeKeepsOrderAndAbsentOptionals) {
    auto trees = decode_directive_trees(
        R"([{"id":"b","name":"B","roles":[{"id":"r2","name":"R2","directive":"x","autonomy":null,"tools":["t2","t1"],"files":["f"]},{"id":"r1","name":"R1","directive":"b","description":"d","autonomy":"high","tools":[],"files":[]}]},{"id":"a","name":"A","description":"about","roles":[]}])");
    ASSERT_TRUE(trees);
    ASSERT_EQ(trees->size(), 2u);
    EXPECT_EQ((*trees)[0].id, "b");
    EXPECT_FALSE((*trees)[0].description);
    ASSERT_EQ((*trees)[0].roles.size(), 2u);
    // The role sits under directive b but names x, and x is what the record keeps, so the parent's
    // id does not override it. The null autonomy and the missing description both end as nullopt.
    EXPECT_EQ((*trees)[0].roles[0],
              (RoleEntry{"r2", "R2", "x", std::nullopt, std::nullopt, {"t2", "t1"}, {"f"}}));
    EXPECT_EQ((*trees)[0].roles[1], (RoleEntry{"r1", "R1", "b", "d", "high", {}, {}}));
    EXPECT_EQ((*trees)[1].description, "about");
}

// Detail records differ from tree records in two ways. An absent optional field becomes an empty
// string or list instead of nullopt, and an explicit null is an error where the tree reads it as
// absent.
TEST(IdentityRecordsTest, DetailRecordsTakeDefaultsButNeverNull) {
    EXPECT_EQ(decode_directive_detail(R"({"id":"d","name":"D"})"),
              (DirectiveDetail{"d", "D", "", ""}));
    // The array form may stop early here, unlike in the tree: three of the four values are given
    // and the body takes its default.
    EXPECT_EQ(decode_directive_detail(R"(["d","D","about"])"),
              (DirectiveDetail{"d", "D", "about", ""}));
    EXPECT_EQ(decode_role_detail(R"({"id":"r","name":"R","directive":"d"})"),
              (RoleDetail{"r", "R", "d", "", "", {}, ""}));
    EXPECT_EQ(decode_role_detail(R"(["r","R","d","x","low",["t"],"b"])"),
              (RoleDetail{"r", "R", "d", "x", "low", {"t"}, "b"}));
    // The array rows mark both bounds: one value leaves out the required name, and five values are
    // more than the four fields. A space after the record is accepted, while a second record is
    // not.
    const Case detail_cases[] = {
        {R"({"id":"d","name":"D","body":null})", false},
        {R"({"id":"d","name":"D","description":null})", false},
        {R"({"id":"d"})", false},
        {R"(["d"])", false},
        {R"(["d","D","x","y","z"])", false},
        {R"({"id":"d","name":"D","body":"b"} )", true},
        {R"({"id":"d","name":"D"} {"id":"e"})", false},
        {R"([{"id":"d","name":"D"}])", false},
        {R"("d")", false},
    };
    for (const auto& c : detail_cases) {
        EXPECT_EQ(decode_directive_detail(c.text).has_value(), c.decodes) << c.text;
    }
    // Directive is required as well as id and name, so two array values fail and three pass. The
    // last row has the right count of seven, yet fails because its sixth value, the tools, is a
    // string instead of a list.
    const Case role_cases[] = {
        {R"({"id":"r","name":"R"})", false},
        {R"({"id":"r","name":"R","directive":"d","tools":null})", false},
        {R"({"id":"r","name":"R","directive":"d","tools":["a",2]})", false},
        {R"({"id":"r","name":"R","directive":"d","autonomy":null})", false},
        {R"(["r","R"])", false},
        {R"(["r","R","d"])", true},
        {R"(["r","R","d","","","",""])", false},
    };
    for (const auto& c : role_cases) {
        EXPECT_EQ(decode_role_detail(c.text).has_value(), c.decodes) << c.text;
    }
}

TEST(IdentityRecordsTest, AvailableToolsSkipUnknownKeys) {
    // The two element forms may be mixed within one list. The first element also carries a key the
    // record does not know, and its missing description becomes an empty string.
    auto tools = decode_available_tools(
        R"([{"name":"web_search","id":"tool-1","x":[1,2]},["shell","tool-2","Runs"]])");
    ASSERT_TRUE(tools);
    EXPECT_EQ(*tools, (std::vector<AvailableToolEntry>{{"web_search", "tool-1", ""},
                                                       {"shell", "tool-2", "Runs"}}));
    const Case cases[] = {
        {"[]", true},
        {R"([{"name":"a"}])", false},
        {R"([{"name":"a","id":"b","description":null}])", false},
        {R"([{"name":"a","id":"b"},1])", false},  // one bad element rejects the list
        {R"({"name":"a","id":"b"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_available_tools(c.text).has_value(), c.decodes) << c.text;
    }
}

// The code must be a JSON integer that fits 32 signed bits. The limits 2147483647 and -2147483648
// pass and one step beyond either fails, as does 1.0 in spite of its whole value. Unknown keys
// such as data are ignored, but the array form takes exactly two values.
TEST(IdentityRecordsTest, McpErrorNeedsAThirtyTwoBitCodeAndAMessage) {
    struct ErrorCase {
        const char* text;
        std::optional<McpError> decoded;
    };
    const ErrorCase cases[] = {
        {R"({"code":-32602,"message":"bad","data":1})", McpError{-32602, "bad"}},
        {R"({"code":2147483647,"message":"max"})", McpError{2147483647, "max"}},
        {R"({"code":-2147483648,"message":"min"})", McpError{-2147483648, "min"}},
        {R"({"code":2147483648,"message":"over"})", std::nullopt},
        {R"({"code":-2147483649,"message":"under"})", std::nullopt},
        {R"({"code":1.0,"message":"fraction"})", std::nullopt},
        {R"({"message":"no code"})", std::nullopt},
        {R"({"code":1})", std::nullopt},
        {R"({"code":1,"message":null})", std::nullopt},
        {R"({"code":"1","message":"text code"})", std::nullopt},
        {R"([7,"pair"])", McpError{7, "pair"}},
        {R"([7])", std::nullopt},
        {R"([7,"pair","more"])", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& c : cases) {
        // This decoder takes a parsed value, not text, so the cases test shape and range only;
        // text that is not JSON would throw in json::parse before reaching it.
        EXPECT_EQ(decode_mcp_error(json::parse(c.text)), c.decoded) << c.text;
    }
}

// White space or a byte order mark may stand before the opening dashes. When there is no front
// matter to remove, the text comes back whole, including its leading spaces or mark.
TEST(IdentityRecordsTest, FrontMatterIsStrippedOnlyWhenClosed) {
    struct FrontCase {
        const char* text;
        const char* stripped;
    };
    // The closing mark is the first three dashes after a line end, whatever follows them. With
    // four dashes the fourth starts the body, giving "-\nBody". Only line ends are dropped after
    // the mark, so spaces there stay in the body, and text after the opening dashes, as in "---x",
    // does not stop the match.
    const FrontCase cases[] = {
        {"---\ntitle: x\n---\n\n\nBody\nmore", "Body\nmore"},
        {"  \n\t---\na: 1\n---\nBody", "Body"},
        {"\xE2\x80\x83---\na\n---\nBody", "Body"},  // an em space is white space too
        {"  Body\n---\nx", "  Body\n---\nx"},
        {"---\nno closing line", "---\nno closing line"},
        {"---\na\n----\nBody", "-\nBody"},
        {"---\r\na\r\n---\r\nBody", "Body"},
        {"---\ra\r---\r\rBody\r", "Body\r"},
        {"\xEF\xBB\xBF---\na\n---\nBody", "Body"},
        {"\xEF\xBB\xBFBody", "\xEF\xBB\xBFBody"},
        {"---\na\n---  \nBody", "  \nBody"},
        {"---\na\n---", ""},
        {"---\n---\nBody", "Body"},
        {"---x\n---\n Body", " Body"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_front_matter(c.text), c.stripped) << c.text;
    }
}

// The front matter is every byte before the body: the mark, the line ends of whatever
// kind and the blank lines after the closing line, so it goes back as it came.
TEST(IdentityRecordsTest, TheFrontMatterKeepsItsMarkLineEndsAndBlankLines) {
    struct SplitCase {
        std::string text, front_matter;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<SplitCase> cases = {
        {bom + "---\nowner: crew\n---\nBody", bom + "---\nowner: crew\n---\n"},
        {bom + "---\r\nowner: crew\r\n---\r\n\r\nBody", bom + "---\r\nowner: crew\r\n---\r\n\r\n"},
        {"---\r\nowner: crew\r\ntitle: Prime\r\n---\r\n\r\nBody",
         "---\r\nowner: crew\r\ntitle: Prime\r\n---\r\n\r\n"},
        {"---\rowner: crew\r---\r\r\rBody", "---\rowner: crew\r---\r\r\r"},
        {"---\nowner: crew\n---\n\nBody\r\nmore\n", "---\nowner: crew\n---\n\n"},
        {bom + " \n---\na\n---Body", bom + " \n---\na\n---"},
        {bom + "---\nno closing line", ""},
    };
    for (const auto& c : cases) {
        const PrimeDirectiveText split = split_front_matter(c.text);
        EXPECT_EQ(split.front_matter, c.front_matter) << c.text;
        // The two parts must join back to the exact input. For an unclosed block this means that
        // the front matter is empty and the body holds the whole text, byte order mark included.
        EXPECT_EQ(split.front_matter + split.body, c.text) << c.text;
    }
}

// Only the first content element counts. If it has no string text the result is an error, even
// when a later element has one.
TEST(IdentityRecordsTest, ToolTextIsTheFirstContentElementsString) {
    struct TextCase {
        const char* result;
        std::optional<std::string> text;
    };
    const TextCase cases[] = {
        {R"({"content":[{"type":"text","text":"hi"}]})", "hi"},
        {R"({"content":[{"text":"first"},{"text":"second"}],"isError":false})", "first"},
        {R"({"content":[]})", std::nullopt},
        {R"({"content":[{"type":"text"},{"text":"second"}]})", std::nullopt},
        {R"({"content":[{"text":5}]})", std::nullopt},
        {R"({"content":{"text":"x"}})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"([{"text":"x"}])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto text = extract_text_result(json::parse(c.result));
        if (c.text) {
            ASSERT_TRUE(text) << c.result;
            EXPECT_EQ(*text, *c.text);
        } else {
            // Every wrong shape gives the same message, from an empty list to a null result, so
            // callers cannot tell the shapes apart by it.
            ASSERT_FALSE(text) << c.result;
            EXPECT_EQ(text.error().message, "Invalid MCP response format");
        }
    }
}

TEST(IdentityRecordsTest, RolePathIdsAreCheckedBeforeAnyCall) {
    struct PathCase {
        // A std::string with an explicit length is needed for the id with a zero byte. Built from
        // a plain literal, it would end at the zero and become "a", which is valid.
        std::string id;
        bool valid;
    };
    // Both kinds of slash and control characters, 0x7f included, are refused anywhere in the id.
    // Dots are refused only when the whole id is "." or "..", so "a.b" and "..." pass, as do
    // spaces and letters outside ASCII.
    const PathCase cases[] = {
        {"analyst", true}, {"with space", true},
        {"ünïcode", true}, {"a.b", true},
        {"", false},       {".", false},
        {"..", false},     {"a/b", false},
        {"a\\b", false},   {std::string("a\0b", 3), false},
        {"a\nb", false},   {"\x7f", false},
        {"...", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_role_path_part(c.id), c.valid) << c.id;
    }
}

}  // namespace
}  // namespace teamhall::mcp
