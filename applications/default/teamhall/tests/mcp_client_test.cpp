// The MCP client and the identity operations against the stand-in AI and tool service
// over real sockets on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_client.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace teamhall::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvan::net::testing::run;
using zorvan::testing::FakeAiService;
using zorvan::testing::IdentityStep;

// Builds the exact request text to compare with what the service received. The keys stand in
// alphabetical order, the order in which nlohmann::json writes an object by default. The arguments
// go in as finished JSON text, so a caller must write their keys in that order too, and nothing is
// escaped here.
std::string frame(std::uint64_t id, const std::string& tool, const std::string& arguments) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" + arguments +
           R"(,"name":")" + tool + R"("}})";
}

// Each test gets its own service and runtime, so stored changes, scripted answers and received
// frames do not carry over. The runtime is declared first and is therefore destroyed after the
// service.
class McpClientTest : public ::testing::Test {
  protected:
    zorvan::net::Runtime runtime{2};
    FakeAiService service;

    // A new client starts its ids at 1, so tests that compare frames or ids rely on having one
    // client of their own. The settings are passed in here because they are fixed at the time of
    // connecting.
    McpClient connect(ClientSettings settings = {}) {
        auto client = run(runtime, McpClient::connect(service.endpoint(), settings));
        EXPECT_TRUE(client) << (client ? "" : client.error().message);
        return std::move(*client);
    }
};

// The calls run one after another and their order fixes the ids in the expected list below. A call
// added in the middle shifts the id of every later frame.
TEST_F(McpClientTest, EveryOperationSendsItsExactFrame) {
    auto client = connect();
    auto tree = run(runtime, client.list_tree());
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->size(), 2u);
    EXPECT_EQ((*tree)[0].roles[0].tools, (std::vector<std::string>{"web_search", "file_read"}));
    auto directive = run(runtime, client.get_directive("research"));
    ASSERT_TRUE(directive);
    EXPECT_EQ(directive->body, "Gather sources and summarise them.");
    EXPECT_TRUE(run(runtime, client.create_directive("ops2", "Ops two")));
    // A nullopt argument leaves its key out of the request instead of sending null, so frame 4
    // carries only the description and the id.
    EXPECT_TRUE(run(runtime, client.update_directive("ops2", std::nullopt, "About", std::nullopt)));
    EXPECT_TRUE(run(runtime, client.delete_directive("ops2")));
    auto role = run(runtime, client.get_role("research", "analyst"));
    ASSERT_TRUE(role);
    EXPECT_EQ(role->autonomy, "medium");
    EXPECT_TRUE(run(runtime, client.create_role("research", "critic", "Critic")));
    // An empty tool list is not the same as none: it is sent as "tools":[], while nullopt leaves
    // the key out. Frames 8 and 10 show the two side by side.
    EXPECT_TRUE(
        run(runtime, client.update_role("research", "critic", std::nullopt, std::nullopt,
                                        std::nullopt, std::vector<std::string>{}, std::nullopt)));
    EXPECT_TRUE(
        run(runtime, client.update_role("research", "critic", "n", "d", "high",
                                        std::vector<std::string>{"b_tool", "a_tool"}, "b")));
    // An update with nothing to change is still sent, holding only the two ids, and still uses up
    // a request id.
    EXPECT_TRUE(run(runtime, client.update_role("research", "critic", std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt)));
    EXPECT_TRUE(run(runtime, client.delete_role("research", "critic")));
    auto prime = run(runtime, client.get_prime_directive());
    ASSERT_TRUE(prime);
    EXPECT_EQ(*prime, "Serve the crew and keep it honest.");
    EXPECT_TRUE(run(runtime, client.update_prime_directive("New body")));
    auto tools = run(runtime, client.list_available_tools());
    ASSERT_TRUE(tools);
    EXPECT_EQ((*tools)[0],
              (AvailableToolEntry{"web_search", "tool-web-search", "Searches the web"}));
    auto tasks = run(runtime, client.read_tasks("research/analyst"));
    ASSERT_TRUE(tasks);
    EXPECT_EQ(*tasks, "- read the new papers");
    EXPECT_TRUE(run(runtime, client.update_tasks("research/analyst", "c")));
    auto learnings = run(runtime, client.read_learnings("research/scribe"));
    ASSERT_TRUE(learnings);
    // A role without learnings reads as a successful empty text, not as an error.
    EXPECT_EQ(*learnings, "");
    EXPECT_TRUE(run(runtime, client.update_learnings("research/scribe", "l")));
    // Reading the prime directive a second time shows that the update reached the store and that
    // the client does not answer from an earlier reply.
    auto again = run(runtime, client.get_prime_directive());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "New body");

    // Object keys are sorted but array values are not: frame 9 has autonomy first among its keys
    // and keeps b_tool before a_tool. The create calls send an empty body although the caller gave
    // none, whereas the updates leave absent fields out.
    const std::vector<std::string> expected = {
        frame(1, "identity_list_tree", "{}"),
        frame(2, "identity_get_directive", R"({"directive_id":"research"})"),
        frame(3, "identity_create_directive", R"({"body":"","id":"ops2","name":"Ops two"})"),
        frame(4, "identity_update_directive", R"({"description":"About","directive_id":"ops2"})"),
        frame(5, "identity_delete_directive", R"({"directive_id":"ops2"})"),
        frame(6, "identity_get_role", R"({"directive_id":"research","role_id":"analyst"})"),
        frame(7, "identity_create_role",
              R"({"body":"","directive_id":"research","id":"critic","name":"Critic"})"),
        frame(8, "identity_update_role",
              R"({"directive_id":"research","role_id":"critic","tools":[]})"),
        frame(
            9, "identity_update_role",
            R"({"autonomy":"high","body":"b","description":"d","directive_id":"research","name":"n","role_id":"critic","tools":["b_tool","a_tool"]})"),
        frame(10, "identity_update_role", R"({"directive_id":"research","role_id":"critic"})"),
        frame(11, "identity_delete_role", R"({"directive_id":"research","role_id":"critic"})"),
        frame(12, "identity_get_prime_directive", "{}"),
        frame(13, "identity_update_prime_directive", R"({"body":"New body"})"),
        frame(14, "list_available_tools", "{}"),
        frame(15, "role_read_tasks", R"({"role_path":"research/analyst"})"),
        frame(16, "role_update_tasks", R"({"content":"c","role_path":"research/analyst"})"),
        frame(17, "role_read_learnings", R"({"role_path":"research/scribe"})"),
        frame(18, "role_update_learnings", R"({"content":"l","role_path":"research/scribe"})"),
        frame(19, "identity_get_prime_directive", "{}"),
    };
    EXPECT_EQ(service.received(), expected);
    // The store keeps what it is sent; the client sends what it is given.
    EXPECT_EQ(service.identity().prime_directive(), "New body");
    EXPECT_EQ(service.identity().tasks("research/analyst"), "c");
    EXPECT_EQ(service.identity().learnings("research/scribe"), "l");
}

