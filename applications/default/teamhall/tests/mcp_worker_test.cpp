// The MCP worker task against the stand-in AI and tool service over real sockets.

#include <gtest/gtest.h>

#include "zorvan/net/asio.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/mcp_worker.hpp"
#include "main/request_queue.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace teamhall {
namespace {

using namespace std::chrono_literals;
using zorvan::testing::FakeAiService;
using zorvan::testing::IdentityStep;
namespace rq = request;
namespace rs = response;

// Runs the worker coroutine against a fake service over real sockets and checks, request by
// request, what it answers and what reaches the service. A test starts the worker, puts requests
// in with send(), and takes answers out with next(); in between, the worker turns each request
// into tool calls. Answers are compared strictly in arrival order, so a surplus or missing one
// shifts the checks after it. Replies are scripted on the fake before the request that should meet
// them is sent. Outage tests destroy the fake or cut its connections, and watch the log as well as
// the answers.
class McpWorkerTest : public ::testing::Test {
  protected:
    // Declared first and so destroyed last: the worker runs on this runtime's io_context, which
    // has to outlive the channels and the service.
    zorvan::net::Runtime runtime{2};
    // Optional so that a test can take the service away with reset() and bring it back on the same
    // port with emplace().
    std::optional<FakeAiService> service{std::in_place};
    WorkerChannels channels = make_worker_channels();

    // Moves the worker's two channel ends out of the fixture, so it can be called once per test.
    // The coroutine is detached: nothing here waits for its end, and a test sees it only through
    // answers and log lines.
    void start(WorkerSettings settings) {
        boost::asio::co_spawn(
            runtime.io_context(),
            run_mcp_worker(std::move(channels.request_receiver),
                           std::move(channels.response_sender), std::move(settings)),
            boost::asio::detached);
    }
    // Needs a live service, because it takes the endpoint from it. Timeouts and back-off keep
    // their defaults.
    void start() {
        WorkerSettings settings;
        settings.endpoint = service->endpoint();
        start(std::move(settings));
    }

    // The assertion ends only this helper, not the calling test; a refused request still marks the
    // test as failed.
    void send(WorkerRequest request) { ASSERT_TRUE(channels.requests->send(std::move(request))); }

    // Waits for one answer and removes it from the channel. If none comes, the failure is recorded
    // and a marked error is returned, so callers can compare the result without checking for
    // empty.
    WorkerResponse next() {
        std::optional<WorkerResponse> out;
        // The poll stops at the first answer taken, so one call never consumes two.
        bool arrived = zorvan::net::testing::eventually([&] {
            auto taken = channels.responses.try_recv();
            if (taken) out = std::move(*taken);
            return out.has_value();
        });
        if (!arrived) ADD_FAILURE() << "no response";
        return out ? std::move(*out) : WorkerResponse(rs::Error{"(none)"});
    }

