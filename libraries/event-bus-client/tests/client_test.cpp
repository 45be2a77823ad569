/*
 * Exercises EventBusClient against a FakeEventBus, checking what handlers receive, what the bus
 * saw on the wire and what was logged. A typical test adjusts the fixture's configuration, starts
 * a client and subscribes a RecordingHandler, whose Inbox it then reads. Retry, back-off and
 * health intervals run on a ManualClock, so tests that need time to pass move it with drive_until
 * or by handing it to test::run. The client works on the fixture's runtime, so results are mostly
 * awaited through logs, inboxes or bus state and not read at once.
 */
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <regex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zorvan/event_bus_client/client.hpp"
#include "zorvan/testing/fake_event_bus.hpp"

namespace zorvan::event_bus_client {
namespace {

using namespace std::chrono_literals;
using boost::uuids::uuid;
using nlohmann::json;
using zorvan::testing::FakeBusStep;
using zorvan::testing::FakeEventBus;

// Logger names as the log queries expect them; kRetry has to equal the name retry.cpp passes to
// log::get, or its checks find nothing.
const std::string kClient = "event_bus_client::client";
const std::string kRetry = "event_bus_client::retry";
const std::string kPool = "event_bus_client::pool";
const std::string kConnection = "event_bus_client::connection";

// What one handler has been given.
struct Inbox {
    std::mutex mutex;
    std::vector<Event> events;
    // Makes the handler answer with an error after storing the event. Tests write it without the
    // mutex, so it has to be set before the subscription exists.
    bool fail = false;

    std::vector<Event> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool wait_for(std::size_t n) {
        return test::eventually([&] { return seen().size() >= n; }, 20s);
    }
};

// The client takes the handler by unique_ptr, so the test keeps only the shared Inbox to see what
// arrived. An event is stored before a refusal is returned, so refused events are counted too.
class RecordingHandler final : public EventHandler {
  public:
    explicit RecordingHandler(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
    boost::asio::awaitable<Result<void, EventBusError>> handle(Event event) override {
        // The lock may be held to the end because the coroutine has no co_await, so it cannot
        // suspend or change threads while it owns the mutex.
        std::lock_guard lock(inbox_->mutex);
        inbox_->events.push_back(std::move(event));
        if (inbox_->fail) co_return unexpected(EventBusError::unrecoverable("handler refused"));
        co_return Result<void, EventBusError>{};
    }

  private:
    std::shared_ptr<Inbox> inbox_;
};

class ClientTest : public ::testing::Test {
  protected:
    // A complete, valid configuration; tests change single fields before start. It reads the
    // endpoint from the current bus, so a test that replaces `bus` must do that first.
    EventBusConfig config(const std::string& path = "") {
        EventBusConfig c;
        c.service_id = "markdown-viewer";
        c.event_bus_url = bus->endpoint(path);
        c.capability_token = "cap-token";
        c.retry_base_delay = 1s;
        c.max_retry_attempts = 5;
        c.min_backoff = 1s;
        c.max_backoff = 60s;
        c.auto_reconnect = true;
        c.unlimited_retries = true;
        c.auto_resubscribe = true;
        c.max_subscriptions = 100;
        // Unlike the 1000 that a first subscribe request carries, so a request sent to restore a
        // subscription can be recognised by its queue size.
        c.subscription_queue_size = 777;
        c.max_connections = 5;
        c.connection_timeout = 5s;
        c.health_check_interval = 30s;
        // A year, so that moving the manual clock does not make idle connections look expired.
        c.idle_timeout = std::chrono::hours(24 * 365);
        return c;
    }

    // Throws because gtest's ASSERT macros need a void function; the exception fails the test with
    // the client's own message.
    EventBusClient start(EventBusConfig c) {
        auto client = test::run(runtime, EventBusClient::start(std::move(c), clock));
        if (!client) throw std::runtime_error(client.error().user_message());
        return std::move(client).value();
    }