TEST_F(McpClientTest, FailedCallsUseUpTheirIds) {
    auto client = connect();
    // A scripted step answers one call of its tool and is then used up. The first get_role
    // therefore fails with boom, and the next one gets the store's own answer about a role it does
    // not have.
    service.identity().script("identity_get_role", IdentityStep::error(-32000, "boom"));
    service.identity().script("identity_get_directive", IdentityStep::reply("not json"));
    auto role = run(runtime, client.get_role("research", "x"));
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().message, "MCP error: boom");
    auto missing = run(runtime, client.get_role("research", "nobody"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "MCP error: Role not found: research/nobody");
    // This reply arrives as a normal result, and only the decoding of its text fails. The error
    // names the operation's record and has no "MCP error: " prefix, which marks errors reported by
    // the server.
    auto directive = run(runtime, client.get_directive("research"));
    ASSERT_FALSE(directive);
    EXPECT_EQ(directive.error().message, "Failed to parse directive detail");
    EXPECT_TRUE(run(runtime, client.list_tree()));
    auto received = service.received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[3], frame(4, "identity_list_tree", "{}"));
    // The counter holds the last id given out, not the next one: after three failures and one
    // success it is 4, the same id as in the last frame.
    EXPECT_EQ(client.request_id(), 4u);
}