    // Nothing arrives for a while (used only to show that nothing more comes).
    bool quiet(std::chrono::milliseconds span) {
        auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            // size() looks without taking, so an unexpected answer is still there for a later
            // next().
            if (channels.responses.size() > 0) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// Requests run against the fake's own store, so later rows see what earlier ones changed. The
// answers are checked first, then the raw calls that produced them.
TEST_F(McpWorkerTest, EachRequestIsServedThroughItsToolAndAnsweredInOrder) {
    start();
    struct Case {
        WorkerRequest request;
        // A list, because loading role files gives two answers to one request.
        std::vector<WorkerResponse> answers;
    };
    // The order matters: "ops2" and "critic" are created, updated and then deleted, and the tasks
    // and learnings are read before they are overwritten.
    const std::vector<Case> cases = {
        // A load's answer carries its number back.
        {rq::GetDirective{"research", 4},
         {rs::DirectiveLoaded{
             {"research", "Research", "Find things out", "Gather sources and summarise them."},
             "research",
             4}}},
        {rq::CreateDirective{"ops2", "Ops two"}, {rs::DirectiveCreated{"ops2"}}},
        {rq::UpdateDirective{"ops2", "Ops 2", {}, {}}, {rs::DirectiveUpdated{}}},
        {rq::DeleteDirective{"ops2"}, {rs::DirectiveDeleted{}}},
        {rq::GetRole{"research", "analyst", 5},
         {rs::RoleLoaded{{"analyst",
                          "Analyst",
                          "research",
                          "Reads and weighs sources",
                          "medium",
                          {"web_search", "file_read"},
                          "Weigh every source."},
                         "research",
                         "analyst",
                         5}}},
        {rq::CreateRole{"research", "critic", "Critic"}, {rs::RoleCreated{"research", "critic"}}},
        {rq::UpdateRole{"research", "critic", {}, {}, {}, std::vector<std::string>{}, {}},
         {rs::RoleUpdated{}}},
        {rq::UpdateRole{"research", "critic", {}, {}, {}, {}, {}}, {rs::RoleUpdated{}}},
        {rq::DeleteRole{"research", "critic"}, {rs::RoleDeleted{}}},
        {rq::GetPrimeDirective{6},
         {rs::PrimeDirectiveLoaded{"Serve the crew and keep it honest.", 6}}},
        {rq::UpdatePrimeDirective{"B"}, {rs::PrimeDirectiveUpdated{}}},
        {rq::LoadRoleFiles{"research", "analyst"},
         {rs::TasksLoaded{"- read the new papers", "research", "analyst"},
          rs::LearningsLoaded{"Preprints need a second source.", "research", "analyst"}}},
        {rq::UpdateTasks{"research", "analyst", "t"}, {rs::TasksUpdated{}}},
        {rq::UpdateLearnings{"research", "analyst", "l"}, {rs::LearningsUpdated{}}},
    };
    // Queued all at once: served one at a time, in order.
    for (const auto& c : cases) send(c.request);
    // These make sixteen requests in all, below the channel's capacity of 32, so none is left in
    // the outbox and offer() is not needed.
    send(rq::LoadTree{});
    send(rq::LoadAvailableTools{});
    for (const auto& c : cases) {
        for (const auto& expected : c.answers) {
            // index() is the request's position in its variant, which tells a reader of the
            // failure which kind of request it was.
            EXPECT_EQ(next(), expected) << "request " << c.request.index();
        }
    }
    auto tree = next();
    // An assertion, since std::get on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<rs::TreeLoaded>(tree));
    // "ops2" was created and deleted earlier in the same run, so the count is back at the two
    // seeded directives.
    EXPECT_EQ(std::get<rs::TreeLoaded>(tree).directives.size(), 2u);
    auto tools = next();
    ASSERT_TRUE(std::holds_alternative<rs::AvailableToolsLoaded>(tools));
    EXPECT_EQ(std::get<rs::AvailableToolsLoaded>(tools).tools[2].id, "tool-shell");

    auto received = service->received();
    // Fourteen rows and two more requests make sixteen, and the role files need two calls, which
    // gives 17.
    ASSERT_EQ(received.size(), 17u);
    // A tools list that is set but empty goes out as [], which clears the role's tools. Ids count
    // from 1 on this connection, so entry 6 carries id 7.
    EXPECT_EQ(
        received[6],
        R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"directive_id":"research","role_id":"critic","tools":[]},"name":"identity_update_role"}})");
    // With tools unset the key is left out altogether. The two forms must stay distinct, or an
    // update of another field would wipe the tools.
    EXPECT_EQ(
        received[7],
        R"({"id":8,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"directive_id":"research","role_id":"critic"},"name":"identity_update_role"}})");
    // Directive and role id are joined with a slash into one role_path. This is the second call of
    // the role files request.
    EXPECT_EQ(
        received[12],
        R"({"id":13,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"role_path":"research/analyst"},"name":"role_read_learnings"}})");
    // The write is stored under the same joined path that the reads use.
    EXPECT_EQ(service->identity().tasks("research/analyst"), "t");
}

