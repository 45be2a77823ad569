/*
 * Runs the MCP client over a live WebSocket connection to a scripted fake AI service and checks
 * what it sends, which replies it accepts and how it ends. A test normally queues scripts on the
 * fake first, then runs a coroutine that connects, sends and returns the outcome, and asserts only
 * after that coroutine has finished. Request ids start at 1 on each client, so many frames here
 * carry a literal 1 to hit or narrowly miss the pending request. The last test stands apart and
 * checks how the endpoint is chosen from the environment.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "mcp/mcp_client.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace taskloom {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using zorvan::net::testing::eventually;
using zorvan::net::testing::run;
using zorvan::testing::FakeAiService;
using zorvan::testing::FakeAiStep;
using zorvan::testing::LogCapture;
using Frame = zorvan::testing::ScriptedRpcFrame;

// Builds a complete JSON-RPC success reply as text. The id goes in unquoted, so "1" becomes the
// number 1 and "{id}" stays a placeholder for the fake service to fill with the request's id. The
// text is not escaped, so it must not contain quotes or backslashes.
std::string reply_text(const std::string& id, const std::string& text) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")" + text + R"("}]}})";
}

class McpClientTest : public ::testing::Test {
  protected:
    // One client, one request; the client is closed before the outcome is returned.
    Outcome<json> request(json params = {{"x", 1}}) {
        // The lambda is a coroutine that reaches the fixture and params through its captures. The
        // closure is a temporary that lives until the end of this full expression, which is long
        // enough only because run returns the finished outcome within it. Storing the awaitable
        // and running it later would leave the captures dangling.
        return run(runtime, [&]() -> asio::awaitable<Outcome<json>> {
            auto client = co_await McpClient::connect("app", fake.endpoint());
            if (!client) co_return zorvan::unexpected(client.error());
            // The 20 second limit turns a reply that is wrongly discarded into a failed outcome
            // instead of a test that hangs.
            auto result = co_await client->send_request("tools/call", params, std::chrono::seconds(20));
            co_await client->close();
            co_return result;
        }());
    }

    // Members are destroyed in reverse order, so the fake service goes first, while the runtime
    // still exists.
    zorvan::net::Runtime runtime;
    FakeAiService fake;
};

// Compares the whole frame as a string, so key order, spacing and escaping all count, not just the
// JSON value. Nothing is scripted here: the fake's default answer is "Done: " followed by the
// description of the current task, which is where the expected output comes from.
TEST_F(McpClientTest, SendsTheExactRequestBytes) {
    auto response = run(runtime, [&]() -> asio::awaitable<Outcome<AutomationStepResponse>> {
        auto client = co_await McpClient::connect("client-7", fake.endpoint());
        if (!client) co_return zorvan::unexpected(client.error());
        std::vector<TaskItem> tasks = {{"A: Write \"it\"", TaskStatus::Current}, {"B", TaskStatus::Pending}};
        auto answer = co_await client->execute_automation_step("Write \"it\"", std::move(tasks),
                                                               std::vector<std::string>{}, std::nullopt);
        co_await client->close();
        co_return answer;
    }());
    ASSERT_TRUE(response) << response.error().plain();
    EXPECT_EQ(response->output, "Done: A: Write \"it\"");
    EXPECT_TRUE(response->success);
    ASSERT_EQ(fake.received().size(), 1u);
    // Object keys appear in alphabetical order. The absent context is sent as null and the empty
    // output list as [], so neither key is left out.
    EXPECT_EQ(fake.received()[0],
              R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"automation_payload":)"
              R"({"previous_context":null,"previous_outputs":[],"task_list":[{"description":"A: Write \"it\"",)"
              R"("status":"current"},{"description":"B","status":"pending"}]},"capability":"default",)"
              R"("client_id":"client-7","messages":[{"content":"Write \"it\"","role":"user"}],)"
              R"("needs_context":false,"needs_tools":true,"request_type":"automation"},"name":"context_converse"}})");
}

// The id counter belongs to the client, not to the process: a second client starts again at 1.
TEST_F(McpClientTest, NumbersRequestsFromOneOnEachClient) {
    auto counts = run(runtime, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int c = 0; c < 2; ++c) {
            auto client = co_await McpClient::connect("app", fake.endpoint());
            if (!client) co_return out;
            for (int i = 0; i < 3; ++i) {
                json params = {{"name", "context_converse"}};
                auto result = co_await client->send_request("tools/call", std::move(params));
                out.push_back(result ? "ok" : result.error().plain());
            }
            // Read after three requests, request_id() gives 3, the id of the last request sent and
            // not the next one to use.
            out.push_back(std::to_string(client->request_id()));
            co_await client->close();
        }
        co_return out;
    }());
    EXPECT_EQ(counts, (std::vector<std::string>{"ok", "ok", "ok", "3", "ok", "ok", "ok", "3"}));
    std::vector<std::int64_t> ids;
    // The fake keeps frames of both connections in one list in order of arrival, which gives 1, 2,
    // 3 from the first client and then 1, 2, 3 from the second.
    for (const auto& text : fake.received()) ids.push_back(json::parse(text).at("id").get<std::int64_t>());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 1, 2, 3}));
}

// Sends one unacceptable frame ahead of the real reply. A client that accepted it would return
// "wrong" instead of "right", and one that failed on it would trip the first assertion.
TEST_F(McpClientTest, RepliesThatNeverMatchAreDiscarded) {
    const std::string wrong = R"({"content":[{"text":"wrong"}]})";
    // The pending id is the integer 1, and most entries miss it narrowly: the string "1", the
    // float 1.0, an array holding 1, a duplicated id key, a batch array around a good reply, and a
    // good reply with text after it. A change that compares ids loosely, or parses only a prefix
    // of the frame, breaks one of these.
    const std::vector<std::string> never = {
        R"({"jsonrpc":"2.0","result":)" + wrong + "}",
        R"({"id":null,"result":)" + wrong + "}",
        R"({"id":"1","result":)" + wrong + "}",
        R"({"id":-1,"result":)" + wrong + "}",
        R"({"id":1.0,"result":)" + wrong + "}",
        R"({"id":2,"result":)" + wrong + "}",
        R"({"id":true,"result":)" + wrong + "}",
        R"({"id":[1],"result":)" + wrong + "}",
        R"({"id":1,"id":1,"result":)" + wrong + "}",
        R"([{"id":1,"result":)" + wrong + "}]",
        R"("text")",
        "not json at all",
        R"({"id":1,"result":)" + wrong + "} trailing",
    };
    // Each pass goes through request(), which connects a new client, so the pending id is 1 every
    // time and the literal ids in the list stay meaningful.
    for (const auto& frame : never) {
        fake.script(FakeAiStep::raw(reply_text("{id}", "right")).preceded_by({{Frame::Kind::Text, frame}}));
        auto result = request();
        ASSERT_TRUE(result) << frame << ": " << result.error().plain();
        EXPECT_EQ(result->at("content").at(0).at("text"), "right") << frame;
    }
}

// An error member counts only when its code is an integer that fits 32 signed bits and its message
// is a string; it then wins even over a result. For example, 2147483648 is one above the largest
// such value, so that error is ignored. With the error ignored, a result is returned if there is
// one, otherwise the request fails with "No result in response".
TEST_F(McpClientTest, OutcomesOfTheMatchingReply) {
    struct Case {
        std::string reply;
        std::optional<json> result;
        std::string error;
    } cases[] = {
        {R"({"id":{id},"error":{"code":-32601,"message":"M"},"result":{"a":1}})", std::nullopt, "MCP error: M"},
        {R"({"id":{id},"error":{"code":5,"message":"Busy","data":1}})", std::nullopt, "MCP error: Busy"},
        {R"({"id":{id},"error":{"code":1.5,"message":"M"}})", std::nullopt, "No result in response"},
        {R"({"id":{id},"error":{"code":2147483648,"message":"M"}})", std::nullopt, "No result in response"},
        {R"({"id":{id},"error":{"message":"M"}})", std::nullopt, "No result in response"},
        {R"({"id":{id},"error":{"code":1,"message":7},"result":2})", json(2), ""},
        {R"({"id":{id},"error":"flat","result":3})", json(3), ""},
        {R"({"id":{id},"result":null})", json(nullptr), ""},
        {R"({"id":{id}})", std::nullopt, "No result in response"},
        {R"(  {"result":[1,2],"id":{id}}  )", json::array({1, 2}), ""},
    };
    for (const auto& c : cases) {
        fake.script_raw(c.reply);
        auto result = request();
        // Tests whether a result is expected, not its value: json(nullptr) still fills the
        // optional, so a reply with "result":null takes the success branch and differs from a
        // reply with no result.
        if (c.result) {
            ASSERT_TRUE(result) << c.reply << ": " << result.error().plain();
            EXPECT_EQ(*result, *c.result) << c.reply;
        } else {
            ASSERT_FALSE(result) << c.reply;
            EXPECT_EQ(result.error().plain(), c.error) << c.reply;
        }
    }
}

TEST_F(McpClientTest, AReplyNestedPastTheBoundFailsItsRequestAndTheClientGoesOn) {
    // Gives 200,000 nested arrays, far past the limit of 128 levels named in the expected error.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    fake.script_raw(R"({"jsonrpc":"2.0","id":{id},"result":)" + deep + "}");
    fake.script(FakeAiStep::reply("after"));
    // Both outcomes on one client, each as its text or its error.
    auto outcomes = run(runtime, [&]() -> asio::awaitable<std::string> {
        auto client = co_await McpClient::connect("app", fake.endpoint());
        if (!client) co_return std::string("no client");
        std::string out;
        // Scripts are used up in order, one per request: the first pass meets the deep reply and
        // the second gets "after" over the same connection, which shows that the client survived.
        for (int i = 0; i < 2; ++i) {
            json params = {{"x", i}};
            auto result = co_await client->send_request("tools/call", std::move(params),
                                                        std::chrono::seconds(20));
            out += result ? result->at("content").at(0).at("text").get<std::string>()
                          : result.error().plain();
            out += "|";
        }
        co_await client->close();
        co_return out;
    }());
    EXPECT_EQ(outcomes, "MCP error: reply nests deeper than 128 levels|after|");
}

TEST_F(McpClientTest, OtherMessagesLeaveTheRequestWaiting) {
    // The binary frame carries the matching id 1, so only its kind disqualifies it; accepting it
    // would yield "binary". The last entry is a notification, which has no id at all.
    std::vector<Frame> before = {{Frame::Kind::Text, "{not json"},
                                 {Frame::Kind::Binary, reply_text("1", "binary")},
                                 {Frame::Kind::Ping, ""},
                                 {Frame::Kind::Text, R"({"jsonrpc":"2.0","method":"notify","params":{}})"}};
    // Adds 33 well-formed replies with ids 100 to 132, none of which is pending, so a pile of
    // unsolicited replies must neither answer the request nor end the connection.
    for (int i = 0; i < 33; ++i) {
        before.push_back({Frame::Kind::Text, reply_text(std::to_string(100 + i), "unsolicited")});
    }
    fake.script(FakeAiStep::reply("right").preceded_by(before));
    auto result = request();
    ASSERT_TRUE(result) << result.error().plain();
    EXPECT_EQ(result->at("content").at(0).at("text"), "right");
}

TEST_F(McpClientTest, TheEndOfTheConnection) {
    LogCapture log("taskloom::mcp");
    fake.script_close();
    auto closed = request();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().plain(), "MCP connection closed");
    // The connection's end hook logs on the connection's strand, maybe after the request resumed.
    EXPECT_TRUE(log.wait_for(spdlog::level::info, "MCP WebSocket closed"));
    // Counted after the wait, since the line may come late. request() also calls close() on the
    // connection that has already ended, and that must not log the line again.
    EXPECT_EQ(log.count(spdlog::level::info, "MCP WebSocket closed"), 1u);

    fake.script_drop();
    auto dropped = request();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().plain(), "MCP connection closed");

    // A reply queued before the close message still answers.
    fake.script(FakeAiStep::close().preceded_by({{Frame::Kind::Text, reply_text("1", "last")}}));
    auto last = request();
    ASSERT_TRUE(last) << last.error().plain();
    EXPECT_EQ(last->at("content").at(0).at("text"), "last");
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
}

// Only the first request has a script, the close. The second is sent on a connection that is
// already over and must come back with an error, without waiting for a reply that cannot arrive.
TEST_F(McpClientTest, ARequestAfterTheEndFailsAtOnce) {
    fake.script_close();
    auto outcomes = run(runtime, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto client = co_await McpClient::connect("app", fake.endpoint());
        if (!client) co_return out;
        for (int i = 0; i < 2; ++i) {
            auto result = co_await client->send_request("tools/call", json::object());
            out.push_back(result ? "ok" : result.error().plain());
        }
        out.push_back(std::to_string(client->request_id()));
        co_return out;
    }());
    // A failed connect returns an empty vector, so the size is asserted before the elements are
    // indexed.
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0], "MCP connection closed");
    // Only failure is required here, with no fixed wording. The failed request still uses up an
    // id, hence the final 2.
    EXPECT_NE(outcomes[1], "ok");
    EXPECT_EQ(outcomes[2], "2");
}

TEST_F(McpClientTest, ConnectFailureCarriesTheCause) {
    std::string endpoint;
    {
        // The inner scope destroys this service and leaves an endpoint that was valid a moment ago
        // but has nothing behind it.
        FakeAiService gone;
        endpoint = gone.endpoint();
    }
    auto client = run(runtime, [&]() -> asio::awaitable<Outcome<McpClient>> {
        co_return co_await McpClient::connect("app", endpoint);
    }());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().plain(), "Failed to connect to MCP WebSocket");
    ASSERT_EQ(client.error().causes.size(), 1u);
    // The cause is only required to be non-empty, as its wording comes from the layer below.
    EXPECT_FALSE(client.error().causes[0].empty());
}

TEST_F(McpClientTest, DroppingAClientClosesItsConnection) {
    bool live = run(runtime, [&]() -> asio::awaitable<bool> {
        auto client = co_await McpClient::connect("app", fake.endpoint());
        // The wait is evaluated while the client is still alive; the client is destroyed when the
        // coroutine ends, without a call to close(). Returning before the connection was seen live
        // would let the later check for zero pass without proving anything.
        co_return client && fake.wait_for_live_connections(1);
    }());
    EXPECT_TRUE(live);
    // Polls because the service notices the end in its own time. The total from connections()
    // stays at 1, which rules out a reconnect.
    EXPECT_TRUE(eventually([&] { return fake.live_connections() == 0; }));
    EXPECT_EQ(fake.connections(), 1u);
}

TEST_F(McpClientTest, ATimeLimitEndsTheWait) {
    fake.script_silence();
    auto result = run(runtime, [&]() -> asio::awaitable<Outcome<json>> {
        auto client = co_await McpClient::connect("app", fake.endpoint());
        if (!client) co_return zorvan::unexpected(client.error());
        // The service stays silent, so the 200 ms limit is the only thing that can end this wait.
        auto r = co_await client->send_request("tools/call", json::object(), std::chrono::milliseconds(200));
        co_await client->close();
        co_return r;
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().plain(), kMcpRequestTimedOut);
    EXPECT_TRUE(eventually([&] { return fake.live_connections() == 0; }));
}

TEST_F(McpClientTest, DebugLinesCarryNoTexts) {
    LogCapture log("taskloom::mcp");
    auto response = run(runtime, [&]() -> asio::awaitable<Outcome<AutomationStepResponse>> {
        auto client = co_await McpClient::connect("app", fake.endpoint());
        if (!client) co_return zorvan::unexpected(client.error());
        std::vector<TaskItem> tasks = {{"Step", TaskStatus::Current}};
        std::vector<std::string> outputs = {"earlier-secret"};
        auto answer = co_await client->execute_automation_step("secret-token-123", std::move(tasks),
                                                               std::move(outputs), std::string("ctx-secret"));
        co_await client->close();
        co_return answer;
    }());
    ASSERT_TRUE(response) << response.error().plain();
    // All three inputs, the prompt, the earlier output and the context, contain "secret", so one
    // search covers them. The next check covers the text of the reply.
    EXPECT_FALSE(log.mentions("secret"));
    EXPECT_FALSE(log.mentions("Done: Step"));
    auto sent = log.texts(spdlog::level::debug, "Sending MCP request: ");
    ASSERT_EQ(sent.size(), 1u);
    // The logged size must equal the length of the frame as the service received it, so it is
    // taken from there and not written as a number.
    EXPECT_EQ(sent[0], "Sending MCP request: id=1 method=tools/call (" + std::to_string(fake.received()[0].size()) +
                           " bytes)");
    EXPECT_EQ(log.texts(spdlog::level::debug, "Received MCP response: id=1 (").size(), 1u);
    // Both "Connecting" and "Connected" match this prefix, so the comparison also fixes their
    // order and that there are no further such lines.
    EXPECT_EQ(log.texts(spdlog::level::info, "Connect"),
              (std::vector<std::string>{"Connecting to MCP server at " + fake.endpoint(), "Connected to MCP server"}));
}

TEST(McpEndpoint, OnlyLoopbackWebSocketEndpointsFromTheEnvironment) {
    auto log = zorvan::log::get("taskloom");
    // A null value means the variable is unset, as opposed to set but empty; both give the default
    // endpoint.
    struct Case {
        const char* value;
        const char* endpoint;
    } cases[] = {
        {nullptr, kDefaultMcpEndpoint},
        {"", kDefaultMcpEndpoint},
        {"ws://127.0.0.1:40001/mcp", "ws://127.0.0.1:40001/mcp"},
        {"ws://example.com:8121/mcp", kDefaultMcpEndpoint},
        {"http://127.0.0.1:8121/mcp", kDefaultMcpEndpoint},
    };
    for (const auto& c : cases) {
        if (c.value) {
            setenv("ZORVAN_AI_ENDPOINT", c.value, 1);
        } else {
            unsetenv("ZORVAN_AI_ENDPOINT");
        }
        EXPECT_EQ(mcp_endpoint_from_environment(*log), c.endpoint) << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, so a value left behind would reach tests that
    // run later.
    unsetenv("ZORVAN_AI_ENDPOINT");
}

}  // namespace
}  // namespace taskloom