    // Hands the clock to test::run, so a subscribe that sleeps between retries can go on. Tests
    // that need time to stand still call client.subscribe through test::run without it.
    Result<uuid, EventBusError> subscribe(EventBusClient& client, EventFilter filter,
                                          std::shared_ptr<Inbox> inbox) {
        return test::run(
            runtime, client.subscribe(std::move(filter), std::make_unique<RecordingHandler>(inbox)),
            clock.get());
    }

    // Empty both for an unknown subscription and for one that has no server id yet; tests polling
    // for a new id therefore check for empty as well.
    std::string server_id(EventBusClient& client, const uuid& id) {
        auto info = client.subscription(id);
        return info && info->server_subscription_id ? *info->server_subscription_id : std::string();
    }

    // Members are destroyed in reverse order, so the runtime goes before the bus and the log
    // capture that its tasks may still use.
    test::LogCapture logs;
    std::unique_ptr<FakeEventBus> bus = std::make_unique<FakeEventBus>();
    net::Runtime runtime{2};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

EventFilter filter_for(const std::string& type) {
    return EventFilter{}.with_event_type(type).with_source_service("ui-service");
}

TEST_F(ClientTest, AnInvalidConfigurationStartsNothing) {
    auto c = config();
    c.capability_token.clear();
    auto client = test::run(runtime, EventBusClient::start(c, clock));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), EventBusError::configuration("capability_token cannot be empty"));
    EXPECT_FALSE(test::eventually([&] { return bus->attempts() > 0; }, 200ms));
    EXPECT_EQ(logs.count(kClient, "🚀"), 0U);
}

TEST_F(ClientTest, SubscribeAndReceive) {
    auto client = start(config());
    EXPECT_TRUE(logs.contains(kClient, "🚀 Starting Event Bus Client for service: markdown-viewer"));
    EXPECT_TRUE(logs.contains(kClient, "✅ Event Bus Client started successfully"));
    auto inbox = std::make_shared<Inbox>();
    auto id = subscribe(client, filter_for("conversation.new"), inbox);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(logs.contains(kClient, "📨 Created subscription: " + uuid_text(*id)));
    auto info = client.subscription(*id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->state, SubscriptionState::Active);

    auto subs = bus->subscriptions();
    ASSERT_EQ(subs.size(), 1U);
    EXPECT_EQ(info->server_subscription_id, subs[0].server_id);

    auto event = FakeEventBus::make_event("conversation.new", "ui-service",
                                          {{"conversation_id", "c1"}}, "High");
    ASSERT_TRUE(bus->notify(subs[0].server_id, event));
    ASSERT_TRUE(inbox->wait_for(1));
    auto got = inbox->seen()[0];
    EXPECT_EQ(got.event_type, "conversation.new");
    EXPECT_EQ(got.source_service, "ui-service");
    EXPECT_EQ(got.priority, EventPriority::High);
    EXPECT_EQ(got.event_data, (json{{"conversation_id", "c1"}}));
    EXPECT_EQ(uuid_text(got.id), event["id"].get<std::string>());
    // Waited for, not read: the handler fills the inbox before the client can log its success.
    EXPECT_TRUE(logs.wait_for(
        kClient, "Successfully handled event conversation.new for subscription " + uuid_text(*id)));
}

TEST_F(ClientTest, TheSubscribeRequestOnTheWire) {
    auto client = start(config());
    auto inbox = std::make_shared<Inbox>();
    auto filter = filter_for("conversation.new");
    filter.priorities = {EventPriority::High, EventPriority::Critical};
    ASSERT_TRUE(subscribe(client, filter, inbox).has_value());
    std::string text;
    for (const auto& t : bus->received()) {
        if (t.find("events/subscribe") != std::string::npos) text = t;
    }
    // The queue size is 1000 although the configuration says 777; the restoring requests in later
    // tests carry the configured size. The fixed `4` and `[89ab]` require a version-4 UUID for the
    // subscription, while the request id is checked only for its 36 characters.
    static const std::regex wire(
        R"(\{"jsonrpc":"2\.0","method":"events/subscribe","params":\{"capability":"cap-token",)"
        R"("delivery_guarantee":"AtLeastOnce","delivery_mode":"WebSocket",)"
        R"("event_filters":\{"event_types":\["conversation\.new"\],"priorities":\["High","Critical"\],)"
        R"("source_services":\["ui-service"\]\},)"
        R"("queue_config":\{"max_queue_size":1000,"overflow_policy":"DropOldest"\},)"
        R"("subscriber_service":"markdown-viewer",)"
        R"("subscription_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\},)"
        R"("id":"[0-9a-f-]{36}"\})");
    EXPECT_TRUE(std::regex_match(text, wire)) << text;
}