// Goes through the request kinds with a scripted error for each tool, and checks that one failure
// neither stops the worker nor leaks into the next answer.
TEST_F(McpWorkerTest, AFailedRequestIsAnsweredWithItsPrefixAndTheNextIsServed) {
    start();
    // Tools and messages pair up by position; role files have two of each, the others one.
    struct Case {
        WorkerRequest request;
        std::vector<std::string> tools;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {rq::LoadTree{}, {"identity_list_tree"}, {"Load tree failed: "}},
        {rq::GetDirective{"d"}, {"identity_get_directive"}, {"Get directive failed: "}},
        {rq::CreateDirective{"d", "D"},
         {"identity_create_directive"},
         {"Create directive failed: "}},
        {rq::UpdateDirective{"d", "D", {}, {}},
         {"identity_update_directive"},
         {"Update directive failed: "}},
        {rq::DeleteDirective{"d"}, {"identity_delete_directive"}, {"Delete directive failed: "}},
        {rq::GetRole{"d", "r"}, {"identity_get_role"}, {"Get role failed: "}},
        {rq::CreateRole{"d", "r", "R"}, {"identity_create_role"}, {"Create role failed: "}},
        {rq::UpdateRole{"d", "r", {}, {}, "low", {}, {}},
         {"identity_update_role"},
         {"Update role failed: "}},
        {rq::DeleteRole{"d", "r"}, {"identity_delete_role"}, {"Delete role failed: "}},
        {rq::GetPrimeDirective{},
         {"identity_get_prime_directive"},
         {"Get prime directive failed: "}},
        {rq::UpdatePrimeDirective{"b"},
         {"identity_update_prime_directive"},
         {"Update prime directive failed: "}},
        {rq::LoadAvailableTools{}, {"list_available_tools"}, {"Load available tools failed: "}},
        {rq::LoadRoleFiles{"d", "r"},
         {"role_read_tasks", "role_read_learnings"},
         {"Read tasks failed: ", "Read learnings failed: "}},
        {rq::UpdateTasks{"d", "r", "c"}, {"role_update_tasks"}, {"Update tasks failed: "}},
        {rq::UpdateLearnings{"d", "r", "c"},
         {"role_update_learnings"},
         {"Update learnings failed: "}},
    };
    for (const auto& c : cases) {
        for (const auto& tool : c.tools) {
            // Scripted before the request is sent, and one row at a time, so that each error meets
            // its own call. The code -32000 does not show up in the answer, only the text does.
            service->identity().script(tool, IdentityStep::error(-32000, "boom"));
        }
        send(c.request);
        for (const auto& prefix : c.messages) {
            // For GetRole this is "Get role failed: MCP error: boom": the operation's prefix, the
            // client's prefix, then the service's text.
            EXPECT_EQ(next(), WorkerResponse(rs::Error{prefix + "MCP error: boom"}))
                << "request " << c.request.index();
        }
    }
    // A reply text that is not the record: the operation's own message.
    service->identity().script("identity_get_directive", IdentityStep::reply("[]"));
    send(rq::GetDirective{"research"});
    // The reply "[]" parses as JSON but is no object. The call itself succeeded, so the text has
    // no "MCP error: " part.
    EXPECT_EQ(next(),
              WorkerResponse(rs::Error{"Get directive failed: Failed to parse directive detail"}));
    // The worker is still serving after a reply it could not use.
    send(rq::GetPrimeDirective{});
    EXPECT_TRUE(std::holds_alternative<rs::PrimeDirectiveLoaded>(next()));
}

// One request becomes two calls with separate outcomes, tasks first. A failure in one half must
// not hide the text of the other.
TEST_F(McpWorkerTest, RoleFilesAreReadInTwoHalves) {
    start();
    service->identity().script("role_read_tasks", IdentityStep::error(-32000, "no tasks"));
    send(rq::LoadRoleFiles{"research", "analyst"});
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Read tasks failed: MCP error: no tasks"}));
    // The learnings come through although the tasks call before them failed.
    EXPECT_EQ(next(), WorkerResponse(rs::LearningsLoaded{"Preprints need a second source.",
                                                         "research", "analyst"}));
    service->identity().script("role_read_tasks",
                               IdentityStep::raw(R"({"id":{id},"result":{"content":[]}})"));
    service->identity().script("role_read_learnings",
                               IdentityStep::raw(R"({"id":{id},"result":{}})"));
    send(rq::LoadRoleFiles{"research", "analyst"});
    // An empty content list here, and a result without content in the other half, both count as an
    // empty text and not as an error.
    EXPECT_EQ(next(), WorkerResponse(rs::TasksLoaded{"", "research", "analyst"}));
    EXPECT_EQ(next(), WorkerResponse(rs::LearningsLoaded{"", "research", "analyst"}));
    // A tool error flag is a failure, not a text.
    service->identity().script("role_read_learnings", IdentityStep::tool_error("locked"));
    send(rq::LoadRoleFiles{"research", "scribe"});
    // No script is left for the tasks call, so this empty text is the fake's own answer for the
    // role.
    EXPECT_EQ(next(), WorkerResponse(rs::TasksLoaded{"", "research", "scribe"}));
    // An error flagged inside a tool result gets the same "MCP error: " prefix as a JSON-RPC
    // error.
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Read learnings failed: MCP error: locked"}));
}

