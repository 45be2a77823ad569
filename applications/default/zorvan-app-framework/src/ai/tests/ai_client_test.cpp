/*
 * Runs the AI client against an in-process fake service and checks request bytes, ids, results and
 * log lines. A test usually scripts the service's next answer, calls complete, and polls the
 * result channel until the result arrives. Waiting for the service to have received a request
 * fixes the sending order where a test depends on it, because submissions are otherwise unordered.
 * The later tests break the connection at chosen moments, some with the result channel full, to
 * check that every request still gets one result.
 */
#include "ai/ai_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/log_capture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvan::framework::ai {
namespace {

using namespace std::chrono_literals;
using spdlog::level::level_enum;
using zorvan::testing::FakeAiService;
using zorvan::testing::FakeAiStep;
using zorvan::testing::LogCapture;

// An upper bound for a failing test only; the polling helpers return as soon as their condition
// holds.
constexpr auto kWait = 30s;

// Polls the channel and looks before checking the deadline, so a result that is already there is
// returned even with a zero timeout. Nothing comes back when the time runs out, which callers must
// check before reading the result.
std::optional<AiResult> next_result(AiClient::ResultReceiver& rx,
                                    std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto r = rx.try_recv();
        if (r) return std::move(*r);
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

// Returns false on timeout instead of failing, so the caller decides whether the test can go on.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A TCP port that refuses connections for as long as this lives: bound, never listening.
class RefusingPort {
  public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname then reads back for
        // endpoint().
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::string endpoint() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Spells out the whole request with members in byte order of their names, as serialize_request
// writes them. The default options hold the temperature as a float widened to double, hence
// 0.699999988079071 and not 0.7.
std::string expected_request(
    std::uint64_t id, const std::string& messages,
    const std::string& options = R"({"max_tokens":2048,"temperature":0.699999988079071})") {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"capability":"default",)"
           R"("client_id":"app","messages":)" +
           messages + R"(,"needs_context":false,"needs_tools":false,"options":)" + options +
           R"(,"request_type":"completion"},"name":"context_converse"}})";
}

std::vector<AiMessage> user(std::string text) {
    return {{AiRole::User, std::move(text)}};
}

class AiClientTest : public ::testing::Test {
  protected:
    // The first two values are the shortest and the longest reconnect wait; kept small so that
    // tests of the backoff finish quickly.
    AiClientConfig fast() const { return {10ms, 80ms, 5s}; }

    std::pair<AiClient, AiClient::ResultReceiver> connected_client() {
        auto pair = AiClient::with_endpoint(*runtime, service.endpoint(), fast());
        // EXPECT and not ASSERT, because ASSERT returns from the function without a value and
        // cannot be used where one is returned.
        EXPECT_TRUE(wait_until([&] { return pair.first.connected(); }));
        return pair;
    }

    // Destroys the runtime while the service and the log capture still exist, so tasks that end
    // with it can still reach both. The clients are locals of the test body and are gone by now.
    void TearDown() override { runtime.reset(); }

    // Declared first so that it captures from the start and is destroyed last.
    LogCapture logs{"zorvan_app_framework::ai"};
    FakeAiService service;
    std::unique_ptr<net::Runtime> runtime = std::make_unique<net::Runtime>(2);
};

TEST_F(AiClientTest, RequestsReadByteForByteAndIdsCountPerClient) {
    auto [client, rx] = connected_client();
    service.script_reply("first");
    service.script_reply("second");
    EXPECT_EQ(client.complete({{AiRole::System, "Play checkers."}, {AiRole::User, "Your move"}}),
              1u);
    // Covers two edge cases at once: no messages must go as [], and an infinite temperature as
    // null.
    EXPECT_EQ(client.complete({}, {std::numeric_limits<float>::infinity(), 500u}), 2u);
    ASSERT_TRUE(service.wait_for_received(2));
    auto received = service.received();
    // Submission tasks are not ordered among themselves.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(
        received[0],
        expected_request(
            1,
            R"([{"content":"Play checkers.","role":"system"},{"content":"Your move","role":"user"}])"));
    EXPECT_EQ(received[1], expected_request(2, "[]", R"({"max_tokens":500,"temperature":null})"));
    // Keyed by id because the two results may arrive in either order.
    std::map<std::uint64_t, std::string> texts;
    for (int i = 0; i < 2; ++i) {
        auto r = next_result(rx);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->result.has_value()) << r->result.error();
        texts[r->id] = *r->result;
    }
    EXPECT_EQ(texts.size(), 2u);