TEST_F(ClientTest, TheTokensReachTheBus) {
    bus = std::make_unique<FakeEventBus>(
        FakeEventBus::Options{0, std::string("secret-auth"), std::string("cap-token")});
    // An empty path, the root and a longer path must all reach the bus with the token on the
    // upgrade request.
    for (const std::string path : {"", "/", "/events"}) {
        SCOPED_TRACE("path '" + path + "'");
        auto c = config(path);
        c.auth_token = "secret-auth";
        auto client = start(c);
        auto id = subscribe(client, filter_for("t"), std::make_shared<Inbox>());
        ASSERT_TRUE(id.has_value()) << id.error();
        EXPECT_EQ(client.subscription(*id)->state, SubscriptionState::Active);
    }
    auto upgrades = bus->upgrades();
    ASSERT_FALSE(upgrades.empty());
    // The configuration holds the bare token; the `Bearer ` prefix is added by the client.
    for (const auto& u : upgrades) {
        EXPECT_EQ(u.authorization, "Bearer secret-auth");
        EXPECT_TRUE(u.accepted);
    }
    for (const auto& request : bus->requests("events/subscribe")) {
        EXPECT_EQ(request["params"]["capability"], "cap-token");
    }
    EXPECT_FALSE(logs.any_text_contains("secret-auth"));
}

TEST_F(ClientTest, AWrongCapabilityIsReportedAndTheEntryMarkedFailed) {
    bus = std::make_unique<FakeEventBus>(
        FakeEventBus::Options{0, std::nullopt, std::string("other")});
    auto c = config();
    // With one attempt allowed, the bus's refusal comes straight back to the caller, as
    // note_failure gives up at attempts 1 >= max_attempts 1.
    c.unlimited_retries = false;
    c.max_retry_attempts = 1;
    auto client = start(c);
    auto id =
        test::run(runtime,
                  client.subscribe(filter_for("t"),
                                   std::make_unique<RecordingHandler>(std::make_shared<Inbox>())),
                  clock.get());
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(),
              EventBusError::json_rpc("JSON-RPC error -32001: Invalid capability token"));
    EXPECT_EQ(logs.count(kRetry, "❌ subscribe failed permanently after 1 attempts in "), 1U);
}