// Covers a parent step, an empty id, a slash inside an id and a NUL byte. Each would change or cut
// short the role_path built from the ids.
TEST_F(McpWorkerTest, UnsafeRolePathIdsAreRefusedBeforeAnyCall) {
    start();
    send(rq::UpdateTasks{"..", "r", "c"});
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Update tasks failed: Invalid role path"}));
    send(rq::UpdateLearnings{"d", "", "c"});
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Update learnings failed: Invalid role path"}));
    send(rq::LoadRoleFiles{"d", "a/../../b"});
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Read tasks failed: Invalid role path"}));
    // A refused role files request still gives both of its answers, so a caller can count on two
    // either way.
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Read learnings failed: Invalid role path"}));
    // The explicit length 3 keeps the NUL and the "x" after it. Built from the literal alone, the
    // string would stop at the NUL and be the acceptable id "r".
    send(rq::UpdateTasks{"d", std::string("r\0x", 3), "c"});
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Update tasks failed: Invalid role path"}));
    // Every answer has arrived by now, so an empty list means that no call was made, not that one
    // is still on its way.
    EXPECT_TRUE(service->received().empty());
}

TEST_F(McpWorkerTest, ASilentToolFailsItsRequestAfterTheLimitAndLaterRequestsGoOn) {
    WorkerSettings settings;
    settings.endpoint = service->endpoint();
    // Replaces the default of 30 s so that the silent call fails quickly.
    settings.client.call_timeout = 300ms;
    start(std::move(settings));
    service->identity().script("identity_get_directive", IdentityStep::silence());
    send(rq::GetDirective{"research"});
    // Queued while the first call hangs; it must be served once that call has timed out.
    send(rq::GetPrimeDirective{});
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Get directive failed: MCP request timed out"}));
    EXPECT_EQ(next(),
              WorkerResponse(rs::PrimeDirectiveLoaded{"Serve the crew and keep it honest."}));
}

TEST_F(McpWorkerTest, AClosedResponseChannelEndsTheWorker) {
    zorvan::testing::LogCapture log("teamhall");
    start();
    send(rq::GetPrimeDirective{});
    // This answer shows that the worker is connected and running before its response channel is
    // taken away.
    ASSERT_TRUE(std::holds_alternative<rs::PrimeDirectiveLoaded>(next()));
    { auto gone = std::move(channels.responses); }
    // Gives the worker an answer to deliver, which is how it comes to find the channel closed.
    send(rq::LoadTree{});
    ASSERT_TRUE(zorvan::net::testing::eventually([&] {
        return log.count(spdlog::level::info, "Response channel closed, MCP worker exiting") == 1;
    }));
    // Its request receiver went with it.
    ASSERT_TRUE(
        zorvan::net::testing::eventually([&] { return !channels.requests->send(rq::LoadTree{}); }));
}

// The role files request has two answers to deliver. The first meets the closed channel, yet the
// second call is still made before the worker ends.
TEST_F(McpWorkerTest, AClosedChannelDropsOnlyTheFirstRoleFilesAnswer) {
    zorvan::testing::LogCapture log("teamhall");
    start();
    send(rq::GetPrimeDirective{});
    ASSERT_TRUE(std::holds_alternative<rs::PrimeDirectiveLoaded>(next()));
    { auto gone = std::move(channels.responses); }
    send(rq::LoadRoleFiles{"research", "analyst"});
    (void)channels.requests->send(rq::LoadTree{});  // the worker may be gone already
    // The exit line comes after both halves, so the list of received calls is complete once it has
    // been seen.
    ASSERT_TRUE(zorvan::net::testing::eventually([&] {
        return log.count(spdlog::level::info, "Response channel closed, MCP worker exiting") == 1;
    }));
    // The learnings half still ran; the request queued behind it never did.
    auto received = service->received();
    // The prime directive and the two role file reads; a LoadTree served as well would make it
    // four.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_NE(received[1].find("role_read_tasks"), std::string::npos);
    EXPECT_NE(received[2].find("role_read_learnings"), std::string::npos);
}