    // A second client on the same service starts again at 1 while the first goes on with 3, so the
    // counter belongs to the client and not to the process or the service.
    auto [other, other_rx] = AiClient::with_endpoint(*runtime, service.endpoint(), fast());
    EXPECT_EQ(other.complete(user("x")), 1u);
    EXPECT_EQ(client.complete(user("y")), 3u);
    EXPECT_TRUE(
        logs.contains(level_enum::info, "Connecting to MCP server at " + service.endpoint()));
    EXPECT_TRUE(logs.contains(level_enum::info, "Connected to MCP server"));
    EXPECT_TRUE(logs.contains(level_enum::debug, "Sending MCP request 1"));
}

// Sends one request per reply shape and checks the text or error that comes out. Each case sets
// exactly one of text and error, and the else branch relies on that.
TEST_F(AiClientTest, RepliesAreReadAsTheServiceShapesThem) {
    auto [client, rx] = connected_client();
    struct Case {
        const char* raw;  // "{id}" is the request's id
        std::optional<std::string> text;
        std::optional<AiError> error;
    };
    // Beyond the plain result, the cases pin down that an id may come as a decimal string, an
    // empty result is an empty completion, an error without a message gets a default text, and an
    // error wins over a result in the same reply.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":{id},"result":{"content":[{"type":"text","text":"123456789"}]}})",
         "123456789",
         {}},
        {R"({"id":"{id}","result":{"content":[{"text":"by string id"}]}})", "by string id", {}},
        {R"({"id":{id},"result":{}})", "", {}},
        {R"({"id":{id},"error":{"code":-32000,"message":"model overloaded"}})",
         {},
         AiError::server_error("model overloaded")},
        {R"({"id":{id},"error":"plain"})", {}, AiError::server_error("Unknown error")},
        {R"({"id":{id},"error":{"message":"both"},"result":{}})",
         {},
         AiError::server_error("both")},
        {R"({"id":{id}})", {}, AiError::server_error("No result in response")},
    };
    for (const auto& c : cases) {
        // Scripted before the request goes out, since the service may answer at once.
        service.script_raw(c.raw);
        std::uint64_t id = client.complete(user(c.raw));
        auto r = next_result(rx);
        ASSERT_TRUE(r) << c.raw;
        EXPECT_EQ(r->id, id) << c.raw;
        if (c.text) {
            ASSERT_TRUE(r->result.has_value()) << c.raw << ": " << r->result.error();
            EXPECT_EQ(*r->result, *c.text);
        } else {
            ASSERT_FALSE(r->result.has_value()) << c.raw;
            EXPECT_EQ(r->result.error(), *c.error);
        }
    }
    // The nine characters are those of the first case's text, 123456789; the zero comes from the
    // empty result.
    EXPECT_TRUE(logs.contains(level_enum::info, "AI completion received: 9 chars"));
    EXPECT_TRUE(logs.contains(level_enum::info, "AI completion received: 0 chars"));
    EXPECT_EQ(AiError::server_error("model overloaded").to_string(),
              "Server error: model overloaded");
}