TEST_F(ClientTest, EventsGoOnlyToTheirSubscriptionAndPassItsWholeFilter) {
    auto client = start(config());
    auto ui = std::make_shared<Inbox>();
    auto any_source = std::make_shared<Inbox>();
    auto high = std::make_shared<Inbox>();
    auto id_ui = subscribe(client, filter_for("t"), ui).value();
    auto id_any = subscribe(client, EventFilter{}.with_event_type("t"), any_source).value();
    EventFilter high_filter;
    high_filter.priorities = {EventPriority::High};
    auto id_high = subscribe(client, high_filter, high).value();
    const std::string s_ui = server_id(client, id_ui);
    const std::string s_any = server_id(client, id_any);
    const std::string s_high = server_id(client, id_high);

    // `to` picks the subscription and `receiver` the only inbox that may see the event. The
    // filtering under test is the client's own, as the bus here sends whatever it is told to.
    struct Case {
        std::string name;
        std::string to;
        json event;
        std::shared_ptr<Inbox> receiver;  // nullptr: nobody
    };
    const std::vector<Case> cases = {
        {"ui event to ui", s_ui, FakeEventBus::make_event("t", "ui-service"), ui},
        {"other source to ui", s_ui, FakeEventBus::make_event("t", "other-service"), nullptr},
        {"other type to ui", s_ui, FakeEventBus::make_event("u", "ui-service"), nullptr},
        {"other source to any", s_any, FakeEventBus::make_event("t", "other-service"), any_source},
        {"normal to high", s_high, FakeEventBus::make_event("x", "s", {}, "Normal"), nullptr},
        {"high to high", s_high, FakeEventBus::make_event("x", "s", {}, "High"), high},
        {"unknown subscription", "sub-unknown", FakeEventBus::make_event("t", "ui-service"),
         nullptr},
    };
    for (const auto& tc : cases) {
        if (tc.to == "sub-unknown") {
            bus->send_text(json{{"jsonrpc", "2.0"},
                                {"method", "events/event_notification"},
                                {"params", {{"subscription_id", tc.to}, {"event", tc.event}}}}
                               .dump());
        } else {
            // On the connection the subscription was made on, whatever the event says.
            ASSERT_TRUE(bus->notify(tc.to, tc.event));
        }
    }
    // A notification of another method never reaches a handler either.
    bus->send_text(R"({"jsonrpc":"2.0","method":"events/other","params":)" +
                   FakeEventBus::make_event("t", "ui-service").dump() + "}");
    // A last event for each, so that everything before it has been through.
    for (const auto& [to, inbox] :
         {std::pair{s_ui, ui}, std::pair{s_any, any_source}, std::pair{s_high, high}}) {
        // Type `t`, source `ui-service` and priority High pass all three filters, so this marker
        // reaches each inbox.
        ASSERT_TRUE(
            bus->notify(to, FakeEventBus::make_event("t", "ui-service", {{"last", true}}, "High")));
    }
    // Two each: every inbox is the receiver of exactly one case, plus the marker.
    for (const auto& inbox : {ui, any_source, high}) ASSERT_TRUE(inbox->wait_for(2));
    auto expected_for = [&](const std::shared_ptr<Inbox>& inbox) {
        std::vector<std::string> ids;
        for (const auto& tc : cases) {
            if (tc.receiver == inbox) ids.push_back(tc.event["id"].get<std::string>());
        }
        return ids;
    };
    for (const auto& inbox : {ui, any_source, high}) {
        auto seen = inbox->seen();
        std::vector<std::string> ids;
        // Leaves out the marker, which is checked on its own below. Writing `i + 1 < size` avoids
        // the wrap-around of `size - 1` on an empty list.
        for (std::size_t i = 0; i + 1 < seen.size(); ++i) ids.push_back(uuid_text(seen[i].id));
        EXPECT_EQ(ids, expected_for(inbox));
        EXPECT_EQ(seen.back().event_data, (json{{"last", true}}));
    }
}

TEST_F(ClientTest, AFailingHandlerIsLoggedAndDeliveryGoesOn) {
    auto client = start(config());
    auto inbox = std::make_shared<Inbox>();
    inbox->fail = true;
    auto id = subscribe(client, filter_for("t"), inbox).value();
    const std::string sid = server_id(client, id);
    ASSERT_TRUE(bus->notify(sid, FakeEventBus::make_event("t", "ui-service")));
    // Reaching this log line shows that the handler's error was reported; the second notification
    // then shows that the subscription survived it.
    ASSERT_TRUE(logs.wait_for(kClient, "Failed to handle event t for subscription " +
                                           uuid_text(id) +
                                           ": 💥 Unrecoverable error: handler refused"));
    ASSERT_TRUE(bus->notify(sid, FakeEventBus::make_event("t", "ui-service")));
    EXPECT_TRUE(inbox->wait_for(2));
    EXPECT_EQ(logs.count("event_bus_client::events", "Error handling event"), 0U);
}