TEST(McpWorkerSettingsTest, DefaultsBoundConnectingAndCallsAndBackOffTo30Seconds) {
    WorkerSettings settings;
    EXPECT_EQ(settings.endpoint, "ws://127.0.0.1:8121/mcp");
    // The waits double up to 16 s and then end at 30 s. The last entry is a ceiling that is used
    // again for further attempts.
    EXPECT_EQ(settings.backoff, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s}));
    EXPECT_EQ(settings.client.connect_timeout, 10s);
    EXPECT_EQ(settings.client.call_timeout, 30s);
    // Other tests here build on this number, for example by sending 32 requests to fill the
    // channel.
    EXPECT_EQ(kRequestCapacity, 32u);
    EXPECT_EQ(kResponseCapacity, 64u);
}

// Reads fail at once during an outage, while updates are held without an answer and sent when the
// service returns.
TEST_F(McpWorkerTest, WithoutTheServiceUpdatesWaitAndGoOutOnceItIsBack) {
    // Port and endpoint are copied now because reset() destroys the object they come from.
    const auto port = service->port();
    const auto endpoint = service->endpoint();
    service.reset();
    WorkerSettings settings;
    settings.endpoint = endpoint;
    // Short waits let many attempts fit into the quiet span below: 20 + 40 + 80 + 80 + 80 + 80 ms
    // is 380 ms.
    settings.backoff = {20ms, 40ms, 80ms};
    start(std::move(settings));
    // The outage is reported before any request has been made.
    EXPECT_EQ(next(),
              WorkerResponse(rs::Error{"MCP connect failed: Failed to connect to MCP WebSocket"}));
    send(rq::GetRole{"research", "analyst"});
    EXPECT_EQ(next(),
              WorkerResponse(rs::Error{"Get role failed: Failed to connect to MCP WebSocket"}));
    send(rq::UpdatePrimeDirective{"kept body"});
    send(rq::UpdateTasks{"research", "analyst", "kept tasks"});
    // Its errors are the next answers to arrive, which shows that the two updates queued before it
    // were held and not refused.
    send(rq::LoadRoleFiles{"research", "analyst"});
    EXPECT_EQ(next(),
              WorkerResponse(rs::Error{"Read tasks failed: Failed to connect to MCP WebSocket"}));
    EXPECT_EQ(next(), WorkerResponse(
                          rs::Error{"Read learnings failed: Failed to connect to MCP WebSocket"}));
    // Several more attempts fail meanwhile: the outage is said once.
    EXPECT_TRUE(quiet(400ms));

    // The same port keeps the endpoint in the worker's settings valid.
    service.emplace(port);
    // Held updates go out first, in the order they were made, and the reloads follow. The reloaded
    // data therefore already contains them.
    EXPECT_EQ(next(), WorkerResponse(rs::PrimeDirectiveUpdated{}));
    EXPECT_EQ(next(), WorkerResponse(rs::TasksUpdated{}));
    EXPECT_TRUE(std::holds_alternative<rs::TreeLoaded>(next()));
    EXPECT_TRUE(std::holds_alternative<rs::AvailableToolsLoaded>(next()));
    // Never loaded before: the prime directive comes too.
    EXPECT_EQ(next(), WorkerResponse(rs::PrimeDirectiveLoaded{"kept body"}));
    EXPECT_EQ(service->identity().tasks("research/analyst"), "kept tasks");
}

// The connection is cut in the middle of an update, before the reply. The update is repeated on a
// new connection and answered once.
TEST_F(McpWorkerTest, AnUpdateCutOffByADroppedConnectionIsSentAgain) {
    start();
    send(rq::GetPrimeDirective{});
    // With the prime directive loaded here, the reloads after reconnecting leave it out: only the
    // tree and the tools are expected below.
    ASSERT_TRUE(std::holds_alternative<rs::PrimeDirectiveLoaded>(next()));
    service->identity().script("identity_update_role", IdentityStep::drop());
    send(rq::UpdateRole{"research", "analyst", "Renamed", {}, {}, {}, {}});
    send(rq::GetDirective{"operations"});
    // The repeated update comes first, then the reloads, then the request that was queued behind
    // it.
    EXPECT_EQ(next(), WorkerResponse(rs::RoleUpdated{}));
    EXPECT_TRUE(std::holds_alternative<rs::TreeLoaded>(next()));
    EXPECT_TRUE(std::holds_alternative<rs::AvailableToolsLoaded>(next()));
    EXPECT_EQ(next(), WorkerResponse(
                          rs::DirectiveLoaded{{"operations", "Operations", "", ""}, "operations"}));
    // The first connection and its one replacement.
    EXPECT_EQ(service->connections(), 2u);
    // The first role of the first directive is research/analyst, the one that was renamed.
    auto role = service->identity().snapshot()["directives"][0]["roles"][0];
    EXPECT_EQ(role["name"], "Renamed");
}

