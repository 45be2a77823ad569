// The context-service client against the stand-in service: the frames it sends, the
// ids it uses and every way a call can fail.
#include <gtest/gtest.h>

#include "context_client.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/testing/fake_context_service.hpp"

namespace folioview {
namespace {

using json = nlohmann::json;
using zorvan::net::testing::run;
using zorvan::testing::FakeContextService;
using zorvan::testing::FakeContextStep;
using zorvan::testing::ScriptedRpcFrame;
using namespace std::chrono_literals;

class ContextClientTest : public ::testing::Test {
  protected:
    zorvan::Result<Conversation, std::string> call(ContextClient& client) {
        return run(runtime, client.get_or_create_conversation("c1:s1", "u1"));
    }
    // Scripts the answer to the second request, `tools/call`, and makes a fresh client for it. An
    // unexpected success is recorded as a failure and returned as an empty string, because error()
    // may not be read from a result that holds a value.
    std::string call_error(FakeContextStep tool_step, ContextClientOptions options = {}) {
        service.script("tools/call", std::move(tool_step));
        ContextClient client(service.endpoint(), options);
        auto result = call(client);
        EXPECT_FALSE(result);
        return result ? std::string() : result.error();
    }
    FakeContextService service;
    zorvan::net::Runtime runtime{2};
};

// One call uses two neighbouring ids, but the counter moves on by one per call: the first call
// sends 1 and 2, the second 2 and 3. Each call also opens its own connection, hence two
// connections for four frames.
TEST_F(ContextClientTest, SendsBothFramesAndReadsTheRecord) {
    ContextClient client(service.endpoint());
    auto first = call(client);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->id, "c1:s1");
    EXPECT_EQ(first->user_id, "u1");
    EXPECT_EQ(first->message_count, 0);
    EXPECT_FALSE(first->title);
    ASSERT_TRUE(call(client));
    // Compared byte for byte, so key order counts: nlohmann::json keeps object keys sorted, which
    // puts "id" before "jsonrpc" and "clientInfo" before "protocolVersion".
    const std::vector<std::string> expected = {
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"markdown-viewer","version":"1.0.0"},"protocolVersion":"2024-11-05"}})",
        R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"conversation_id":"c1:s1","user_id":"u1"},"name":"conversation_get_or_create"}})",
        R"({"id":2,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"markdown-viewer","version":"1.0.0"},"protocolVersion":"2024-11-05"}})",
        R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"conversation_id":"c1:s1","user_id":"u1"},"name":"conversation_get_or_create"}})",
    };
    EXPECT_EQ(service.received(), expected);
    EXPECT_EQ(service.connections(), 2u);
}

// The answer must arrive but its content is not judged: even text that is no JSON lets the call go
// on to `tools/call`. A close or a timeout at the same point fails the call.
TEST_F(ContextClientTest, AnyAnswerToInitializeWillDo) {
    service.script("initialize", FakeContextStep::raw("not json at all"));
    ContextClient client(service.endpoint());
    auto result = call(client);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->id, "c1:s1");
}

TEST_F(ContextClientTest, RecordsDecodeByNameOrAsArrays) {
    // The same record twice. By name, an unknown key such as "other" is skipped; as an array,
    // position decides: id, user id, created, updated, count, title.
    const json cases[] = {
        {{"id", "a"},
         {"user_id", "u"},
         {"created_at", -5},
         {"updated_at", 9},
         {"message_count", 3},
         {"title", "T"},
         {"other", true}},
        json::array({"a", "u", -5, 9, 3, "T"}),
    };
    for (const auto& c : cases) {
        auto decoded = decode_conversation(c);
        ASSERT_TRUE(decoded) << c.dump();
        EXPECT_EQ(*decoded, (Conversation{"a", "u", -5, 9, 3, std::string("T")}));
    }
    // In order: a fractional count, a time given as a string, a count of 2^32, which is one more
    // than 32 unsigned bits hold, a missing count, and an array of five where the title's place
    // may not be left off.
    const json refused[] = {
        {{"id", "a"},
         {"user_id", "u"},
         {"created_at", 1},
         {"updated_at", 1},
         {"message_count", 3.5}},
        {{"id", "a"},
         {"user_id", "u"},
         {"created_at", "1"},
         {"updated_at", 1},
         {"message_count", 3}},
        {{"id", "a"},
         {"user_id", "u"},
         {"created_at", 1},
         {"updated_at", 1},
         {"message_count", 4294967296LL}},
        {{"id", "a"}, {"user_id", "u"}, {"created_at", 1}, {"updated_at", 1}},
        json::array({"a", "u", 1, 1, 3}),
    };
    for (const auto& c : refused) EXPECT_FALSE(decode_conversation(c)) << c.dump();
}