// A reply that cannot be matched to the waiting call is dropped, so the call runs into its time
// limit. A matched reply is then read for an error first and a result second.
TEST_F(McpClientTest, RepliesAreMatchedOnlyByAStrictIdAndReadStrictly) {
    ClientSettings settings;
    // Six of the cases end only by running out of time, so a short limit keeps their total wait
    // near 1.8 seconds.
    settings.call_timeout = 300ms;
    auto client = connect(settings);
    struct Case {
        const char* name;
        std::string raw;
        // The outer optional is needed because JSON null is itself a valid result: the "null
        // result" case expects success with null, while nullopt expects a failure.
        std::optional<json> result;  // none: the call fails with `error`
        std::string error;
    };
    const std::string ok = R"("result":{"content":[{"type":"text","text":"ok"}]})";
    // The service puts the id of the current request in place of {id}, so in the third case
    // "{id}.0" is sent as 3.0 and in the fourth "-{id}" as -4. An error member that does not
    // decode is ignored: the result beside it is used, or the call reports that there is none. An
    // error that does decode wins over a result.
    const Case cases[] = {
        {"integer id", R"({"jsonrpc":"2.0","id":{id},)" + ok + "}",
         json{{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}}, ""},
        {"id as string", R"({"jsonrpc":"2.0","id":"{id}",)" + ok + "}", std::nullopt,
         "MCP request timed out"},
        {"id 1.0", R"({"jsonrpc":"2.0","id":{id}.0,)" + ok + "}", std::nullopt,
         "MCP request timed out"},
        {"negative id", R"({"jsonrpc":"2.0","id":-{id},)" + ok + "}", std::nullopt,
         "MCP request timed out"},
        {"no id", R"({"jsonrpc":"2.0",)" + ok + "}", std::nullopt, "MCP request timed out"},
        {"id twice", R"({"id":0,"id":{id},)" + ok + "}", std::nullopt, "MCP request timed out"},
        {"trailing garbage", R"({"id":{id},"result":1} x)", std::nullopt, "MCP request timed out"},
        {"trailing white space", "{\"id\":{id},\"result\":1} \n", json(1), ""},
        {"code over 32 bits, with result",
         R"({"id":{id},"error":{"code":2147483648,"message":"m"},"result":2})", json(2), ""},
        {"code over 32 bits, no result", R"({"id":{id},"error":{"code":2147483648,"message":"m"}})",
         std::nullopt, "No result in response"},
        {"code 1.0", R"({"id":{id},"error":{"code":1.0,"message":"m"}})", std::nullopt,
         "No result in response"},
        {"code missing, with result", R"({"id":{id},"error":{"message":"m"},"result":3})", json(3),
         ""},
        {"error beside result", R"({"id":{id},"error":{"code":-1,"message":"both"},"result":4})",
         std::nullopt, "MCP error: both"},
        {"error as pair", R"({"id":{id},"error":[5,"pair"]})", std::nullopt, "MCP error: pair"},
        {"null result", R"({"id":{id},"result":null})", json(nullptr), ""},
        {"neither", R"({"id":{id},"jsonrpc":"2.0"})", std::nullopt, "No result in response"},
    };
    // All cases share one connection, so a dropped reply must also leave the client able to match
    // the next one.
    for (const auto& c : cases) {
        service.script_raw(c.raw);
        auto outcome = run(runtime, client.call_tool("context_converse", json::object()));
        if (c.result) {
            ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
            EXPECT_EQ(*outcome, *c.result) << c.name;
        } else {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error().message, c.error) << c.name;
        }
    }
    EXPECT_TRUE(client.connected());
    // Every case took exactly one id, including those whose reply was never matched.
    EXPECT_EQ(client.request_id(), std::size(cases));
}

// The replies go wrong at two levels. Some carry a text that does not decode into the record,
// which gives the operation's own parse message; others hold no usable text at all, which gives
// the general format message.
TEST_F(McpClientTest, ToolTextsOfTheWrongShapeFailWithTheOperationsMessage) {
    auto client = connect();
    auto& identity = service.identity();
    identity.script("identity_list_tree", IdentityStep::reply(R"({"id":"d"})"));
    identity.script("identity_get_role", IdentityStep::reply(R"({"id":"r","name":"R"})"));
    // Each list would decode alone; it is the second value after the first that makes the text
    // invalid.
    identity.script("list_available_tools", IdentityStep::reply("[] []"));
    identity.script("identity_get_directive",
                    IdentityStep::raw(R"({"id":{id},"result":{"content":[]}})"));
    identity.script("role_read_tasks", IdentityStep::raw(R"({"id":{id},"result":{"content":[]}})"));
    identity.script("role_read_learnings",
                    IdentityStep::raw(R"({"id":{id},"result":{"content":[{"text":7}]}})"));
    identity.script("identity_get_prime_directive",
                    IdentityStep::raw(R"({"id":{id},"result":null})"));
    EXPECT_EQ(run(runtime, client.list_tree()).error().message, "Failed to parse identity tree");
    EXPECT_EQ(run(runtime, client.get_role("d", "r")).error().message,
              "Failed to parse role detail");
    EXPECT_EQ(run(runtime, client.list_available_tools()).error().message,
              "Failed to parse available tools");
    EXPECT_EQ(run(runtime, client.get_directive("d")).error().message,
              "Invalid MCP response format");
    // Tasks and learnings are plain text, and a result without a usable text reads as empty here.
    // The same empty content makes get_directive fail, and even the number 7 in place of a text
    // gives "" for the learnings.
    EXPECT_EQ(*run(runtime, client.read_tasks("d/r")), "");
    EXPECT_EQ(*run(runtime, client.read_learnings("d/r")), "");
    EXPECT_EQ(run(runtime, client.get_prime_directive()).error().message,
              "Invalid MCP response format");
}

