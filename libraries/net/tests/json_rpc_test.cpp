/*
 * Holds the JSON-RPC helpers to exact bytes and exact verdicts. Messages built by the request and
 * reply makers pass through serialize, while write_request goes straight to text. In the other
 * direction three readers take text with different views on duplicate keys but one depth bound,
 * and a value from parse goes on to classify_reply, whose id feeds id_as_u64. Many tests are
 * tables of cases run by one loop. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zorvan/net/json_rpc.hpp"

namespace zorvan::net::json_rpc {
namespace {

using nlohmann::json;

// nlohmann::json keeps object members in a sorted map, so params given as z, a come out as a, z.
// Text outside ASCII stays raw UTF-8, while the quote and the newline are escaped.
TEST(JsonRpcTest, RequestsAreCompactWithSortedMembers) {
    json params = {{"z", 1}, {"a", "é\"\n"}};
    EXPECT_EQ(serialize(make_request(std::int64_t{1}, "auth.register", params)),
              R"({"id":1,"jsonrpc":"2.0","method":"auth.register","params":{"a":"é\"\n","z":1}})");
    // The largest unsigned id must keep all 20 digits: as a signed number it would turn into -1,
    // and as a double it would be rounded.
    EXPECT_EQ(
        serialize(make_request(std::numeric_limits<std::uint64_t>::max(), "m", json::object())),
        R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"m","params":{}})");
}

// An integer id gives the sorted envelope with id first. A string id gives jsonrpc, method,
// params, id, and its params keep the order of their own type: ordered_json by insertion, json
// sorted.
TEST(JsonRpcTest, RequestWriterBytesForEachIdKindAndMemberOrder) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    nlohmann::ordered_json given = nlohmann::ordered_json::object();
    given["z"] = 1;
    given["a"] = {{"y", true}, {"b", nullptr}};
    json sorted = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
    struct Case {
        std::string written;
        const char* bytes;
    };
    // Byte 0xff cannot occur in UTF-8. With an integer id it is replaced by U+FFFD, the bytes EF
    // BF BD, and the request is still written.
    const Case cases[] = {
        {write_request(std::int64_t{7}, "tools/call", sorted),
         R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"a":{"b":null,"y":true},"z":1}})"},
        {write_request(std::int64_t{-1}, "m", json::array()),
         R"({"id":-1,"jsonrpc":"2.0","method":"m","params":[]})"},
        {write_request(std::int64_t{1}, "bad", json("\xff")),
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"bad\",\"params\":\"\xEF\xBF\xBD\"}"},
        {write_request(uuid, "events/subscribe", given),
         R"({"jsonrpc":"2.0","method":"events/subscribe","params":{"z":1,"a":{"y":true,"b":null}},"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        {write_request(uuid, "events/subscribe", sorted),
         R"({"jsonrpc":"2.0","method":"events/subscribe","params":{"a":{"b":null,"y":true},"z":1},"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        {write_request(uuid, "q\"é", json::object()),
         R"({"jsonrpc":"2.0","method":"q\"é","params":{},"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        {write_request(uuid, "m", nlohmann::ordered_json::object()),
         R"({"jsonrpc":"2.0","method":"m","params":{},"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.bytes);
    // The UUID-id writers are strict about UTF-8, as their clients report it.
    EXPECT_THROW(write_request(uuid, "m", json("\xff")), json::type_error);
    // Each params type needs its own check, since either could be dumped with a different error
    // handler.
    EXPECT_THROW(write_request(uuid, "m", nlohmann::ordered_json("\xff")), json::type_error);
}

TEST(JsonRpcTest, ServerRepliesAndStandardCodes) {
    EXPECT_EQ(serialize(success_reply(3, {{"ok", true}})),
              R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})");
    // A null result is still written as a member: without it the reply would have neither result
    // nor error and would classify as Neither.
    EXPECT_EQ(serialize(success_reply("a", nullptr)), R"({"id":"a","jsonrpc":"2.0","result":null})");
    EXPECT_EQ(serialize(error_reply(nullptr, kParseError, "Parse error: x")),
              R"({"error":{"code":-32700,"message":"Parse error: x"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(kInvalidRequest, -32600);
    EXPECT_EQ(kMethodNotFound, -32601);
    EXPECT_EQ(kInvalidParams, -32602);
    EXPECT_EQ(kInternalError, -32603);
}

// Strictness covers two objects: the outermost one and the value of its error member. A repeat
// there could change which request a reply answers or which code it reports. Repeats inside
// result, error data or an array element pass.
TEST(JsonRpcTest, StrictReaderRejectsDuplicateKeysAndLenientOneTakesThem) {
    struct Case {
        const char* text;
        bool strict_accepts;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"1","result":1})", true},
        {R"({"jsonrpc":"2.0","id":"1","id":"2","result":1})", false},
        {R"({"jsonrpc":"2.0","id":"1","error":{"code":1,"code":2,"message":"m"}})", false},
        {R"({"jsonrpc":"2.0","id":"1","error":{"code":1,"message":"m"}})", true},
        // Deeper objects are not the envelope's concern.
        {R"({"jsonrpc":"2.0","id":"1","result":{"a":1,"a":2}})", true},
        {R"({"jsonrpc":"2.0","id":"1","error":{"code":1,"message":"m","data":{"x":1,"x":2}}})",
         true},
        {R"({"result":{"error":1},"error":{"code":1,"message":"m"}})", true},
        {R"([{"a":1,"a":2}])", true},
    };
    // The lenient reader has to accept each text too, which shows that a refusal by the strict one
    // is due to the duplicate and not to bad syntax.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rejecting_duplicates(c.text).has_value(), c.strict_accepts) << c.text;
        EXPECT_TRUE(parse(c.text).has_value()) << c.text;
    }
    EXPECT_EQ((*parse(R"({"id":"1","id":"2"})"))["id"], "2");
    EXPECT_FALSE(parse_rejecting_duplicates("{"));
    EXPECT_FALSE(parse_rejecting_duplicates("1 2"));
}

// Each object has its own set of keys, whatever its depth, so the same key in siblings, or in a
// parent and its child, is no duplicate.
TEST(JsonRpcTest, NestedDuplicateKeysAreRefusedAtEveryDepth) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"([{"a":1},{"a":2}])", true},
        {R"([{"a":1,"a":2}])", false},
        {R"({"a":{"b":{"c":1,"c":2}}})", false},
        {R"({"a":{"x":1},"b":{"x":1}})", true},
        {R"({"a":{"x":1},"x":1})", true},
        {R"({"a\u0062":1,"ab":2})", false},
        {" [] \n", true},
        {"[] x", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rejecting_nested_duplicates(c.text).has_value(), c.accepted) << c.text;
    }
    EXPECT_EQ(*parse_rejecting_nested_duplicates(R"({"a":[{"b":1}]})"),
              (json{{"a", json::array({json{{"b", 1}}})}}));
}

std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonRpcTest, EveryReaderRefusesTextsNestedPastTheBound) {
    using Reader = std::optional<json> (*)(std::string_view);
    const Reader readers[] = {parse, parse_rejecting_duplicates, parse_rejecting_nested_duplicates};
    for (Reader read : readers) {
        EXPECT_TRUE(read(nested(128)));
        // An object counts as a level like an array: 1 + 127 makes 128 and passes, while 1 + 128
        // makes 129 and is refused.
        EXPECT_TRUE(read("{\"a\":" + nested(127) + "}"));
        EXPECT_FALSE(read(nested(129)));
        EXPECT_FALSE(read("{\"a\":" + nested(128) + "}"));
        // Deep enough to exhaust a stack if anything recursed over it.
        EXPECT_FALSE(read(R"({"jsonrpc":"2.0","id":"1","result":)" + nested(200000) + "}"));
    }
}

TEST(JsonRpcTest, ADeepTextNamesTheReplyItWouldBe) {
    const std::string deep = nested(200000);
    struct Case {
        std::string text;
        std::optional<json> id;
    };
    // The id is found before or after the deep member, as a string or a number at the top level.
    // Nothing comes back for an object as id, a message with a method (a call, not a reply), an id
    // inside result, an array, or a text that breaks off before its closing brace.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"u-1","result":)" + deep + "}", json("u-1")},
        {R"({"result":)" + deep + R"(,"id":7,"jsonrpc":"2.0"})", json(7)},
        {R"({"id":{"x":1},"result":)" + deep + "}", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"m","id":"u-2","params":)" + deep + "}", std::nullopt},
        {R"({"jsonrpc":"2.0","result":[{"id":"inner"},)" + deep + "]}", std::nullopt},
        {"[" + deep + "]", std::nullopt},
        {R"({"id":"u-3","result":)" + deep, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(deep_reply_id(c.text), c.id);
    }
}

// A call is recognised by a method member that is a string. params comes back as a pointer, null
// when the message has none, so check it before use.
TEST(JsonRpcTest, CallsNameAStringMethod) {
    const json notification = {{"method", "events/event_notification"}, {"params", {{"a", 1}}}};
    auto call = as_call(notification);
    ASSERT_TRUE(call);
    EXPECT_EQ(*call->method, "events/event_notification");
    ASSERT_NE(call->params, nullptr);
    EXPECT_EQ(*call->params, (json{{"a", 1}}));
    const json bare_call = {{"method", "m"}};
    auto bare = as_call(bare_call);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->params, nullptr);
    EXPECT_FALSE(as_call(json{{"method", 1}}));
    EXPECT_FALSE(as_call(json{{"id", "1"}, {"result", 1}}));
    EXPECT_FALSE(as_call(json::array({"method"})));
}

TEST(JsonRpcTest, SerializeWritesShortestDoublesNullForNonFiniteAndReplacesBadUtf8) {
    EXPECT_EQ(serialize(json(static_cast<double>(0.7f))), "0.699999988079071");
    EXPECT_EQ(serialize(json(0.5)), "0.5");
    // JSON has no notation for infinity or NaN, so a reader cannot tell these from a real null.
    EXPECT_EQ(serialize(json(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(serialize(json(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(serialize(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonRpcTest, ParseAcceptsOneValueWithTrailingWhitespaceOnly) {
    EXPECT_TRUE(parse(R"({"id":1})").has_value());
    EXPECT_TRUE(parse("{\"id\":1} \n\t").has_value());
    EXPECT_TRUE(parse("[1,2]").has_value());
    EXPECT_FALSE(parse(R"({"id":1}x)").has_value());
    EXPECT_FALSE(parse(R"({"id":1}{})").has_value());
    EXPECT_FALSE(parse("").has_value());
    EXPECT_FALSE(parse("not json").has_value());
}

// The error member decides by being present: null or a plain string still gives Error, and error
// beats result when both are there. message is filled from a string and code from a number, each
// independently of the other.
TEST(JsonRpcTest, ClassifyReply) {
    struct Case {
        const char* text;
        Reply::Kind kind;
        std::optional<std::string> message;
        std::optional<std::int64_t> code;
    };
    const Case cases[] = {
        {R"({"id":1,"result":{}})", Reply::Kind::Result, {}, {}},
        {R"({"id":1,"result":null})", Reply::Kind::Result, {}, {}},
        {R"({"id":1,"error":{"code":-32601,"message":"nope"}})", Reply::Kind::Error, "nope",
         -32601},
        {R"({"id":1,"error":{"code":5,"message":7}})", Reply::Kind::Error, {}, 5},
        {R"({"id":1,"error":"plain"})", Reply::Kind::Error, {}, {}},
        {R"({"id":1,"error":null})", Reply::Kind::Error, {}, {}},
        {R"({"id":1,"error":{"message":"both"},"result":{}})", Reply::Kind::Error, "both", {}},
        {R"({"id":1})", Reply::Kind::Neither, {}, {}},
        {R"([1])", Reply::Kind::Neither, {}, {}},
        {R"("text")", Reply::Kind::Neither, {}, {}},
    };
    for (const auto& c : cases) {
        auto value = parse(c.text);
        ASSERT_TRUE(value) << c.text;
        auto reply = classify_reply(*value);
        EXPECT_EQ(reply.kind, c.kind) << c.text;
        EXPECT_EQ(reply.error.message, c.message) << c.text;
        EXPECT_EQ(reply.error.code, c.code) << c.text;
    }
}

// 0 is the answer for an id that is no usable unsigned number, so it cannot be told apart from a
// real id of 0. Strings may have a leading plus and leading zeros.
TEST(JsonRpcTest, IdAsU64) {
    struct Case {
        const char* id;  // JSON text of the id member, or nullptr for none
        std::uint64_t expected;
    };
    // The range ends at 2^64 - 1: the string 18446744073709551616 is one more and gives 0 instead
    // of wrapping or clamping. 7.0 gives 0 although its value is whole, because it is written as a
    // floating-point number.
    const Case cases[] = {
        {"7", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ULL},
        {"-1", 0},
        {"7.0", 0},
        {"7.5", 0},
        {"\"7\"", 7},
        {"\"+7\"", 7},
        {"\"007\"", 7},
        {"\"7a\"", 0},
        {"\"-7\"", 0},
        {"\" 7\"", 0},
        {"\"\"", 0},
        {"\"+\"", 0},
        {"\"18446744073709551615\"", 18446744073709551615ULL},
        {"\"18446744073709551616\"", 0},
        {"null", 0},
        {"true", 0},
        {"[7]", 0},
        {"{}", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        if (c.id == nullptr) {
            EXPECT_EQ(id_as_u64(nullptr), 0u);
            continue;
        }
        auto value = parse(std::string("{\"id\":") + c.id + "}");
        ASSERT_TRUE(value) << c.id;
        EXPECT_EQ(id_as_u64(classify_reply(*value).id), c.expected) << c.id;
    }
}

// The first content item alone decides: later texts are not joined on, and its type member may be
// missing.
TEST(JsonRpcTest, ToolResultText) {
    EXPECT_EQ(tool_result_text(json::parse(R"({"content":[{"type":"text","text":"hi"}]})")), "hi");
    EXPECT_EQ(tool_result_text(json::parse(R"({"content":[{"text":"a"},{"text":"b"}]})")), "a");
    for (const char* text :
         {R"({})", R"({"content":[]})", R"({"content":{}})", R"({"content":[{"text":1}]})",
          R"({"content":["x"]})", R"(null)", R"("x")"}) {
        EXPECT_EQ(tool_result_text(json::parse(text)), std::nullopt) << text;
    }
}

TEST(JsonRpcTest, CharCountCountsCharactersNotBytes) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("\xC3\xA9\xC3\xA0\xC3\xBC"), 3u);  // three accented letters
    // Four bytes for the emoji and one for the exclamation mark make five bytes but two
    // characters.
    EXPECT_EQ(char_count("\xF0\x9F\x98\x80!"), 2u);
}

}  // namespace
}  // namespace zorvan::net::json_rpc
