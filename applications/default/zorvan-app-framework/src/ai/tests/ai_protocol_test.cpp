/*
 * Pins the exact JSON text sent to the AI service and the values read back from its replies.
 * Requests go through build_params and are compared as whole strings, so key order, escapes and
 * number formatting all count. Replies travel the other way: parse_reply takes raw text, and each
 * table row states the expected id with either a text or a server error. The remaining tests fix
 * the error display texts and the reconnect delays. The tests work on values in memory and do not
 * depend on one another.
 */
#include "ai/ai_protocol.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvan::framework::ai {
namespace {

using namespace std::chrono_literals;

// The keys stand in alphabetical order at both levels. The temperature is the float 0.7 widened to
// double, which is why it prints as 0.699999988079071. The text closes the arguments object but
// not params, so the test can add the name after it.
constexpr const char* kDefaultArguments =
    R"("arguments":{"capability":"default","client_id":"app","messages":[],"needs_context":false,)"
    R"("needs_tools":false,"options":{"max_tokens":2048,"temperature":0.699999988079071},)"
    R"("request_type":"completion"})";

TEST(AiProtocolTest, RequestWithDefaultsReadsByteForByte) {
    EXPECT_EQ(serialize_request(1, build_params({}, {})),
              std::string(R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{)") +
                  kDefaultArguments + R"(,"name":"context_converse"}})");
}

TEST(AiProtocolTest, MessagesKeepTheCallersOrderWithRoleNames) {
    // The user text mixes a quote, a backslash, a newline, a tab and two-byte UTF-8 characters.
    // The empty assistant message must stay in the list rather than be dropped.
    std::vector<AiMessage> messages = {{AiRole::System, "Be brief."},
                                       {AiRole::User, "Say \"hi\"\\\n\tnow: \xC3\xA9t\xC3\xA9"},
                                       {AiRole::Assistant, ""}};
    auto params = build_params(messages, {});
    EXPECT_EQ(params["arguments"]["messages"].dump(),
              R"([{"content":"Be brief.","role":"system"},)"
              R"({"content":"Say \"hi\"\\\n\tnow: )"
              "\xC3\xA9t\xC3\xA9"
              R"(","role":"user"},{"content":"","role":"assistant"}])");
    EXPECT_EQ(role_name(AiRole::System), "system");
    EXPECT_EQ(role_name(AiRole::User), "user");
    EXPECT_EQ(role_name(AiRole::Assistant), "assistant");
}