TEST_F(AiClientTest, RepliesThatAnswerNoAwaitedRequestAreDropped) {
    auto [client, rx] = connected_client();
    // Request 1 is answered under ids nobody waits for, then stays unanswered.
    service.script_raw(R"({"id":999,"result":{"content":[{"text":"stray"}]}})");
    std::uint64_t first = client.complete(user("a"));
    // Without this wait the next submission could overtake this one and take the reply scripted
    // for it.
    ASSERT_TRUE(service.wait_for_received(1));
    // The id 7a is no number and reads as 0. Ids start at 1, so 0 matches no request, which is the
    // warning checked below.
    service.script_raw(R"({"id":"7a","result":{}})");
    std::uint64_t second = client.complete(user("b"));
    ASSERT_TRUE(service.wait_for_received(2));
    service.script_raw(R"(not json at all)");
    std::uint64_t third = client.complete(user("c"));
    ASSERT_TRUE(service.wait_for_received(3));
    // Request 4 is answered twice: the second answer is dropped as well.
    service.script_raw(R"({"id":{id},"result":{"content":[{"text":"once"}]}})");
    std::uint64_t fourth = client.complete(user("d"));
    ASSERT_TRUE(service.wait_for_received(4));
    // This answer goes out in response to the fifth request but carries the fourth's id, so the
    // fifth itself stays unanswered.
    service.script_raw(R"({"id":)" + std::to_string(fourth) +
                       R"(,"result":{"content":[{"text":"twice"}]}})");
    std::uint64_t fifth = client.complete(user("e"));
    ASSERT_TRUE(service.wait_for_received(5));
    service.script_reply("last");
    std::uint64_t sixth = client.complete(user("f"));
    ASSERT_TRUE(service.wait_for_received(6));

    // Replies on one connection are handled in order, and each request above was sent
    // after the previous one's answer: anything wrongly delivered would come first.
    auto r4 = next_result(rx);
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->id, fourth);
    EXPECT_EQ(*r4->result, "once");
    // Getting the sixth here shows that the second answer to the fourth was not delivered, as it
    // would have come first.
    auto r6 = next_result(rx);
    ASSERT_TRUE(r6);
    EXPECT_EQ(r6->id, sixth);
    EXPECT_EQ(*r6->result, "last");
    EXPECT_TRUE(logs.contains(level_enum::warn,
                              "Ignoring MCP response for request 999 that is not awaited"));
    EXPECT_TRUE(
        logs.contains(level_enum::warn, "Ignoring MCP response for request 0 that is not awaited"));
    // Text that is not JSON leaves only this debug line, as it has no id to warn about.
    EXPECT_TRUE(logs.contains(level_enum::debug, "Received MCP response: not json at all"));
    // One warning for two answers: the first was awaited and delivered, only the second was
    // ignored.
    EXPECT_EQ(
        logs.texts(level_enum::warn, "Ignoring MCP response for request " + std::to_string(fourth))
            .size(),
        1u);
    EXPECT_FALSE(rx.try_recv().has_value());

    // The four still unanswered get NotConnected, in sending order, when the service goes.
    service.close_connections();
    std::vector<std::uint64_t> failed;
    for (int i = 0; i < 4; ++i) {
        auto r = next_result(rx);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result.error(), AiError::not_connected());
        failed.push_back(r->id);
    }
    // Requests 4 and 6 were answered, so 1, 2, 3 and 5 remain.
    EXPECT_EQ(failed, (std::vector<std::uint64_t>{first, second, third, fifth}));
}

TEST_F(AiClientTest,
       ServiceClosingFailsUnansweredRequestsInOrderAndReconnectsAfterTheShortestWait) {
    auto [client, rx] = connected_client();
    EXPECT_EQ(client.complete(user("1")), 1u);
    ASSERT_TRUE(next_result(rx));
    EXPECT_EQ(client.complete(user("2")), 2u);
    ASSERT_TRUE(next_result(rx));
    // One silence for each of requests 3 and 4, so both are still awaited when the connection
    // closes.
    service.script_silence();
    service.script_silence();
    client.complete(user("3"));
    // Fixes the sending order of 3 and 4, which the order of their failures is checked against.
    ASSERT_TRUE(service.wait_for_received(3));
    client.complete(user("4"));
    ASSERT_TRUE(service.wait_for_received(4));
    service.close_connections();
    auto r3 = next_result(rx);
    auto r4 = next_result(rx);
    ASSERT_TRUE(r3 && r4);
    EXPECT_EQ(r3->id, 3u);
    EXPECT_EQ(r4->id, 4u);
    EXPECT_EQ(r3->result.error(), AiError::not_connected());
    EXPECT_EQ(r4->result.error(), AiError::not_connected());
    EXPECT_EQ(r3->result.error().to_string(), "AI service not connected");
    ASSERT_TRUE(logs.wait_for(level_enum::info, "Reconnecting in "));
    auto lines = logs.lines();
    auto closed = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.text == "MCP WebSocket closed by server";
    });
    ASSERT_NE(closed, lines.end());
    // Searches from the closing line on, so that only a reconnect caused by this close can match.
    auto reconnect = std::find_if(closed, lines.end(), [](const auto& l) {
        return l.text.rfind("Reconnecting in ", 0) == 0;
    });
    ASSERT_NE(reconnect, lines.end());
    // The wait is the shortest one because the connection had succeeded before it closed.
    EXPECT_EQ(reconnect->text, "Reconnecting in 10ms...");
    ASSERT_TRUE(service.wait_for_connections(2));
    ASSERT_TRUE(wait_until([&] { return client.connected(); }));
    client.complete(user("5"));
    auto r5 = next_result(rx);
    ASSERT_TRUE(r5);
    EXPECT_EQ(r5->id, 5u);
    EXPECT_TRUE(r5->result.has_value());
}

