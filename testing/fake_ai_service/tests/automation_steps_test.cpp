/*
 * Drives a FakeAiService over a real WebSocket and checks how it answers "automation" calls of
 * context_converse. automation_call() builds the request, exchange() sends it and gathers what
 * comes back, and tool_text() unwraps the text inside the JSON-RPC reply. The parts depend on each
 * other: automation_call() writes id 1, which exchange() looks for to know the exchange is over.
 */
#include "zorvan/testing/fake_ai_service.hpp"

#include "zorvan/net/asio.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/runtime.hpp"

namespace zorvan::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

// Sends one request and records every message up to and including the first text
// message that carries an id; pings seen meanwhile are counted.
struct Exchange {
    // In arrival order. The kind prefix lets a test tell a binary message from a text one;
    // tool_text() relies on "text:" being five characters long.
    std::vector<std::string> messages;  // "text:...", "binary:..."
    int pings = 0;
};

Exchange exchange(const std::string& url, const std::string& request) {
    net::Runtime rt(1);
    // Shared with the control handler, so the counter lives as long as the connection may call it.
    // It is atomic because the coroutine runs on the runtime while the calling thread waits and
    // then reads the count.
    auto pings = std::make_shared<std::atomic<int>>(0);
    auto task = [&]() -> asio::awaitable<Exchange> {
        Exchange out;
        auto conn = co_await net::ClientSocket::connect(url);
        // A failed connect or send yields no messages, which the size assertions in the tests then
        // catch.
        if (!conn) co_return out;
        conn->on_control([pings](net::ClientControl control) {
            if (control == net::ClientControl::Ping) ++*pings;
        });
        if (!(co_await conn->send_text(request))) co_return out;
        for (;;) {
            auto in = co_await conn->read(2s);
            if (in.kind == net::ClientIncoming::Kind::Binary) {
                out.messages.push_back("binary:" + in.data);
                continue;
            }
            // Anything but text or binary ends the exchange, so a silent service yields what was
            // gathered so far.
            if (in.kind != net::ClientIncoming::Kind::Text) break;
            out.messages.push_back("text:" + in.data);
            // A match on the raw text: the reply must be compact JSON, and a scripted text that
            // contained this sequence would end the exchange early.
            if (in.data.find("\"id\":1") != std::string::npos) break;
        }
        co_return out;
    };
    // The task captures its surroundings by reference; that holds because get() below keeps this
    // frame alive until the coroutine has finished.
    auto fut = asio::co_spawn(asio::make_strand(rt.io_context()), task, asio::use_future);
    Exchange result = fut.get();
    result.pings = pings->load();
    return result;
}

std::string automation_call(const json& tasks) {
    json params = {{"name", "context_converse"},
                   {"arguments", {{"request_type", "automation"}, {"automation_payload", {{"task_list", tasks}}}}}};
    return json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", params}}.dump();
}

std::string tool_text(const std::string& message) {
    // Drops the "text:" prefix before parsing. An error reply has no result to unwrap, so this
    // suits successful tool calls only.
    return json::parse(message.substr(5))["result"]["content"][0]["text"].get<std::string>();
}

// The output is "Done: " plus the description of the task whose status is "current", here "B:
// second"; an empty list leaves just "Done: ". The default reply set on the service must not show
// up.
TEST(FakeAiAutomation, AnswersWithAStepResponseNamingTheCurrentTask) {
    FakeAiService service;
    service.set_default_reply("plain default");
    auto got = exchange(service.endpoint(),
                        automation_call(json::parse(R"([{"description":"A: first","status":"completed"},
                                                        {"description":"B: second","status":"current"},
                                                        {"description":"C","status":"pending"}])")));
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(json::parse(tool_text(got.messages[0])),
              json::parse(R"({"next_context":null,"output":"Done: B: second","success":true,"tool_calls":[]})"));
    auto none = exchange(service.endpoint(), automation_call(json::array()));
    ASSERT_EQ(none.messages.size(), 1u);
    EXPECT_EQ(json::parse(tool_text(none.messages[0]))["output"], "Done: ");
}

// Four scripted frames and the answer make four messages and one ping, since pings are counted
// apart. The scripted reply comes back verbatim, without the step response of the test above.
TEST(FakeAiAutomation, AScriptedStepSendsItsMessagesFirst) {
    FakeAiService service;
    service.script(FakeAiStep::reply("answer").preceded_by({{ScriptedRpcFrame::Kind::Text, "first"},
                                                            {ScriptedRpcFrame::Kind::Binary, "bytes"},
                                                            {ScriptedRpcFrame::Kind::Ping, ""},
                                                            {ScriptedRpcFrame::Kind::Text, "second"}}));
    auto got = exchange(service.endpoint(), automation_call(json::array()));
    ASSERT_EQ(got.messages.size(), 4u);
    EXPECT_EQ(got.messages[0], "text:first");
    EXPECT_EQ(got.messages[1], "binary:bytes");
    EXPECT_EQ(got.messages[2], "text:second");
    EXPECT_EQ(tool_text(got.messages[3]), "answer");
    EXPECT_EQ(got.pings, 1);
}

}  // namespace
}  // namespace zorvan::testing