// The server can report a tool's failure inside a normal result by setting isError. The client
// must turn that into an error with the same prefix as a protocol error, or a refused read would
// pass its message off as the tasks.
TEST_F(McpClientTest, AResultFlaggedAsAToolErrorFailsTheOperation) {
    auto client = connect();
    service.identity().script("identity_delete_role", IdentityStep::tool_error("no such role"));
    service.identity().script("role_read_tasks", IdentityStep::tool_error("denied"));
    // An update has no use for the text of its result, yet the flag must still be checked. With no
    // content to quote, the message ends after the prefix.
    service.identity().script("role_update_tasks",
                              IdentityStep::raw(R"({"id":{id},"result":{"isError":true}})"));
    auto deleted = run(runtime, client.delete_role("research", "analyst"));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "MCP error: no such role");
    auto tasks = run(runtime, client.read_tasks("research/analyst"));
    ASSERT_FALSE(tasks);
    EXPECT_EQ(tasks.error().message, "MCP error: denied");
    auto updated = run(runtime, client.update_tasks("research/analyst", "x"));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, "MCP error: ");
    // The store was not touched by the scripted answers.
    EXPECT_EQ(service.identity().tasks("research/analyst"), "- read the new papers");
}

TEST_F(McpClientTest, ACallThatOutlastsItsLimitFailsAndItsLateReplyIsDropped) {
    ClientSettings settings;
    settings.call_timeout = 1s;
    auto client = connect(settings);
    service.identity().script("identity_get_directive",
                              IdentityStep::reply(R"({"id":"late","name":"Late"})").after(1500ms));
    auto late = run(runtime, client.get_directive("research"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "MCP request timed out");
    // The late reply comes while the second call waits: it is dropped by its id, and
    // the second call gets its own.
    auto next = run(runtime, client.get_directive("research"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->id, "research");
}

// The three calls meet the closed connection at different stages: the first is waiting for its
// reply, the second is accepted but cannot be written, and the third is refused at once because
// the writer has ended. This is why the last message differs.
TEST_F(McpClientTest, AServerCloseFailsTheCallThenTheWriterFailsTheNext) {
    auto client = connect();
    // The capture starts after connecting, so the counts below cover only these calls and the
    // close.
    zorvan::testing::LogCapture log("teamhall::mcp");
    service.script_close();
    auto first = run(runtime, client.list_tree());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "MCP connection closed");
    // The closing is noticed in the background and may come after the first call has returned.
    // Waiting for its log line makes sure that the second call starts on a connection already
    // known to be closed.
    ASSERT_TRUE(zorvan::net::testing::eventually(
        [&] { return log.count(spdlog::level::info, "MCP WebSocket closed") == 1; }));
    auto second = run(runtime, client.list_tree());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "MCP connection closed");
    EXPECT_EQ(log.texts(spdlog::level::err, "Failed to send MCP request: ").size(), 1u);
    auto third = run(runtime, client.list_tree());
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "Failed to send MCP request");
    EXPECT_FALSE(client.connected());
    // The third call uses an id although it is refused, so ids count attempts and not frames sent.
    EXPECT_EQ(client.request_id(), 3u);
    // Only the first two calls log a request as being sent; the third fails before that point.
    EXPECT_EQ(log.texts(spdlog::level::debug, "Sending MCP request: ").size(), 2u);
}