// Each refused attempt doubles the wait up to the limit: 10, 20, 40, 80, then 80 again. A
// connection that succeeds resets it, so the first wait after the drop is 10ms again.
TEST_F(AiClientTest, BackoffGrowsWhileRefusedAndStartsAgainAfterAConnection) {
    service.refuse_connections();
    auto [client, rx] = AiClient::with_endpoint(*runtime, service.endpoint(), fast());
    ASSERT_TRUE(logs.wait_for(level_enum::info, "Reconnecting in ", 6));
    service.refuse_connections(false);
    ASSERT_TRUE(wait_until([&] { return client.connected(); }));
    auto waits = logs.texts(level_enum::info, "Reconnecting in ");
    ASSERT_GE(waits.size(), 6u);
    // More attempts may have been refused before the service was told to accept, so only the first
    // six waits are compared.
    waits.resize(6);
    EXPECT_EQ(waits,
              (std::vector<std::string>{"Reconnecting in 10ms...", "Reconnecting in 20ms...",
                                        "Reconnecting in 40ms...", "Reconnecting in 80ms...",
                                        "Reconnecting in 80ms...", "Reconnecting in 80ms..."}));
    EXPECT_TRUE(logs.contains(level_enum::warn,
                              "Failed to connect to MCP server: The WebSocket handshake was "
                              "declined by the remote peer"));
    // The number of waits so far is also the index of the first one logged after the drop.
    std::size_t before = logs.texts(level_enum::info, "Reconnecting in ").size();
    // The service counts a connection just after answering its handshake.
    ASSERT_TRUE(wait_until([&] { return service.live_connections() == 1; }));
    service.drop_connections();
    ASSERT_TRUE(logs.wait_for(level_enum::info, "Reconnecting in ", before + 1));
    EXPECT_EQ(logs.texts(level_enum::info, "Reconnecting in ")[before], "Reconnecting in 10ms...");
    EXPECT_TRUE(service.wait_for_connections(2));
}

// With no connection a request is not kept for a later one: it fails right away, though still with
// its own id and through the result channel.
TEST_F(AiClientTest, WithoutAConnectionEveryRequestGetsNotConnectedAtOnce) {
    RefusingPort nobody;
    auto [client, rx] = AiClient::with_endpoint(*runtime, nobody.endpoint(), fast());
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.complete(user("hello")), 1u);
    auto r = next_result(rx);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 1u);
    EXPECT_EQ(r->result.error(), AiError::not_connected());
    EXPECT_TRUE(logs.contains(level_enum::warn, "No connection available for request 1"));
    ASSERT_TRUE(
        logs.wait_for(level_enum::warn, "Failed to connect to MCP server: Connection refused"));
}