TEST_F(McpWorkerTest, AConnectionLostWhileIdleIsMadeAgainBeforeTheNextRequest) {
    // Captures the connection's own logger, since the loss of an idle connection gives no answer
    // to wait for.
    zorvan::testing::LogCapture connection_log("teamhall::mcp::connection");
    start();
    send(rq::GetPrimeDirective{});
    ASSERT_TRUE(std::holds_alternative<rs::PrimeDirectiveLoaded>(next()));
    service->drop_connections();
    // Waits until the client has noticed the loss. A request sent earlier could still go out on
    // the dying connection and test a different path.
    ASSERT_TRUE(zorvan::net::testing::eventually([&] {
        return !connection_log.texts(spdlog::level::info, "JSON-RPC connection ended").empty();
    }));
    send(rq::GetDirective{"operations"});
    // The waiting request is answered before the reloads here, unlike after an update that was cut
    // off.
    EXPECT_EQ(next(), WorkerResponse(
                          rs::DirectiveLoaded{{"operations", "Operations", "", ""}, "operations"}));
    EXPECT_TRUE(std::holds_alternative<rs::TreeLoaded>(next()));
    EXPECT_TRUE(std::holds_alternative<rs::AvailableToolsLoaded>(next()));
    EXPECT_EQ(service->connections(), 2u);
}