TEST_F(ClientTest, TheBusDropsAndReturnsAndSubscriptionsAreRestored) {
    auto client = start(config());
    auto first = std::make_shared<Inbox>();
    auto second = std::make_shared<Inbox>();
    auto id1 = subscribe(client, filter_for("a"), first).value();
    auto id2 = subscribe(client, filter_for("b"), second).value();
    const std::string old1 = server_id(client, id1);
    const std::string old2 = server_id(client, id2);
    auto original = bus->requests("events/subscribe");
    ASSERT_EQ(original.size(), 2U);

    bus->drop_connections();
    // A live count of 2 is not enough: the client must also have stored both new ids, which differ
    // from the old ones, before the checks below can use them.
    ASSERT_TRUE(test::drive_until(*clock, [&] {
        auto s1 = server_id(client, id1);
        auto s2 = server_id(client, id2);
        return bus->live_subscription_ids().size() == 2 && !s1.empty() && !s2.empty() &&
               s1 != old1 && s2 != old2;
    }));
    EXPECT_EQ(client.subscription(id1)->state, SubscriptionState::Active);
    EXPECT_EQ(client.subscription(id2)->state, SubscriptionState::Active);
    EXPECT_TRUE(logs.contains(kClient, "📡 Connection lost, marking subscriptions as pending"));
    // The ids are in place as soon as the bus confirms; the monitor logs just after.
    EXPECT_TRUE(logs.wait_for(kClient, "✅ Subscription re-establishment complete"));
    EXPECT_TRUE(logs.contains(kClient, "🔄 Re-establishing 2 subscriptions"));
    EXPECT_TRUE(logs.contains(kClient, "✅ Re-established subscription " + uuid_text(id1)));
    EXPECT_TRUE(logs.contains(kClient, "✅ Re-established subscription " + uuid_text(id2)));

    auto requests = bus->requests("events/subscribe");
    ASSERT_EQ(requests.size(), 4U);
    // Entries 0 and 1 are the original requests, 2 and 3 the restoring ones. The test assumes no
    // order among them, so each is compared with both originals.
    for (std::size_t i = 2; i < 4; ++i) {
        const auto& params = requests[i]["params"];
        EXPECT_EQ(params["queue_config"]["max_queue_size"], 777);
        EXPECT_NE(params["subscription_id"], original[0]["params"]["subscription_id"]);
        EXPECT_NE(params["subscription_id"], original[1]["params"]["subscription_id"]);
    }

    // Events flow again, to the new subscriptions.
    ASSERT_TRUE(bus->notify(server_id(client, id1), FakeEventBus::make_event("a", "ui-service")));
    ASSERT_TRUE(bus->notify(server_id(client, id2), FakeEventBus::make_event("b", "ui-service")));
    EXPECT_TRUE(first->wait_for(1));
    EXPECT_TRUE(second->wait_for(1));
}

TEST_F(ClientTest, TheBreakerOpensAndClosesAroundAnOutage) {
    bus->refuse_connections(FakeEventBus::Refusal::Decline);
    // Only the retry sleeps on the clock here, so its waits are exact.
    auto c = config();
    c.auto_reconnect = false;
    c.health_check_interval = std::chrono::hours(24 * 365);
    auto client = start(c);
    auto subscribing = test::spawn(
        runtime, client.subscribe(filter_for("t"),
                                  std::make_unique<RecordingHandler>(std::make_shared<Inbox>())));
    // Driven only until the first breaker wait, so the bus can come back while the breaker is open
    // and the recovery has to go through it.
    ASSERT_TRUE(test::drive_until(*clock, [&] {
        return logs.count(kRetry, "🚫 Circuit breaker open for subscribe, waiting...") > 0;
    }));
    EXPECT_EQ(logs.count(kRetry, "🚫 Circuit breaker opened after 5 failures"), 1U);
    EXPECT_FALSE(test::ready(subscribing));
    bus->refuse_connections(FakeEventBus::Refusal::None);
    ASSERT_TRUE(test::drive_until(*clock, [&] { return test::ready(subscribing); }));
    auto id = subscribing.get();
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(logs.contains(kRetry, "🔓 Circuit breaker reset after success (had 5 failures)"));
    // The delays of 1, 2, 4, 8 and 16 s after the five failures add up to 31 s. The breaker,
    // opened at 15 s, is still found open at 31, 36 and 41 s, which gives the three waits of 5 s;
    // the sixth attempt runs at 46 s.
    EXPECT_TRUE(logs.contains(kRetry, "✅ subscribe succeeded after 6 attempts in 46s"));
    EXPECT_EQ(logs.count(kRetry, "🚫 Circuit breaker open for subscribe, waiting..."), 3U);
    EXPECT_EQ(client.subscription(*id)->state, SubscriptionState::Active);
}