TEST_F(ContextClientTest, EveryFailureHasItsText) {
    const json record = {
        {"id", "a"}, {"user_id", "u"}, {"created_at", 1}, {"updated_at", 1}, {"message_count", 0}};
    struct Case {
        FakeContextStep step;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({FakeContextStep::error(-32000, "no such user"), "MCP error: no such user"});
    cases.push_back({FakeContextStep::raw(R"({"jsonrpc":"2.0","id":{id},"error":null})"),
                     "MCP error: Unknown error"});
    // With both keys present the error wins over a result that would decode.
    cases.push_back(
        {FakeContextStep::raw(R"({"id":{id},"error":{"message":"both"},"result":{"conversation":)" +
                              record.dump() + "}}"),
         "MCP error: both"});
    cases.push_back({FakeContextStep::raw(R"({"id":{id}})"), "No result in response"});
    // The record sits as text inside "content", a place the client does not read; it looks for
    // "conversation" in the result.
    cases.push_back(
        {FakeContextStep::reply({{"content", {{{"type", "text"}, {"text", record.dump()}}}}}),
         "No conversation in response"});
    json fraction = record;
    fraction["message_count"] = 3.5;
    cases.push_back(
        {FakeContextStep::reply({{"conversation", fraction}}), "No conversation in response"});
    cases.push_back({FakeContextStep::reply(json::array()), "No conversation in response"});
    cases.push_back({FakeContextStep::close(), "No tool response"});
    cases.push_back({FakeContextStep::drop(), "No tool response"});
    // The binary frame comes before the silence, so the client must give up on the frame's type
    // and not wait for the time limit.
    cases.push_back({FakeContextStep::silence().preceded_by(
                         {ScriptedRpcFrame{ScriptedRpcFrame::Kind::Binary, "\x01\x02"}}),
                     "Unexpected response type"});
    for (auto& c : cases) EXPECT_EQ(call_error(std::move(c.step)), c.text);

    // The parser's own wording follows the colon, so just the start is fixed.
    auto parse = call_error(FakeContextStep::raw("{broken"));
    EXPECT_EQ(parse.rfind("Failed to parse response: ", 0), 0u) << parse;
}

TEST_F(ContextClientTest, ConnectAndReplyTimeLimits) {
    ContextClientOptions quick;
    quick.reply_timeout = 300ms;
    // The same 300 ms limit is tried on both waits, and the prefix tells which one ran out: "Tool
    // response error" here, "Init response error" below.
    EXPECT_EQ(call_error(FakeContextStep::silence(), quick), "Tool response error: read timed out");
    service.script("initialize", FakeContextStep::close());
    ContextClient closing(service.endpoint());
    auto closed = call(closing);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "No init response");

    service.script("initialize", FakeContextStep::silence());
    ContextClient silent(service.endpoint(), quick);
    auto init = call(silent);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error(), "Init response error: read timed out");

    ContextClient nowhere("ws://127.0.0.1:1");
    auto refused = call(nowhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().rfind("Failed to connect to Context Service at ws://127.0.0.1:1: ", 0), 0u)
        << refused.error();
    ContextClient empty("");
    auto none = call(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("Failed to connect to Context Service at : ", 0), 0u)
        << none.error();
}

// A refused connect sends no frame yet still moves the counter on. The next call therefore starts
// at id 2, not 1, and its two frames are all the service received.
TEST_F(ContextClientTest, AFailedConnectStillUsesItsIds) {
    setenv("CONTEXT_SERVICE_URL", service.endpoint().c_str(), 1);
    EXPECT_EQ(ContextClient::endpoint_from(process_environment()), service.endpoint());
    unsetenv("CONTEXT_SERVICE_URL");
    EXPECT_EQ(ContextClient::endpoint_from(process_environment()), "ws://127.0.0.1:8140");
    service.refuse_connections(true);
    ContextClient client(service.endpoint());
    EXPECT_FALSE(call(client));
    service.refuse_connections(false);
    ASSERT_TRUE(call(client));
    auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(json::parse(received[0])["id"], 2);
    EXPECT_EQ(json::parse(received[1])["id"], 3);
}

}  // namespace
}  // namespace folioview