// Front matter is cut off on reading and put back on saving. The worker has to read first, because
// the saved header comes from that read.
TEST_F(McpWorkerTest, ASavedPrimeDirectiveKeepsTheFrontMatterItWasReadWith) {
    start();
    struct Case {
        std::string stored, body;
    };
    // Rows vary the line endings, a byte order mark, blank lines around the header and a missing
    // closing line. In the "----" row the first three dashes close the header, so the body starts
    // with the fourth.
    const std::vector<Case> cases = {
        {"---\ntitle: Prime directive\n---\nServe.", "Serve."},
        {" \n---\nversion: 1\n---\n\n\nServe the crew.", "Serve the crew."},
        {"---\r\ntitle: CRLF\r\n---\r\nBody", "Body"},
        {"\xEF\xBB\xBF---\r\ntitle: BOM\r\n---\r\n\r\nBody", "Body"},
        {"---\na: b\n----\nBody", "-\nBody"},
        {"Plain text", "Plain text"},
        {"---\nno closing line", "---\nno closing line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        service->identity().script("identity_get_prime_directive", IdentityStep::reply(c.stored));
        send(rq::GetPrimeDirective{});
        // Blank lines after the header are not part of the body, as in the second row, but they
        // have to return on saving.
        EXPECT_EQ(next(), WorkerResponse(rs::PrimeDirectiveLoaded{c.body}));
        // The window edits the body only; what comes back is the stored text, byte for byte.
        send(rq::UpdatePrimeDirective{c.body + " Always."});
        EXPECT_EQ(next(), WorkerResponse(rs::PrimeDirectiveUpdated{}));
        // For the "----" row the body sent is "-\nBody Always.", and the result is the full stored
        // text with " Always." at its end.
        EXPECT_EQ(service->identity().prime_directive(), c.stored + " Always.");
    }
}

// The service takes each connection and closes it on the first request, unanswered.
TEST_F(McpWorkerTest, AServiceThatClosesBeforeReplyingGetsAHandfulOfConnectionsIn10s) {
    zorvan::testing::LogCapture log("teamhall");
    // Far more closing steps than a worker that waits between attempts can use, so no connection
    // in the 10 s gets a real answer.
    for (int i = 0; i < 2000; ++i) service->script(zorvan::testing::FakeAiStep::close());
    start();
    // What the window asks for at start-up.
    send(rq::LoadTree{});
    send(rq::GetPrimeDirective{});
    send(rq::LoadAvailableTools{});
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::size_t errors = 0;
    while (std::chrono::steady_clock::now() < until) {
        // Empties the channel on each pass, so that answers cannot pile up and hold the worker
        // back.
        while (auto taken = channels.responses.try_recv()) {
            ASSERT_TRUE(std::holds_alternative<rs::Error>(*taken));
            ++errors;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Attempts after 1, 2 and 4 s; the next one is 8 s later.
    EXPECT_LE(service->connections(), 5u);
    // Each of the three requests is answered once; the worker's own reloads say nothing.
    EXPECT_EQ(errors, 3u);
    // One warning for the whole outage, however many attempts fail.
    EXPECT_EQ(log.texts(spdlog::level::warn, "MCP service unavailable: ").size(), 1u);
    // Connecting alone does not count as recovery; the service has to answer a call first.
    EXPECT_TRUE(log.texts(spdlog::level::info, "MCP service available again").empty());
}

// Checks that the wait grows across connections that open but are closed unanswered, and that an
// answered call ends the outage.
TEST_F(McpWorkerTest, TheBackOffGrowsToItsCeilingUntilACallIsAnswered) {
    zorvan::testing::LogCapture log("teamhall");
    zorvan::testing::LogCapture connection_log("teamhall::mcp::connection");
    // One close meets the LoadTree request and four meet the worker's own attempts to reload.
    for (int i = 0; i < 5; ++i) service->script(zorvan::testing::FakeAiStep::close());
    WorkerSettings settings;
    settings.endpoint = service->endpoint();
    settings.backoff = {20ms, 40ms, 80ms};
    // Taken before the worker starts, so the measured time includes every wait.
    const auto began = std::chrono::steady_clock::now();
    start(std::move(settings));
    send(rq::LoadTree{});
    EXPECT_EQ(next(), WorkerResponse(rs::Error{"Load tree failed: MCP connection closed"}));
    // Four more connections closed unanswered, then one that answers the reloads.
    EXPECT_TRUE(std::holds_alternative<rs::TreeLoaded>(next()));
    // The four waits add up to 220 ms, the fourth staying at the last entry. It is a lower bound
    // only, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 20ms + 40ms + 80ms + 80ms);
    EXPECT_TRUE(std::holds_alternative<rs::AvailableToolsLoaded>(next()));
    EXPECT_TRUE(std::holds_alternative<rs::PrimeDirectiveLoaded>(next()));
    // Five connections closed unanswered and the one that answered.
    EXPECT_EQ(service->connections(), 6u);
    EXPECT_EQ(log.texts(spdlog::level::warn, "MCP service unavailable: ").size(), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "MCP service available again"), 1u);
    // Answered: the next outage starts its back-off afresh.
    const auto ended =
        connection_log.texts(spdlog::level::info, "JSON-RPC connection ended").size();
    service->drop_connections();
    // Compares with the earlier count because the five closed connections have already logged this
    // same line.
    ASSERT_TRUE(zorvan::net::testing::eventually([&] {
        return connection_log.texts(spdlog::level::info, "JSON-RPC connection ended").size() >
               ended;
    }));
    send(rq::GetDirective{"operations"});
    EXPECT_TRUE(std::holds_alternative<rs::DirectiveLoaded>(next()));
    EXPECT_EQ(service->connections(), 7u);
}

TEST_F(McpWorkerTest, RequestsBehindASlowCallWaitInTheOutboxAndAreAllServedInOrder) {
    start();
    // The delay keeps the worker busy with one call while the queue fills behind it.
    service->identity().script("identity_get_directive",
                               IdentityStep::reply(R"({"id":"slow","name":"Slow"})").after(300ms));
    auto& queue = *channels.requests;
    // With one request at the worker and 32 in the channel, at least seven of the 40 are left for
    // the outbox.
    for (int i = 0; i < 40; ++i) queue.send(rq::GetDirective{i == 0 ? "slow" : "operations"});
    EXPECT_GT(queue.waiting(), 0u);
    for (int i = 0; i < 40; ++i) {
        // Moves waiting requests into the channel as room appears. Without it, those still in the
        // outbox after the last send() would stay there.
        queue.offer();
        auto answer = next();
        ASSERT_TRUE(std::holds_alternative<rs::DirectiveLoaded>(answer)) << i;
        EXPECT_EQ(std::get<rs::DirectiveLoaded>(answer).detail.id, i == 0 ? "slow" : "operations");
    }
    EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
}  // namespace teamhall