TEST_F(ClientTest, ANonRetryableFailureReturnsAtOnce) {
    auto c = config();
    // A URL without a host does not stop the client from starting; the error first shows when the
    // pool builds a connection for the subscribe.
    c.event_bus_url = "ws://";
    c.auto_reconnect = false;
    auto client = start(c);
    auto inbox = std::make_shared<Inbox>();
    auto id = subscribe(client, filter_for("t"), inbox);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), EventBusError::configuration("Invalid URL: empty host"));
    EXPECT_TRUE(logs.contains(
        "event_bus_client::pool",
        "Failed to create new connection: ⚙️  Configuration error: Invalid URL: empty host"));
    EXPECT_EQ(logs.count(kRetry, "❌ subscribe failed with non-retryable error: "), 1U);
}

TEST_F(ClientTest, AReplyWithoutATextIdIsRetried) {
    // A well-formed reply whose id is a number and not text. The client treats that as a retryable
    // JSON-RPC error, so a second request goes out and gets the normal reply.
    bus->script("events/subscribe", FakeBusStep::result({{"subscription_id", 5}}));
    auto client = start(config());
    auto id = subscribe(client, filter_for("t"), std::make_shared<Inbox>());
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(logs.contains(kRetry,
                              "🔄 subscribe failed (attempt 1), retrying in 1s: 📡 JSON-RPC error: "
                              "Missing subscription_id in response"));
    EXPECT_EQ(bus->requests("events/subscribe").size(), 2U);
    // The scripted reply made no subscription at the bus, so the retry receives its first id.
    EXPECT_EQ(server_id(client, *id), "sub-1");
}

TEST_F(ClientTest, AFailedSubscriptionIsRetriedAfterTheNextReconnection) {
    // The reconnection loop's first attempt fails and it backs off; meanwhile the
    // subscribe opens a connection of its own, fails on it, and that connection is lost
    // and thrown out before the loop wakes. The clock decides that order, not the load.
    bus->refuse_connections(FakeEventBus::Refusal::Decline);
    bus->script("events/subscribe", FakeBusStep::error(-32000, "not now"));
    auto c = config();
    // One attempt only, so the scripted error ends the subscribe at once and leaves a failed entry
    // behind for the later restoration.
    c.unlimited_retries = false;
    c.max_retry_attempts = 1;
    // Far longer than the 1 s health interval, so the loop is still backing off while the health
    // pass removes the dead connection.
    c.min_backoff = 10s;
    c.health_check_interval = 1s;
    auto client = start(c);
    // The refusal must have hit the loop first; accepting connections earlier could let its first
    // attempt succeed.
    ASSERT_TRUE(logs.wait_for(kPool, "❌ Reconnection attempt 1 failed: "));
    bus->refuse_connections(FakeEventBus::Refusal::None);

    // Without moving the clock: the loop stays in its back-off meanwhile.
    auto id = test::run(runtime, client.subscribe(filter_for("t"), std::make_unique<RecordingHandler>(
                                                                       std::make_shared<Inbox>())));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(bus->connections(), 1U);
    // The id of the entry is not returned; find it through the bus: none is live.
    EXPECT_TRUE(bus->live_subscription_ids().empty());

    bus->drop_connections();
    // Which of the three messages appears depends on how the end of the socket is seen. The clock
    // must not move before one does, or the health pass could run before the client has noticed
    // the loss.
    ASSERT_TRUE(test::eventually([&] {
        return logs.count(kConnection, "WebSocket stream ended") +
                   logs.count(kConnection, "WebSocket closed by remote") +
                   logs.count(kConnection, "WebSocket error") >
               0;
    }));
    // Steps of at most 1 s reach the health pass and its disconnect, never the loop's 10 s.
    ASSERT_TRUE(test::drive_until(
        *clock, [&] { return logs.count(kPool, "Removed 1 unhealthy connections") == 1; }, 60s,
        1s));
    // Attempt 2 has not started, which proves that the connection came and went entirely during
    // the loop's back-off.
    EXPECT_EQ(logs.count(kPool, "🔌 No healthy connection, attempting reconnect (attempt 2)"), 0U);

    ASSERT_TRUE(
        test::drive_until(*clock, [&] { return bus->live_subscription_ids().size() == 1; }));
    // The loop was asleep for that connection's whole life, yet it must still report the loss so
    // that the failed entry is restored.
    EXPECT_TRUE(logs.contains(kPool, "📡 Connection lost, notifying subscribers"));
    EXPECT_TRUE(logs.contains(kClient, "📡 Connection lost, marking subscriptions as pending"));
    EXPECT_TRUE(logs.wait_for(kClient, "✅ Re-established subscription "));
    EXPECT_EQ(bus->requests("events/subscribe").back()["params"]["queue_config"]["max_queue_size"],
              777);
}

