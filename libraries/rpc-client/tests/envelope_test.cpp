/*
 * Pins the JSON-RPC text that write_request produces and what parse_reply and parse_json accept or
 * refuse. Replies are checked from a table whose rows pair a text with the expected kind, or with
 * the exact error text when parsing must fail. Request ids are checked for their UUID layout and
 * for not repeating.
 */
#include "zorvan/rpc_client/envelope.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorvan::rpc_client {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// zeta goes in before alpha and must come out first; plain json sorts its keys and would swap
// them. The caller's order therefore survives only while params stay ordered_json.
TEST(EnvelopeTest, RequestsAreCompactWithTheirMembersInOrder) {
    ordered_json params = ordered_json::object();
    params["zeta"] = 1;
    params["alpha"] = "é";
    auto text =
        write_request("validate_capability", params, "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "{\"jsonrpc\":\"2.0\",\"method\":\"validate_capability\",\"params\":{\"zeta\":1,"
              "\"alpha\":\"é\"},"
              "\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}");
    // Params need not be an object: a bare string is written as the params value itself.
    auto bare = write_request("get_capability_info", ordered_json("cap_x"), "id");
    EXPECT_EQ(*bare,
              R"({"jsonrpc":"2.0","method":"get_capability_info","params":"cap_x","id":"id"})");
}

TEST(EnvelopeTest, TextThatIsNotUtf8CannotBeWritten) {
    // The bytes 0xff and 0xfe never occur in UTF-8, so the failure must come back as an error
    // value and not as an exception.
    auto text = write_request("m", ordered_json(std::string("\xff\xfe")), "id");
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message.find("UTF-8"), std::string::npos) << text.error().message;
    EXPECT_EQ(text.error().line, 0u);
}

TEST(EnvelopeTest, RequestIdsAreFreshVersionFourUuids) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_request_id();
        ASSERT_EQ(id.size(), 36u);
        // The groups are 8-4-4-4-12 digits, so hyphens stand at 8, 13, 18 and 23, and 32 digits
        // with 4 hyphens make 36 characters.
        for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
        // Index 14 opens the third group and holds the version.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 opens the fourth group. Its top two bits are the variant, binary 10, which
        // leaves only 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id)
            EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

TEST(EnvelopeTest, RepliesAreReadStrictly) {
    using Kind = ParsedReply::Kind;
    struct Case {
        const char* text;
        std::optional<Kind> kind;  // nothing: a parse failure
        const char* detail;  // the result's dump, the error's code:message, or the failure's text
    };
    // The rows fix these rules: jsonrpc must be present and a string, but "1.0" passes as well as
    // "2.0"; unknown members are ignored; an error wins over a result when both are there. A null
    // result or error counts as absent, so a null result alone gives Neither, while false and 0
    // are real results.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"a","result":{"x":1}})", Kind::Result, R"({"x":1})"},
        {R"({"jsonrpc":"2.0","id":"a","result":false})", Kind::Result, "false"},
        {R"({"jsonrpc":"1.0","id":"a","result":0,"extra":[1]})", Kind::Result, "0"},
        {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"nope","data":{"x":1}}})",
         Kind::Error, "-32601:nope"},
        {R"({"jsonrpc":"2.0","id":"a","result":1,"error":{"code":7,"message":"both"}})",
         Kind::Error, "7:both"},
        {R"({"jsonrpc":"2.0","id":"a","result":1,"error":null})", Kind::Result, "1"},
        {R"({"jsonrpc":"2.0","id":"a","result":null})", Kind::Neither, ""},
        {R"({"jsonrpc":"2.0","id":"a"})", Kind::Neither, ""},
        {R"({"jsonrpc":"2.0","id":7,"result":1})", std::nullopt,
         "invalid type for field `id`: expected a string, found an integer"},
        {R"({"jsonrpc":"2.0","id":null,"result":1})", std::nullopt,
         "invalid type for field `id`: expected a string, found null"},
        {R"({"jsonrpc":"2.0","method":"note","params":{}})", std::nullopt, "missing field `id`"},
        {R"({"id":"a","result":1})", std::nullopt, "missing field `jsonrpc`"},
        {R"({"jsonrpc":2,"id":"a","result":1})", std::nullopt,
         "invalid type for field `jsonrpc`: expected a string, found an integer"},
        {R"({"jsonrpc":"2.0","id":"a","error":{"message":"m"}})", std::nullopt,
         "missing field `code`"},
        {R"({"jsonrpc":"2.0","id":"a","error":{"code":1.5,"message":"m"}})", std::nullopt,
         "invalid type for field `code`: expected an integer (i64), found a floating point number"},
        {R"({"jsonrpc":"2.0","id":"a","error":"plain"})", std::nullopt,
         "invalid type for field `error`: expected struct JsonRpcError, found a string"},
        {R"([1,2])", std::nullopt, "invalid type: expected struct JsonRpcResponse, found an array"},
        {"not json", std::nullopt,
         "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto reply = parse_reply(c.text);
        // A failure row ends here, because there is no reply to read. The ASSERT leaves the whole
        // test, so later rows do not run once one fails.
        if (!c.kind) {
            ASSERT_FALSE(reply.has_value()) << c.text;
            EXPECT_EQ(reply.error().to_string(), c.detail) << c.text;
            continue;
        }
        ASSERT_TRUE(reply.has_value()) << c.text << ": " << reply.error().to_string();
        // Each row that parses uses the id "a".
        EXPECT_EQ(reply->id, "a");
        EXPECT_EQ(reply->kind, *c.kind) << c.text;
        if (*c.kind == Kind::Result) {
            EXPECT_EQ(reply->result.dump(), c.detail) << c.text;
        }
        // A Neither row has only its id and kind checked; its detail is not compared.
        if (*c.kind == Kind::Error) {
            EXPECT_EQ(std::to_string(reply->code) + ":" + reply->message, c.detail) << c.text;
        }
    }
}

TEST(EnvelopeTest, ParseErrorsCarryTheirPosition) {
    auto parsed = parse_json("{\n  \"a\": x}");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().line, 2u);
    EXPECT_GT(parsed.error().column, 0u);
    EXPECT_EQ(parsed.error().to_string(), parsed.error().message + " at line 2 column " +
                                              std::to_string(parsed.error().column));
    // Empty text is an error, white space around a value is not, and anything else after the value
    // is.
    EXPECT_FALSE(parse_json("").has_value());
    EXPECT_TRUE(parse_json(" [1] \n").has_value());
    EXPECT_FALSE(parse_json("[1] x").has_value());
}

}  // namespace
}  // namespace zorvan::rpc_client