TEST(AiProtocolTest, OptionsTable) {
    struct Case {
        AiOptions options;
        const char* expected;
    };
    // An unset option takes its default, while an explicit 0 is kept: {0.0f, 0u} gives max_tokens
    // 0 and temperature 0.0. 4294967295 shows that the full unsigned 32-bit range survives. JSON
    // has no infinity or NaN, so those temperatures become null.
    const Case cases[] = {
        {{}, R"({"max_tokens":2048,"temperature":0.699999988079071})"},
        {{std::nullopt, 500u}, R"({"max_tokens":500,"temperature":0.699999988079071})"},
        {{0.5f, std::nullopt}, R"({"max_tokens":2048,"temperature":0.5})"},
        {{0.0f, 0u}, R"({"max_tokens":0,"temperature":0.0})"},
        {{1.1f, 4294967295u}, R"({"max_tokens":4294967295,"temperature":1.100000023841858})"},
        {{std::numeric_limits<float>::infinity(), std::nullopt},
         R"({"max_tokens":2048,"temperature":null})"},
        {{-std::numeric_limits<float>::infinity(), std::nullopt},
         R"({"max_tokens":2048,"temperature":null})"},
        {{std::numeric_limits<float>::quiet_NaN(), std::nullopt},
         R"({"max_tokens":2048,"temperature":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_params({}, c.options)["arguments"]["options"].dump(), c.expected);
    }
}

TEST(AiProtocolTest, ReplyTable) {
    // Each row sets exactly one of text_result and server_error. The loop relies on this, as it
    // reads server_error without a check whenever text_result is absent.
    struct Case {
        const char* text;
        std::uint64_t id;
        std::optional<std::string> text_result;  // success
        std::optional<std::string> server_error;
    };
    // An id may be a number or a string of digits with an optional plus sign; "7a", null, -3, 7.0
    // and a missing id all read as 0. A result without usable text still succeeds with an empty
    // string. An error key wins over a result, even when it is null, and needs a message to avoid
    // "Unknown error". JSON that is not an object counts as a reply without a result.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"123456789"}]}})",
         7,
         "123456789",
         {}},
        {R"({"id":"7","result":{"content":[{"text":"x"}]}})", 7, "x", {}},
        {R"({"id":"+7","result":{}})", 7, "", {}},
        {R"({"id":"7a","result":{}})", 0, "", {}},
        {R"({"id":null,"result":{}})", 0, "", {}},
        {R"({"id":-3,"result":{}})", 0, "", {}},
        {R"({"id":7.0,"result":{}})", 0, "", {}},
        {R"({"result":{}})", 0, "", {}},
        {R"({"id":2,"result":{}})", 2, "", {}},
        {R"({"id":2,"result":null})", 2, "", {}},
        {R"({"id":2,"result":{"content":[]}})", 2, "", {}},
        {R"({"id":2,"result":{"content":[{"text":5}]}})", 2, "", {}},
        {R"({"id":3,"error":{"code":-32000,"message":"model overloaded"}})",
         3,
         {},
         "model overloaded"},
        {R"({"id":3,"error":"plain text"})", 3, {}, "Unknown error"},
        {R"({"id":3,"error":null})", 3, {}, "Unknown error"},
        {R"({"id":3,"error":{"code":1}})", 3, {}, "Unknown error"},
        {R"({"id":3,"error":{"message":"both"},"result":{"content":[{"text":"x"}]}})",
         3,
         {},
         "both"},
        {R"({"id":4})", 4, {}, "No result in response"},
        {R"([{"id":4,"result":{}}])", 0, {}, "No result in response"},
        {R"("just a string")", 0, {}, "No result in response"},
        {"{\"id\":5,\"result\":{}}  \n", 5, "", {}},
    };
    for (const auto& c : cases) {
        auto reply = parse_reply(c.text);
        // ASSERT leaves the test here on failure, so the lines below never dereference an empty
        // reply.
        ASSERT_TRUE(reply.has_value()) << c.text;
        EXPECT_EQ(reply->id, c.id) << c.text;
        if (c.text_result) {
            ASSERT_TRUE(reply->result.has_value()) << c.text;
            EXPECT_EQ(*reply->result, *c.text_result) << c.text;
        } else {
            ASSERT_FALSE(reply->result.has_value()) << c.text;
            EXPECT_EQ(reply->result.error(), AiError::server_error(*c.server_error)) << c.text;
        }
    }
    // Text that is not one complete JSON document yields no reply at all, not a reply holding an
    // error. Trailing letters are refused, whereas the trailing spaces and newline in the last
    // table row are accepted.
    for (const char* not_json : {"", "hello", R"({"id":1,"result":{}} x)", R"({"id":1)"}) {
        EXPECT_FALSE(parse_reply(not_json).has_value()) << not_json;
    }
}

TEST(AiProtocolTest, ErrorDisplayTexts) {
    EXPECT_EQ(AiError::not_connected().to_string(), "AI service not connected");
    EXPECT_EQ(AiError::connection_failed("Broken pipe").to_string(),
              "Connection failed: Broken pipe");
    EXPECT_EQ(AiError::timeout().to_string(), "Request timed out");
    EXPECT_EQ(AiError::server_error("model overloaded").to_string(),
              "Server error: model overloaded");
    EXPECT_EQ(AiError::not_connected().kind, AiError::NotConnected);
}

TEST(AiProtocolTest, BackoffDoublesUpToItsBoundAndFormatsShort) {
    AiClientConfig config;
    std::vector<std::string> seen;
    auto delay = config.initial_backoff;
    for (int i = 0; i < 8; ++i) {
        // The delay is recorded before it is stepped, so the first entry is the initial backoff
        // itself. Doubling 16s would give 32s, which is cut to 30s and stays there.
        seen.push_back(format_delay(delay));
        delay = next_backoff(delay, config);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s"}));
    // Delays under a second print in milliseconds, except zero, which prints as "0s". Longer ones
    // print in seconds without trailing zeros, so 1500ms is "1.5s" and 1005ms is "1.005s".
    EXPECT_EQ(format_delay(250ms), "250ms");
    EXPECT_EQ(format_delay(1500ms), "1.5s");
    EXPECT_EQ(format_delay(1005ms), "1.005s");
    EXPECT_EQ(format_delay(0ms), "0s");
}

}  // namespace
}  // namespace zorvan::framework::ai