TEST_F(ClientTest, AnEntryStillSubscribingWhenTheConnectionIsLostIsMadeOnce) {
    // The first subscribe request loses its connection; the subscribe's retry waits far
    // longer than the loss takes to be noticed, reported and repaired, so the monitor
    // meets the entry while it is still subscribing. The clock decides that order.
    bus->script("events/subscribe", FakeBusStep::drop());
    auto c = config();
    c.retry_base_delay = 600s;
    // Raised together with the base delay: with unlimited retries max_backoff becomes the policy's
    // max_delay, and the fixture's 60 s would be far below 600 s.
    c.max_backoff = 3600s;
    c.health_check_interval = 10s;
    auto client = start(c);
    // The loop's connection must be up first, or the subscribe could open another one and the
    // order of events would differ.
    ASSERT_TRUE(logs.wait_for(kPool, "✅ Reconnection successful (attempt 1)"));
    auto subscribing = test::spawn(
        runtime, client.subscribe(filter_for("t"),
                                  std::make_unique<RecordingHandler>(std::make_shared<Inbox>())));
    ASSERT_TRUE(logs.wait_for(kRetry, "🔄 subscribe failed (attempt 1)"));
    ASSERT_TRUE(test::drive_until(
        *clock,
        [&] {
            // Either ending of the monitor's pass is accepted here; the checks below then say
            // which one it was, so a wrong choice fails with a clear message and not by running
            // out of time.
            return logs.count(kClient, "✅ Connection established, re-establishing subscriptions") ==
                       1 &&
                   (logs.count(kClient, "✅ Subscription re-establishment complete") +
                    logs.count(kClient, "🔄 No subscriptions need re-establishing")) == 1;
        },
        60s, 30s));
    EXPECT_TRUE(logs.contains(kClient, "📡 Connection lost, marking subscriptions as pending"));
    // The entry is still subscribing, so the monitor leaves it to the subscribe's own retry;
    // restoring it as well would make a second subscription at the bus.
    EXPECT_TRUE(logs.contains(kClient, "🔄 No subscriptions need re-establishing"));

    ASSERT_TRUE(test::drive_until(*clock, [&] { return test::ready(subscribing); }));
    auto id = subscribing.get();
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(client.subscription(*id)->state, SubscriptionState::Active);
    // The lost request and one on the new connection.
    EXPECT_EQ(bus->requests("events/subscribe").size(), 2U);
    EXPECT_EQ(bus->live_subscription_ids().size(), 1U);
}

