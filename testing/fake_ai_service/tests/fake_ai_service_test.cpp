/*
 * Checks the JSON-RPC replies of FakeAiService, its handling of connections, and the scripted
 * delays of IdentityStore. The service tests go through talk(), which opens a new connection per
 * call and turns a failed connect into a "connect: ..." entry, so replies and refusals can be
 * compared as plain lists. The store test calls the store directly and looks at the step it
 * returns.
 */
#include "zorvan/testing/fake_ai_service.hpp"

#include "zorvan/net/asio.hpp"

#include <gtest/gtest.h>

#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/identity_store.hpp"

namespace zorvan::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sends each request and collects the one reply it gets (or "" after 2 s of silence).
std::vector<std::string> talk(const std::string& url, std::vector<std::string> requests) {
    net::Runtime rt(1);
    auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto conn = co_await net::ClientSocket::connect(url);
        if (!conn) {
            // Lets a test compare the refusal text; with no requests, a list that stays empty
            // therefore means the connection was accepted.
            out.push_back("connect: " + conn.error().text);
            co_return out;
        }
        for (auto& request : requests) {
            // Requests go strictly one at a time: the next is sent after the reply to the last, so
            // replies line up with requests by index.
            if (!(co_await conn->send_text(request))) break;
            auto in = co_await conn->read(2s);
            out.push_back(in.kind == net::ClientIncoming::Kind::Text ? in.data : "");
            // After silence or a closed connection the remaining requests are not sent, leaving a
            // shorter list that ends in "".
            if (in.kind != net::ClientIncoming::Kind::Text) break;
        }
        co_return out;
    };
    auto fut = asio::co_spawn(asio::make_strand(rt.io_context()), task, asio::use_future);
    // Blocks until the coroutine ends, which keeps the url and requests it refers to alive; an
    // exception thrown in it is rethrown here.
    return fut.get();
}

// The two scripted steps are used up in order by the first two calls, and the third falls back to
// the default reply. Requests 6 to 8 are refused for their method or tool name.
TEST(FakeAiServiceTest, AnswersToolCallsScriptedOrByDefaultAndRefusesTheRest) {
    FakeAiService service;
    service.set_default_reply("default");
    service.script_error(-32000, "busy");
    // "{id}" is replaced by the request's id inside the quotes, so id 5 comes back as the string
    // "5".
    service.script_raw(R"({"id":"{id}","custom":true})");
    const std::string call =
        R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"name":"context_converse"}})";
    auto replies = talk(service.endpoint(),
                        {call, call, call, R"({"id":6,"jsonrpc":"2.0","method":"initialize"})",
                         R"({"id":7,"method":"tools/call","params":{"name":"other_tool"}})",
                         R"({"id":8,"method":7,"params":"x"})"});
    // Compared as exact text, so the member order counts: nlohmann::json writes object keys
    // sorted, while the raw script keeps its own order. The last request has the number 7 as its
    // method, which reads as an empty name in the message.
    EXPECT_EQ(
        replies,
        (std::vector<std::string>{
            R"({"error":{"code":-32000,"message":"busy"},"id":5,"jsonrpc":"2.0"})",
            R"({"id":"5","custom":true})",
            R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"default","type":"text"}]}})",
            R"({"error":{"code":-32601,"message":"Method not found: initialize"},"id":6,"jsonrpc":"2.0"})",
            R"({"error":{"code":-32602,"message":"Unknown tool: other_tool"},"id":7,"jsonrpc":"2.0"})",
            R"({"error":{"code":-32601,"message":"Method not found: "},"id":8,"jsonrpc":"2.0"})"}));
    // Refused requests are recorded as well, so all six are there.
    EXPECT_EQ(service.received().size(), 6u);
    EXPECT_EQ(service.received()[0], call);
}

// A wrong path and a refusing service look the same to the client: the handshake is declined.
TEST(FakeAiServiceTest, ListensOnlyOnItsPathAndCanRefuse) {
    FakeAiService service;
    std::string other = "ws://127.0.0.1:" + std::to_string(service.port()) + "/other";
    const std::vector<std::string> declined = {
        "connect: The WebSocket handshake was declined by the remote peer"};
    EXPECT_EQ(talk(other, {}), declined);
    service.refuse_connections();
    EXPECT_EQ(talk(service.endpoint(), {}), declined);
    service.refuse_connections(false);
    EXPECT_TRUE(talk(service.endpoint(), {}).empty());
    // Declined handshakes count as attempts: one on the wrong path, one while refusing and one
    // accepted. Only the last is waited for as a connection.
    EXPECT_EQ(service.attempts(), 3u);
    EXPECT_TRUE(service.wait_for_connections(1));
}

// A stored step slows a tool without changing its answer; the steps after it act again.
TEST(FakeAiServiceTest, AStoredStepGivesTheStoresOwnAnswerAfterItsDelay) {
    IdentityStore store;
    const nlohmann::json role = {{"directive_id", "research"}, {"role_id", "analyst"}};
    // The unscripted answer, taken before any step is stored, is the baseline for the slowed ones.
    const auto plain = store.answer("identity_get_role", role);
    ASSERT_TRUE(plain);
    store.script("identity_get_role", IdentityStep::stored().after(3000ms));
    store.script("identity_get_role", IdentityStep::stored());
    // Two steps serve three calls: the first delays by 3000 ms, the second has no delay, and the
    // third call finds no step left and gets the normal answer.
    for (auto delay : {3000ms, 0ms, 0ms}) {
        const auto slowed = store.answer("identity_get_role", role);
        ASSERT_TRUE(slowed);
        EXPECT_EQ(slowed->action, ScriptedRpcStep::Action::Result);
        EXPECT_EQ(slowed->result, plain->result);
        EXPECT_EQ(slowed->delay, delay);
    }
    // A call the store refuses is refused after the delay too.
    store.script("identity_get_role", IdentityStep::stored().after(500ms));
    // The empty object lacks both directive_id and role_id, so the store refuses it; the step's
    // delay must be carried over to the error.
    const auto refused = store.answer("identity_get_role", nlohmann::json::object());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->action, ScriptedRpcStep::Action::Error);
    EXPECT_EQ(refused->delay, 500ms);
}

}  // namespace
}  // namespace zorvan::testing