TEST_F(AiClientTest, StreamEndWhileAwaitingGivesNotConnected) {
    auto [client, rx] = connected_client();
    // The drop comes well after the request is written: a stream that fails while its
    // write is still completing makes Beast fail the write too (then the request gets
    // ConnectionFailed, as for any failed write).
    service.script(FakeAiStep::drop().after(100ms));
    client.complete(user("x"));
    auto r = next_result(rx);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->result.has_value());
    // On a slow machine the drop can still meet the write. That outcome is valid but not the one
    // tested here, so its log line is checked and the test skipped.
    if (r->result.error().kind == AiError::ConnectionFailed) {
        EXPECT_EQ(logs.texts(level_enum::err, "Failed to send request: ").size(), 1u);
        GTEST_SKIP() << "the stream ended while the request was still being written";
    }
    EXPECT_EQ(r->result.error(), AiError::not_connected());
    EXPECT_TRUE(logs.wait_for(level_enum::info, "MCP WebSocket stream ended"));
}

// The connection task is held in a delivery while the application drains nothing;
// meanwhile the queue fills and further submissions wait for room. When the service
// then goes, every request still gets exactly one result and nothing hangs.
TEST_F(AiClientTest, NoRequestIsLostWhenItsConnectionEndsWhileQueued) {
    auto [client, rx] = connected_client();
    // One more than the channel holds: with 64 places, 64 results fill it and the 65th keeps the
    // connection task waiting.
    constexpr std::uint64_t kAnswered = kResultChannelCapacity + 1;
    for (std::uint64_t i = 0; i < kAnswered; ++i) client.complete(user("fill"));
    ASSERT_TRUE(service.wait_for_received(kAnswered));
    // The last reply is read (its line is logged just before its delivery) while all 64
    // places are taken: the task now waits in that delivery.
    ASSERT_TRUE(logs.wait_for(level_enum::info, "AI completion received: ", kAnswered));
    // A full channel together with the last log line shows that the task is held, and not merely
    // slow.
    ASSERT_TRUE(wait_until([&] { return rx.size() == kResultChannelCapacity; }));
    // Nine more than the queue holds, so some submissions must still be waiting for room when the
    // connection goes.
    constexpr std::uint64_t kQueued = kRequestQueueCapacity + 9;
    for (std::uint64_t i = 0; i < kQueued; ++i) client.complete(user("queued"));
    // Give the submissions a moment to fill the queue; the outcome is the same either way.
    std::this_thread::sleep_for(100ms);
    service.drop_connections();
    ASSERT_TRUE(wait_until([&] { return service.live_connections() == 0; }));

    std::map<std::uint64_t, int> seen;
    std::size_t failed = 0;
    // Taking results frees places in the channel, which lets the held task go on and notice that
    // its connection is gone. Distinct ids are counted, so a repeated result shows up as a count
    // above 1 and not as progress.
    while (seen.size() < kAnswered + kQueued) {
        auto r = next_result(rx);
        ASSERT_TRUE(r) << "only " << seen.size() << " results";
        ++seen[r->id];
        // Ids up to kAnswered had their replies read before the drop, so they must still arrive as
        // successes.
        if (r->id <= kAnswered) {
            EXPECT_TRUE(r->result.has_value()) << r->id;
        } else {
            ASSERT_FALSE(r->result.has_value()) << r->id;
            // Which of the two errors a queued request gets depends on whether a write was tried
            // on the lost connection, so both are accepted.
            EXPECT_TRUE(r->result.error().kind == AiError::NotConnected ||
                        r->result.error().kind == AiError::ConnectionFailed)
                << r->result.error();
            ++failed;
        }
    }
    EXPECT_EQ(failed, kQueued);
    for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
    // With as many distinct ids as requests, a smallest id of 1 and a largest equal to the total
    // mean that no id is missing.
    EXPECT_EQ(seen.begin()->first, 1u);
    EXPECT_EQ(seen.rbegin()->first, kAnswered + kQueued);
    // The client goes on with a new connection.
    ASSERT_TRUE(wait_until([&] { return client.connected(); }));
    auto id = client.complete(user("after"));
    auto r = next_result(rx);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_TRUE(r->result.has_value());
}

