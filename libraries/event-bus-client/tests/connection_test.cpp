/*
 * Runs client connections against a fake event bus and checks what reaches the wire, what a call
 * returns and what is logged. A test scripts the bus's answer or pushes a frame first, then looks
 * at the result, the health flag and the number of requests still pending. Replies go back to the
 * request whose id they carry, while notifications travel through a channel that the connections
 * of a test share. Failed requests must leave nothing pending, and payloads and credentials must
 * stay out of the log. Frames pushed by the bus arrive on their own time, so tests wait for an
 * effect before checking that something did not happen.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "connection.hpp"
#include "test_support.hpp"
#include "zorvan/net/rpc_connection.hpp"
#include "zorvan/testing/fake_event_bus.hpp"

namespace zorvan::event_bus_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvan::testing::FakeBusStep;
using zorvan::testing::FakeEventBus;

// Log checks look lines up by this target, so it has to change together with the one the
// connection logs under.
const std::string kTarget = "event_bus_client::connection";

// Each test gets its own bus, log capture and channel, so exact counts of upgrades, frames and log
// lines start from zero.
class ConnectionTest : public ::testing::Test {
  protected:
    // Creates a connection and opens it within 5 seconds. The clock is handed over at creation, so
    // a test that wants another one must replace the member before calling this.
    std::shared_ptr<Connection> open(const std::string& url,
                                     std::optional<std::string> token = std::nullopt) {
        auto made = Connection::with_auth_token(url, std::move(token), clock);
        EXPECT_TRUE(made.has_value());
        auto connection = std::move(made).value();
        auto connected = test::run(runtime, connection->connect(5s, events_tx));
        // The streamed part is evaluated only when the check fails, so error() is not read from a
        // successful result.
        EXPECT_TRUE(connected.has_value()) << connected.error();
        return connection;
    }

    // Blocks the test until the answer, an error or the time-out. The parameters are an empty
    // object, since scripted answers are chosen by method.
    Result<json, EventBusError> request(Connection& c, Duration timeout = 5s,
                                        std::string method = "events/health_check") {
        return test::run(runtime, c.send_request(std::move(method), json::object(), timeout));
    }

    // The next notification the connections forwarded.
    std::optional<EventNotification> next_notification() {
        std::optional<EventNotification> out;
        test::eventually(
            [&] {
                // Receiving takes the item off the channel, so it is kept in out and the loop
                // tests that. An empty result means nothing arrived in time; a second call returns
                // the following notification.
                auto item = events_rx.try_recv();
                if (item) out = std::move(*item);
                return out.has_value();
            },
            10s);
        return out;
    }

    // Members are built from top to bottom and destroyed in reverse: the capture is in place
    // before the bus and the runtime start, and outlives both.
    test::LogCapture logs;
    FakeEventBus bus;
    net::Runtime runtime{2};
    std::shared_ptr<Clock> clock = steady_clock();
    // The largest possible capacity keeps tests that never read notifications from filling the
    // channel.
    std::pair<EventSender, net::Receiver<EventNotification>> channel =
        net::make_channel<EventNotification>(std::numeric_limits<std::size_t>::max());
    // Both references point into the pair above, so they have to be declared after it.
    EventSender& events_tx = channel.first;
    net::Receiver<EventNotification>& events_rx = channel.second;
};

TEST_F(ConnectionTest, HealthCheckRoundTripAndItsWireForm) {
    auto c = open(bus.endpoint());
    EXPECT_TRUE(c->is_healthy());
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(c->id().size(), 36U);
    auto took = test::run(runtime, c->health_check(5s));
    ASSERT_TRUE(took.has_value()) << took.error();
    auto received = bus.received();
    ASSERT_EQ(received.size(), 1U);
    // Pins the exact bytes, including member order and the lack of spaces. A plain json object
    // sorts its keys and would put id first, so the request cannot be written from one. The fixed
    // 4 and the [89ab] are the version and variant digits of a random UUID.
    EXPECT_TRUE(std::regex_match(
        received[0],
        std::regex(
            R"(\{"jsonrpc":"2\.0","method":"events/health_check","params":\{\},)"
            R"("id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
        << received[0];
    EXPECT_TRUE(logs.contains(kTarget, "🔌 Connecting to Event Bus: " + bus.endpoint() + "/"));
    EXPECT_TRUE(logs.contains(kTarget, "✅ Connected to Event Bus: " + bus.endpoint() + "/"));
    EXPECT_EQ(logs.count(kTarget, "Health check passed in "), 1U);
    EXPECT_EQ(c->pending_requests(), 0U);
}

TEST_F(ConnectionTest, AConfiguredTokenIsSentWhateverThePath) {
    struct Case {
        std::string path;
        std::optional<std::string> token;
        std::optional<std::string> header;
    };
    // The log keeps the lines of earlier rows, so the rows without a token come first. Placed
    // after a row with a token and the same path, they would find that row's "authenticated" line
    // and fail.
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt},     {"/events", std::nullopt, std::nullopt},
        {"", "tok-1", "Bearer tok-1"},        {"/", "tok-2", "Bearer tok-2"},
        {"/events", "tok-3", "Bearer tok-3"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& tc = cases[i];
        SCOPED_TRACE(tc.path + " " + tc.token.value_or("(none)"));
        auto c = open(bus.endpoint(tc.path), tc.token);
        auto upgrades = bus.upgrades();
        // The bus remembers upgrades across rows, so row i sees i + 1 of them and its own is the
        // last.
        ASSERT_EQ(upgrades.size(), i + 1);
        EXPECT_EQ(upgrades.back().authorization, tc.header);
        // An empty path is requested, and logged, as "/".
        EXPECT_EQ(upgrades.back().target, tc.path.empty() ? "/" : tc.path);
        std::string shown = bus.endpoint(tc.path.empty() ? "/" : tc.path);
        EXPECT_EQ(logs.contains(kTarget, "✅ Connected and authenticated to Event Bus: " + shown),
                  tc.token.has_value());
    }
    // The tokens share this prefix, so one search covers them all.
    EXPECT_FALSE(logs.any_text_contains("tok-"));
}

TEST_F(ConnectionTest, OpeningFailures) {
    FakeEventBus guarded(FakeEventBus::Options{0, std::string("right"), std::nullopt});
    // An empty before means no preparation. Only the start of the text is compared, which lets a
    // row leave out the part that depends on the failure's details.
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::string> token;
        std::function<void()> before;
        EventBusError::Kind kind;
        std::string text_prefix;
    };
    // A refused token is a ConnectionFailed with the HTTP status in its text, not an
    // authentication error. The CR LF in one token would end the header line and begin another, so
    // it is rejected as a header value. An http URL fails with or without a token, but the text
    // differs, because with one a request has to be built first.
    const std::vector<Case> cases = {
        {"wrong token",
         guarded.endpoint("/"),
         "wrong",
         {},
         EventBusError::Kind::ConnectionFailed,
         "WebSocket connection failed: The WebSocket handshake was declined by the remote peer "
         "(HTTP 401)"},
        {"no token",
         guarded.endpoint("/"),
         std::nullopt,
         {},
         EventBusError::Kind::ConnectionFailed,
         "WebSocket connection failed: "},
        {"header injection",
         bus.endpoint(),
         "a\r\nb",
         {},
         EventBusError::Kind::ConnectionFailed,
         "Invalid auth header: "},
        {"declined", bus.endpoint(), std::nullopt,
         [&] { bus.refuse_connections(FakeEventBus::Refusal::Decline); },
         EventBusError::Kind::ConnectionFailed,
         "WebSocket connection failed: The WebSocket handshake was declined by the remote peer "
         "(HTTP 503)"},
        {"reset", bus.endpoint(), std::nullopt,
         [&] { bus.refuse_connections(FakeEventBus::Refusal::Reset); },
         EventBusError::Kind::ConnectionFailed, "WebSocket connection failed: "},
        {"tls towards a plain server",
         "wss://127.0.0.1:" + std::to_string(bus.port()) + "/",
         std::nullopt,
         {},
         EventBusError::Kind::ConnectionFailed,
         "WebSocket connection failed: "},
        {"not a websocket scheme with token",
         "http://127.0.0.1:1/",
         "t",
         {},
         EventBusError::Kind::ConnectionFailed,
         "Failed to create request: "},
        {"not a websocket scheme",
         "http://127.0.0.1:1/",
         std::nullopt,
         {},
         EventBusError::Kind::ConnectionFailed,
         "WebSocket connection failed: "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Calling an empty std::function throws, hence the test before the call.
        if (tc.before) tc.before();
        // Creation has to succeed in each row, even for the http URLs; it is connect() that
        // reports the failure.
        auto c = Connection::with_auth_token(tc.url, tc.token, clock).value();
        auto connected = test::run(runtime, c->connect(5s, events_tx));
        ASSERT_FALSE(connected.has_value());
        EXPECT_EQ(connected.error().kind(), tc.kind);
        EXPECT_TRUE(connected.error().text().starts_with(tc.text_prefix))
            << connected.error().text();
        EXPECT_FALSE(c->is_healthy());
        // Lifts the refusal a row may have set, so the next row meets a bus that accepts again.
        bus.refuse_connections(FakeEventBus::Refusal::None);
    }
}

TEST_F(ConnectionTest, DeclinedUpgradesAreRecordedButNotCounted) {
    FakeEventBus guarded(FakeEventBus::Options{0, std::string("right"), std::nullopt});
    // The results are ignored here; what the bus recorded is checked below.
    for (const char* token : {"wrong", "right"}) {
        auto c = Connection::with_auth_token(guarded.endpoint("/d"), token, clock).value();
        (void)test::run(runtime, c->connect(5s, events_tx));
    }
    guarded.refuse_connections(FakeEventBus::Refusal::Decline);
    // Uses the token that was just accepted, so only the refusal set above can be the cause of the
    // failure.
    auto declined = Connection::with_auth_token(guarded.endpoint("/d"), "right", clock).value();
    EXPECT_FALSE(test::run(runtime, declined->connect(5s, events_tx)).has_value());
    auto upgrades = guarded.upgrades();
    ASSERT_EQ(upgrades.size(), 3U);
    EXPECT_FALSE(upgrades[0].accepted);
    EXPECT_EQ(upgrades[0].authorization, "Bearer wrong");
    EXPECT_TRUE(upgrades[1].accepted);
    EXPECT_FALSE(upgrades[2].accepted);
    EXPECT_EQ(upgrades[2].target, "/d");
    // Three upgrades were tried and one was accepted: attempts() counts 3, connections() counts 1.
    EXPECT_EQ(guarded.connections(), 1U);
    EXPECT_EQ(guarded.attempts(), 3U);
}

TEST_F(ConnectionTest, CredentialsInTheUrlStayOffTheWireAndOutOfTheLog) {
    const std::string url = "ws://user:secret@127.0.0.1:" + std::to_string(bus.port()) + "/x?a";
    auto c = open(url);
    auto upgrades = bus.upgrades();
    ASSERT_EQ(upgrades.size(), 1U);
    // The request target is path and query alone. The user and password are neither part of it nor
    // turned into an Authorization header; in the log the name stays and the password becomes ***.
    EXPECT_EQ(upgrades[0].target, "/x?a");
    EXPECT_EQ(upgrades[0].authorization, std::nullopt);
    EXPECT_TRUE(logs.contains(kTarget, "✅ Connected to Event Bus: ws://user:***@127.0.0.1:" +
                                           std::to_string(bus.port()) + "/x?a"));
    EXPECT_FALSE(logs.any_text_contains("secret"));
}

TEST_F(ConnectionTest, AMalformedUrlIsAConfigurationError) {
    // A scheme without a host is refused at creation, before any socket is involved.
    auto c = Connection::create("ws://", clock);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), EventBusError::configuration("Invalid URL: empty host"));
}

TEST_F(ConnectionTest, OpeningThatOutlastsItsTimeoutIsATimeout) {
    // A stalled bus leaves the opening unanswered, so only the 300ms limit can end connect(). The
    // error carries the limit as a number of milliseconds.
    bus.refuse_connections(FakeEventBus::Refusal::Stall);
    auto c = Connection::create(bus.endpoint(), clock).value();
    auto connected = test::run(runtime, c->connect(300ms, events_tx));
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), EventBusError::timeout(300));
}

TEST_F(ConnectionTest, ARequestWithoutAnswerTimesOutAndMarksTheConnection) {
    auto c = open(bus.endpoint());
    bus.script("events/subscribe", FakeBusStep::silence());
    auto result = request(*c, 250ms, "events/subscribe");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EventBusError::timeout(250));
    // A time-out removes the request from the pending ones and marks the connection unhealthy, but
    // does not close it.
    EXPECT_FALSE(c->is_healthy());
    EXPECT_EQ(c->pending_requests(), 0U);
    EXPECT_TRUE(
        logs.contains(kTarget, "Request timed out after 250ms - marking connection unhealthy"));
    // The socket is still open: a later check succeeds and the health pass may revive it.
    EXPECT_TRUE(test::run(runtime, c->health_check(5s)).has_value());
}

TEST_F(ConnectionTest, ResponsesAreMatchedAndRead) {
    auto c = open(bus.endpoint());
    struct Case {
        std::string name;
        FakeBusStep step;
        Result<json, EventBusError> expected;
    };
    // The {id} mark stands without quotes, so the bus has to fill in a complete JSON string. An
    // error outranks a result when both are present, and its data member is dropped. With neither,
    // the request succeeds with null. The array form is read by position: version, result, error,
    // id.
    std::vector<Case> cases;
    cases.push_back({"result", FakeBusStep::result({{"a", 1}}), json{{"a", 1}}});
    cases.push_back({"error", FakeBusStep::error(-32000, "boom"),
                     unexpected(EventBusError::json_rpc("JSON-RPC error -32000: boom"))});
    cases.push_back(
        {"both",
         FakeBusStep::raw(
             R"({"jsonrpc":"2.0","result":1,"error":{"code":7,"message":"m","data":[1]},"id":{id}})"),
         unexpected(EventBusError::json_rpc("JSON-RPC error 7: m"))});
    cases.push_back(
        {"neither", FakeBusStep::raw(R"({"id":{id},"jsonrpc":"2.0","extra":true})"), json()});
    cases.push_back(
        {"array form", FakeBusStep::raw(R"(["2.0",{"x":1},null,{id}]  )"), json{{"x", 1}}});
    cases.push_back({"delayed", FakeBusStep::result(2).after(200ms), json(2)});
    // All rows use one connection, so a request left pending or an answer matched wrongly would
    // show up in a later row.
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        bus.script("events/subscribe", tc.step);
        auto result = request(*c, 5s, "events/subscribe");
        // Compares the outcome first, then the value or the error, so that neither is read from a
        // result that lacks it.
        EXPECT_EQ(result.has_value(), tc.expected.has_value());
        if (result.has_value() && tc.expected.has_value()) {
            EXPECT_EQ(*result, *tc.expected);
        }
        if (!result.has_value() && !tc.expected.has_value()) {
            EXPECT_EQ(result.error(), tc.expected.error());
        }
        EXPECT_EQ(c->pending_requests(), 0U);
    }
}

TEST(ReadResponseTest, WhatCountsAsAResponse) {
    struct Case {
        const char* text;
        bool response;
    };
    // The version and the id must be strings, and an error needs an integer code and a message;
    // 4294967296 is 2^32 and does not fit in 32 bits. A repeated member is refused in the response
    // and in its error, but not inside the result, which is passed on as plain data. A null error
    // counts as none. White space may follow the text, anything else may not.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","result":{},"id":"a"})", true},
        {R"({"jsonrpc":"2.0","result":{},"id":"a"} )"
         "\n\t\r",
         true},
        {R"({"jsonrpc":"2.0","result":{},"id":5})", false},
        {R"({"jsonrpc":"2.0","result":{},"id":"a"} x)", false},
        {R"({"jsonrpc":"2.0","result":{},"id":"a","id":"b"})", false},
        {R"({"jsonrpc":"2.0","result":{"k":1,"k":2},"id":"a"})", true},
        {R"({"jsonrpc":"2.0","error":{"code":1,"code":2,"message":"m"},"id":"a"})", false},
        {R"({"jsonrpc":"2.0","error":{"message":"m"},"id":"a"})", false},
        {R"({"jsonrpc":"2.0","error":{"code":1},"id":"a"})", false},
        {R"({"jsonrpc":"2.0","error":{"code":4294967296,"message":"m"},"id":"a"})", false},
        {R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":"a"})", false},
        {R"({"jsonrpc":"2.0","error":null,"id":"a"})", true},
        {R"({"result":{},"id":"a"})", false},
        {R"({"jsonrpc":2,"result":{},"id":"a"})", false},
        {R"(["2.0",null,null,"a"])", true},
        {R"(["2.0",null,"a"])", false},
        {R"({"jsonrpc":"2.0","method":"events/event_notification","params":{}})", false},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(read_response(tc.text).has_value(), tc.response) << tc.text;
    }
}

TEST_F(ConnectionTest, ARequestThatCannotBeWrittenLeavesNothingWaiting) {
    auto c = open(bus.endpoint());
    // The byte FF never occurs in valid UTF-8, so turning the request into text fails before
    // anything is sent. That is the caller's fault and not the link's: the connection stays
    // healthy.
    json params = {{"text", "\xff"}};
    auto result = test::run(runtime, c->send_request("events/subscribe", params, 5s));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EventBusError::Kind::Serialization);
    EXPECT_EQ(result.error().user_message(),
              "📝 Event serialization failed: [json.exception.type_error.316] invalid UTF-8 byte "
              "at index 0: 0xFF");
    EXPECT_EQ(c->pending_requests(), 0U);
    EXPECT_TRUE(c->is_healthy());
}

TEST_F(ConnectionTest, AResponseWithANumericIdIsUnrecognized) {
    auto c = open(bus.endpoint());
    bus.script("events/subscribe", FakeBusStep::raw(R"({"jsonrpc":"2.0","result":{},"id":5})"));
    // The numeric id matches no request, so this waits out its full time; the limit is short for
    // that reason.
    auto result = request(*c, 300ms, "events/subscribe");
    EXPECT_EQ(result.error(), EventBusError::timeout(300));
    EXPECT_EQ(logs.count(kTarget, "Received unrecognized message from Event Bus: "), 1U);
}

TEST_F(ConnectionTest, NotificationsAreForwardedAndPayloadsStayOutOfTheLog) {
    auto c = open(bus.endpoint());
    auto event =
        FakeEventBus::make_event("conversation.new", "ui-service", {{"text", "SECRET-PAYLOAD"}});
    // Sent without a request before it, as the bus does when an event occurs.
    bus.send_text(json{{"jsonrpc", "2.0"},
                       {"method", "events/event_notification"},
                       {"params", {{"subscription_id", "sub-9"}, {"event", event}}}}
                      .dump());
    auto forwarded = next_notification();
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(forwarded->subscription_id, "sub-9");
    EXPECT_EQ(forwarded->event, event);
    EXPECT_TRUE(logs.contains(kTarget, "📬 Received event_notification from Event Bus"));
    EXPECT_TRUE(logs.contains(kTarget,
                              "📬 Forwarding event to gateway: subscription=sub-9, "
                              "event_type=\"conversation.new\""));
    // A frame is tried as a response first, so even a good notification leaves this line once. It
    // names the method and not the contents.
    EXPECT_EQ(
        logs.count(kTarget,
                   "Failed to parse as JSON-RPC response: method=events/event_notification, "),
        1U);

    // Other notifications with params go on with their method in the id's place.
    bus.send_text(R"({"jsonrpc":"2.0","method":"events/other","params":{"k":"SECRET-PAYLOAD"}})");
    auto other = next_notification();
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->subscription_id, "events/other");
    // The whole params object is handed on as the event.
    EXPECT_EQ(other->event, (json{{"k", "SECRET-PAYLOAD"}}));
    EXPECT_TRUE(logs.contains(kTarget, "📬 Received notification with method: events/other"));

    // In turn: no params at all, no subscription_id, a subscription_id that is not a string, and
    // no event. Each is logged and dropped.
    const std::vector<std::string> malformed = {
        R"({"jsonrpc":"2.0","method":"events/event_notification"})",
        R"({"jsonrpc":"2.0","method":"events/event_notification","params":{"event":{"SECRET-PAYLOAD":1}}})",
        R"({"jsonrpc":"2.0","method":"events/event_notification","params":{"subscription_id":3,"event":{}}})",
        R"({"jsonrpc":"2.0","method":"events/event_notification","params":{"subscription_id":"s"}})",
    };
    for (const auto& text : malformed) bus.send_text(text);
    EXPECT_TRUE(logs.wait_for(
        kTarget, "Malformed event notification - missing subscription_id or event in params", 4));
    // A method other than event_notification is forwarded only if it has params, so the first text
    // here counts as unrecognized.
    const std::vector<std::string> unrecognized = {R"({"jsonrpc":"2.0","method":"events/other"})",
                                                   "not json SECRET-PAYLOAD", "[1,2]",
                                                   R"({"method":7})"};
    for (const auto& text : unrecognized) bus.send_text(text);
    EXPECT_TRUE(logs.wait_for(kTarget, "Received unrecognized message from Event Bus: ", 4));
    // Only the size is logged: "not json " has 9 characters and "SECRET-PAYLOAD" 14, which makes
    // 23.
    EXPECT_TRUE(logs.contains(kTarget, "Received unrecognized message from Event Bus: 23 bytes"));
    EXPECT_FALSE(logs.any_text_contains("SECRET-PAYLOAD"));
    // The waits above ensure that the bad frames have been handled, so an empty channel here means
    // that none was forwarded.
    EXPECT_FALSE(events_rx.try_recv().has_value());
    EXPECT_TRUE(c->is_healthy());
}

// Read once, a frame naming a member twice is still no response, and a notification
// among them goes on as a plain reader reads it: the last of the members of a name.
TEST_F(ConnectionTest, ANotificationNamingAMemberTwiceIsForwardedWithTheLastOne) {
    auto c = open(bus.endpoint());
    // The params member appears twice, first with "a" and then with "b"; the later one replaces
    // the earlier as a whole.
    bus.send_text(
        R"({"jsonrpc":"2.0","method":"events/event_notification",)"
        R"("params":{"subscription_id":"a","event":{"x":1}},)"
        R"("params":{"subscription_id":"b","event":{"x":2}}})");
    auto forwarded = next_notification();
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(forwarded->subscription_id, "b");
    EXPECT_EQ(forwarded->event, (json{{"x", 2}}));

    // A response naming its id twice is no response: its request waits on.
    bus.send_text(R"({"jsonrpc":"2.0","id":"r","id":"r","result":1})");
    // The frame is 46 bytes long. Waiting for its line shows it was read before the channel is
    // checked.
    EXPECT_TRUE(logs.wait_for(
        kTarget, "Received unrecognized message from Event Bus: 46 bytes", 1));
    EXPECT_FALSE(events_rx.try_recv().has_value());
    EXPECT_TRUE(c->is_healthy());
}

TEST_F(ConnectionTest, BinaryFramesAndPingsLeaveTheConnectionUp) {
    auto c = open(bus.endpoint());
    bus.send_binary("\x01\x02");
    bus.ping();
    EXPECT_TRUE(logs.wait_for(kTarget, "Received unexpected binary message"));
    EXPECT_TRUE(logs.wait_for(kTarget, "Received ping, sending pong"));
    // An answered request after both frames shows that the connection still reads and writes.
    EXPECT_TRUE(request(*c).has_value());
    EXPECT_TRUE(c->is_healthy());
}

TEST_F(ConnectionTest, ACloseFromTheBusEndsTheConnection) {
    auto c = open(bus.endpoint());
    bus.close_connections();
    // Waits until the client has noticed the close. A request sent earlier could go out first and
    // end with a different error.
    ASSERT_TRUE(test::eventually([&] { return !c->is_healthy(); }));
    EXPECT_TRUE(logs.wait_for(kTarget, "WebSocket closed by remote"));
    auto result = request(*c);
    ASSERT_FALSE(result.has_value());
    // The text differs from the "Not connected" that follows the client's own disconnect().
    EXPECT_EQ(result.error(),
              EventBusError::connection_failed("Failed to send message: connection closed"));
    // A request that never went out leaves nothing waiting behind.
    EXPECT_EQ(c->pending_requests(), 0U);
}

TEST_F(ConnectionTest, ARequestWaitingWhenTheConnectionEndsFailsAtOnce) {
    // However the socket goes, nothing can answer any more: the request fails then, not
    // with a time-out.
    FakeBusStep ends[] = {FakeBusStep::close(), FakeBusStep::drop()};
    for (auto& end : ends) {
        // The previous round ended its connection, so each round opens a new one.
        auto c = open(bus.endpoint());
        bus.script("events/health_check", std::move(end));
        // The limit is far beyond what the test needs, and a "Response channel closed" error in
        // place of a time-out shows that the request ended with the socket.
        auto result = test::run(runtime, c->health_check(30s));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), EventBusError::connection_failed("Response channel closed"));
        EXPECT_FALSE(c->is_healthy());
        EXPECT_EQ(c->pending_requests(), 0U);
    }
}

TEST_F(ConnectionTest, AResponseNestedPastTheBoundFailsItsRequestAndTheConnectionStays) {
    // The line about the deep reply is logged by the layer below under its own target, so a second
    // capture listens for that one.
    test::LogCapture layer({"net::rpc_connection"});
    auto c = open(bus.endpoint());
    // 200000 arrays inside one another, 400000 bytes in all: long, but refused for its depth.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    bus.script("events/health_check",
               FakeBusStep::raw(R"({"jsonrpc":"2.0","id":{id},"result":)" + deep + "}"));
    auto result = request(*c);
    ASSERT_FALSE(result.has_value());
    // The reply is still matched to its request, which fails at once with a JSON-RPC error and
    // does not wait for its time-out.
    EXPECT_EQ(result.error(), EventBusError::json_rpc(net::kTooDeepReply));
    EXPECT_EQ(layer.count("net::rpc_connection", "The reply to "), 1U);
    // A scripted step serves one request, so this one gets the ordinary answer over the same
    // connection.
    EXPECT_TRUE(request(*c).has_value());
    EXPECT_TRUE(c->is_healthy());
}

TEST_F(ConnectionTest, ADroppedSocketEndsTheConnection) {
    auto c = open(bus.endpoint());
    bus.reset_connections();
    ASSERT_TRUE(test::eventually([&] { return !c->is_healthy(); }));
    // Just the failure is pinned here, not its text.
    EXPECT_FALSE(request(*c).has_value());
    EXPECT_EQ(c->pending_requests(), 0U);
}

TEST_F(ConnectionTest, AfterDisconnectRequestsFailAtOnce) {
    auto c = open(bus.endpoint());
    test::run(runtime, c->disconnect());
    EXPECT_FALSE(c->is_healthy());
    auto result = request(*c);
    EXPECT_EQ(result.error(), EventBusError::connection_failed("Not connected"));
    EXPECT_EQ(c->pending_requests(), 0U);
    // Checks the bus's side as well: the socket is really gone, not merely marked as closed by the
    // client.
    EXPECT_TRUE(bus.wait_for_live_connections(0));
    EXPECT_TRUE(logs.contains(kTarget, "📴 Disconnected from Event Bus: " + bus.endpoint() + "/"));
}

TEST_F(ConnectionTest, StalenessCountsFromTheLastActivity) {
    auto manual = std::make_shared<ManualClock>();
    // Has to come before open(), which passes the clock to the connection.
    clock = manual;
    auto c = open(bus.endpoint());
    manual->advance(600s);
    // The limit must be exceeded: idle for exactly 600s is not stale yet, and one nanosecond more
    // is.
    EXPECT_FALSE(c->is_stale(600s));
    manual->advance(1ns);
    EXPECT_TRUE(c->is_stale(600s));
    // A request is activity.
    EXPECT_TRUE(request(*c).has_value());
    // The request moved the last activity to the clock's present time, so the idle time is back to
    // zero although the clock itself did not go back.
    EXPECT_FALSE(c->is_stale(600s));
}

}  // namespace
}  // namespace zorvan::event_bus_client