TEST_F(ClientTest, LosingOneOfTwoConnectionsRestoresOnlyWhatLivedOnIt) {
    auto client = start(config());
    ASSERT_TRUE(logs.wait_for(kPool, "✅ Reconnection successful (attempt 1)"));
    // The first subscribe keeps the loop's connection lent until its slow reply, so the
    // second one gets a connection of its own.
    bus->script("events/subscribe", FakeBusStep::reply().after(2s));
    auto first = std::make_shared<Inbox>();
    auto second = std::make_shared<Inbox>();
    auto subscribing = test::spawn(
        runtime, client.subscribe(filter_for("a"), std::make_unique<RecordingHandler>(first)));
    // Once the first request is at the bus, its connection is certainly lent out and cannot be
    // handed to the second subscribe.
    ASSERT_TRUE(bus->wait_for_requests("events/subscribe", 1));
    auto id_b = test::run(
        runtime, client.subscribe(filter_for("b"), std::make_unique<RecordingHandler>(second)));
    ASSERT_TRUE(id_b.has_value()) << id_b.error();
    ASSERT_EQ(subscribing.wait_for(30s), std::future_status::ready);
    auto id_a = subscribing.get();
    ASSERT_TRUE(id_a.has_value()) << id_a.error();
    auto made = bus->subscriptions();
    ASSERT_EQ(made.size(), 2U);
    ASSERT_NE(made[0].connection, made[1].connection);

    // The next health pass loses one of the two connections; the other stays open.
    bus->script("events/health_check", FakeBusStep::drop());
    ASSERT_TRUE(test::drive_until(*clock, [&] { return bus->live_subscription_ids().size() == 1; }));
    const std::string kept = bus->live_subscription_ids()[0];
    // Which connection is hit depends on the order of the health checks, so the test works out the
    // kept and the lost subscription from the bus.
    const uuid kept_id = server_id(client, *id_a) == kept ? *id_a : *id_b;
    const uuid lost_id = kept_id == *id_a ? *id_b : *id_a;
    ASSERT_EQ(server_id(client, kept_id), kept);
    const std::string lost = server_id(client, lost_id);

    ASSERT_TRUE(test::drive_until(*clock, [&] {
        auto now = server_id(client, lost_id);
        return bus->live_subscription_ids().size() == 2 && !now.empty() && now != lost;
    }));
    EXPECT_TRUE(logs.wait_for(kClient, "✅ Subscription re-establishment complete"));
    EXPECT_TRUE(logs.contains(kClient, "🔄 Re-establishing 1 subscriptions"));
    EXPECT_TRUE(logs.contains(kClient, "✅ Re-established subscription " + uuid_text(lost_id)));
    // The subscription on the open connection is left as it was: no duplicate at the bus.
    EXPECT_EQ(server_id(client, kept_id), kept);
    EXPECT_EQ(client.subscription(kept_id)->state, SubscriptionState::Active);
    EXPECT_EQ(client.subscription(lost_id)->state, SubscriptionState::Active);
    // Two made at the start and one restored; a fourth would mean the kept one was needlessly
    // subscribed again.
    EXPECT_EQ(bus->subscriptions().size(), 3U);

    // Each id has its own event type, `a` or `b`, so the event must match whichever subscription
    // was kept.
    ASSERT_TRUE(bus->notify(kept, FakeEventBus::make_event(kept_id == *id_a ? "a" : "b",
                                                           "ui-service")));
    ASSERT_TRUE(bus->notify(server_id(client, lost_id),
                            FakeEventBus::make_event(lost_id == *id_a ? "a" : "b", "ui-service")));
    EXPECT_TRUE(first->wait_for(1));
    EXPECT_TRUE(second->wait_for(1));
}

TEST_F(ClientTest, WithoutReconnectionNothingIsOpenedUntilTheFirstSubscribe) {
    auto c = config();
    c.auto_reconnect = false;
    auto client = start(c);
    EXPECT_FALSE(test::eventually([&] { return bus->attempts() > 0; }, 200ms));
    bus->set_reply_delay(300ms);  // a slow bus is waited for
    auto a = subscribe(client, filter_for("t"), std::make_shared<Inbox>());
    auto b = subscribe(client, filter_for("t"), std::make_shared<Inbox>());
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Equal filters are not merged: each subscribe makes its own entry and its own subscription at
    // the bus.
    EXPECT_NE(*a, *b);
    // The first subscribe has given its connection back by then, so the second borrows it and
    // opens none.
    EXPECT_EQ(bus->connections(), 1U);
    EXPECT_EQ(bus->live_subscription_ids().size(), 2U);
    EXPECT_NE(server_id(client, *a), server_id(client, *b));
}

}  // namespace
}  // namespace zorvan::event_bus_client