// With the connection reset under it, writing the next request fails: that request and
// the one still awaited get ConnectionFailed, oldest first, with the same cause.
TEST_F(AiClientTest, FailedWriteFailsEveryPendingRequestWithTheCause) {
    auto [client, rx] = connected_client();
    // Only the first request is met with silence; the ones that follow get the default reply.
    service.script_silence();
    EXPECT_EQ(client.complete(user("awaited")), 1u);
    ASSERT_TRUE(service.wait_for_received(1));
    // Hold the connection task in a delivery so it reads nothing more.
    for (std::size_t i = 0; i < kResultChannelCapacity + 1; ++i) client.complete(user("fill"));
    // The awaited request plus the 65 that fill the channel make 66.
    ASSERT_TRUE(service.wait_for_received(kResultChannelCapacity + 2));
    ASSERT_TRUE(
        logs.wait_for(level_enum::info, "AI completion received: ", kResultChannelCapacity + 1));
    // The task must be held before the reset; otherwise it could read the failure itself and never
    // try the write this test is about.
    ASSERT_TRUE(wait_until([&] { return rx.size() == kResultChannelCapacity; }));
    service.reset_connections();
    ASSERT_TRUE(wait_until([&] { return service.live_connections() == 0; }));
    auto last = client.complete(user("written after the reset"));
    // Let the request reach the queue before the task is let go.
    std::this_thread::sleep_for(100ms);
    // The 64 results in the channel and the one the task was holding were complete before the
    // reset, so they come first and as successes.
    for (std::size_t i = 0; i < kResultChannelCapacity + 1; ++i) {
        auto r = next_result(rx);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->result.has_value());
    }
    auto r1 = next_result(rx);
    auto r2 = next_result(rx);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->id, 1u);
    EXPECT_EQ(r2->id, last);
    ASSERT_FALSE(r1->result.has_value());
    ASSERT_FALSE(r2->result.has_value());
    EXPECT_EQ(r1->result.error().kind, AiError::ConnectionFailed) << r1->result.error();
    EXPECT_EQ(r1->result.error(), r2->result.error());
    auto failures = logs.texts(level_enum::err, "Failed to send request: ");
    // One failed write is logged once, although it fails two requests.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Failed to send request: " + r1->result.error().text);
}

// Four threads send 25 requests each through copies of one client. The copies must share the id
// counter, so the ids together are exactly 1 to 100.
TEST_F(AiClientTest, ConcurrentCallersGetDistinctIdsAndOneResultEach) {
    auto [client, rx] = connected_client();
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> callers;
    std::vector<std::vector<std::uint64_t>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own copy of the client and appends only to its own list, so the
        // lists need no lock; they are read only after the join.
        callers.emplace_back([&, t, c = client] {
            for (int i = 0; i < kEach; ++i)
                ids[static_cast<size_t>(t)].push_back(c.complete(user("q")));
        });
    }
    std::set<std::uint64_t> results;
    // Results are taken while the callers may still be sending, because 100 of them do not fit in
    // the channel's 64 places.
    while (results.size() < kThreads * kEach) {
        auto r = next_result(rx);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->result.has_value()) << r->result.error();
        // insert reports false for an id already seen, which would mean a second result for one
        // request.
        EXPECT_TRUE(results.insert(r->id).second) << r->id;
    }
    for (auto& c : callers) c.join();
    std::set<std::uint64_t> all;
    for (auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
    // The ids handed to the callers and the ids of the results must be the same set.
    EXPECT_EQ(results, all);
}

TEST_F(AiClientTest, ADroppedReceiverDiscardsResultsAndTheClientGoesOn) {
    auto [client, rx] = connected_client();
    { auto gone = std::move(rx); }
    // More than the channel's 64 places, so a client that still waited for room in it would stall
    // here.
    for (int i = 0; i < 100; ++i) client.complete(user("nobody listens"));
    ASSERT_TRUE(service.wait_for_received(100));
    service.close_connections();
    // A second connection shows that the task got past its deliveries, noticed the close and
    // reconnected.
    ASSERT_TRUE(service.wait_for_connections(2));
    EXPECT_TRUE(logs.texts(level_enum::err).empty());
}

}  // namespace
}  // namespace zorvan::framework::ai