// A message over the limit ends the whole connection, not just the call that waits for it. The
// waiting call sees a plain close, and the reason is found only in the log.
TEST_F(McpClientTest, AReplyOverTheReadLimitEndsTheConnectionWithAnError) {
    ClientSettings settings;
    settings.read_limit = 4096;
    auto client = connect(settings);
    zorvan::testing::LogCapture log("teamhall::mcp");
    // At 8192 characters the text alone is twice the limit of 4096, so the outcome does not depend
    // on the size of the JSON around it.
    service.script_reply(std::string(8192, 'x'));
    auto outcome = run(runtime, client.call_tool("context_converse", json::object()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "MCP connection closed");
    EXPECT_FALSE(client.connected());
    // The error line may be written after the call has returned, so it is awaited instead of read
    // once.
    ASSERT_TRUE(zorvan::net::testing::eventually(
        [&] { return log.texts(spdlog::level::err, "MCP WebSocket error: ").size() == 1; }));
    // The default limit is pinned here as 16777216 bytes, because the test itself runs with a much
    // smaller one.
    EXPECT_EQ(ClientSettings{}.read_limit, 16u * 1024 * 1024);
}

TEST_F(McpClientTest, ASeedFileReplacesTheStoreAndToolIdsNeedNotBeNames) {
    const std::string path = ::testing::TempDir() + "teamhall_identity_seed.json";
    {
        // The stream lives in its own block so that it is flushed and closed before the service
        // reads the file.
        std::ofstream out(path);
        out << R"({"prime_directive":"Plain prime",
                   "directives":[{"id":"d1","name":"One","roles":[
                     {"id":"r1","name":"R","autonomy":"high","tools":["grep"],"files":[]}]}],
                   "available_tools":[{"name":"grep","id":"tool-7"}],
                   "tasks":{"d1/r1":"seeded"}})";
    }
    service.identity().seed_file(path);
    // The file can go at once because everything below is answered from what the service has
    // already loaded.
    std::remove(path.c_str());
    auto client = connect();
    auto tree = run(runtime, client.list_tree());
    ASSERT_TRUE(tree);
    // The seed gives neither a directive in the role nor any descriptions. The tree comes back
    // with d1, the parent's id, as the role's directive and with the descriptions absent.
    EXPECT_EQ(
        *tree,
        (std::vector<DirectiveTree>{
            {"d1", "One", std::nullopt, {{"r1", "R", "d1", std::nullopt, "high", {"grep"}, {}}}}}));
    auto tools = run(runtime, client.list_available_tools());
    ASSERT_TRUE(tools);
    // The tool's name and id differ, and the client hands on both unchanged. The missing
    // description becomes an empty string.
    EXPECT_EQ(*tools, (std::vector<AvailableToolEntry>{{"grep", "tool-7", ""}}));
    EXPECT_EQ(*run(runtime, client.read_tasks("d1/r1")), "seeded");
    // Without front matter the update replaces the whole text.
    EXPECT_TRUE(run(runtime, client.update_prime_directive("New")));
    EXPECT_EQ(service.identity().prime_directive(), "New");
    // A seed that is not an object and a directive without an id are both refused with an
    // exception, so a broken seed fails the test where it is loaded.
    EXPECT_THROW(service.identity().seed(json::array()), std::exception);
    EXPECT_THROW(service.identity().seed(json{{"directives", {{{"name", "no id"}}}}}),
                 std::exception);
}

// This test stands outside the fixture because it needs an endpoint with no service behind it.
TEST(McpClientConnectTest, NothingListeningFailsAtOnce) {
    zorvan::net::Runtime runtime{2};
    std::string endpoint;
    {
        // Starting a service and destroying it at the end of the block gives a well-formed
        // endpoint on which nothing listens any more.
        FakeAiService gone;
        endpoint = gone.endpoint();
    }
    zorvan::testing::LogCapture log("teamhall::mcp");
    auto client = run(runtime, McpClient::connect(endpoint));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, "Failed to connect to MCP WebSocket");
    // The message is fixed and the underlying reason is kept apart in cause. Its wording depends
    // on the system, so the test asks only that it is not empty.
    EXPECT_FALSE(client.error().cause.empty());
    EXPECT_EQ(log.count(spdlog::level::info, "Connecting to MCP server at " + endpoint), 1u);
    // The line that announces the attempt is logged before the outcome is known, so a failed
    // attempt leaves that line without the one that confirms a connection.
    EXPECT_EQ(log.count(spdlog::level::info, "Connected to MCP server"), 0u);
    EXPECT_STREQ(kDefaultEndpoint, "ws://127.0.0.1:8121/mcp");
}

}  // namespace
}  // namespace teamhall::mcp
