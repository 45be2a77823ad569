/*
 * Drives the connection manager against a scripted fake service, down to the bytes sent and the
 * lines logged. A request opens a connection if there is none, waits in a table under its id, and
 * ends with its reply, a time-out or the loss of the connection that carried it. Connections are
 * numbered from 0 and log lines carry the number, so tests can tell an old connection's end from a
 * new one's. Much happens on the runtime's threads after a call has returned, which is why logs,
 * counts and connection states are often awaited instead of read at once.
 */
#include "zorvan/capability_service_client/connection.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "zorvan/net/testing/test_certificate.hpp"
#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/rpc_client/tls_refusals.hpp"
#include "zorvan/testing/fake_capability_service.hpp"

namespace zorvan::capability_service_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using rpc_client::testing::HeldPort;
using rpc_client::testing::LogCapture;
using rpc_client::testing::run;
using rpc_client::testing::wait_until;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::trace;
using spdlog::level::warn;
using zorvan::testing::FakeCapabilityService;
using zorvan::testing::FakeCapabilityStep;
using Error = CapabilityClientError;
using Reply = Result<json, Error>;

// Gets the service, the runtime, the log capture and the manager factory from the shared base, and
// adds this client's configuration and a blocking send.
class CapabilityConnectionTest
    : public rpc_client::testing::ConnectionTest<ConnectionManager, FakeCapabilityService> {
  protected:
    CapabilityConnectionTest() : ConnectionTest("capability_service_client::connection") {}

    // Both time-outs are 10 s, so a request that fails quickly failed for another reason. Tests
    // that wait for a time-out lower them.
    ClientConfig config(const std::string& endpoint) const override {
        ClientConfig c("accountd", endpoint, "cap_admin");
        c.request_timeout = 10s;
        c.connection_timeout = 10s;
        c.reconnect_interval = 50ms;
        return c;
    }

    // Waits for the reply, so it can't be used where two requests must overlap; those tests start
    // the coroutine themselves.
    Reply send(ConnectionManager& m, const std::string& method,
               ordered_json params = ordered_json::object()) {
        return run(*runtime, m.send_request(method, std::move(params)));
    }
};

TEST_F(CapabilityConnectionTest, RequestsGoOutByteForByteWithFreshIds) {
    auto m = manager();
    // ordered_json keeps keys in the order they were added, whereas plain json sorts them, so the
    // params go out as built here.
    ordered_json params = ordered_json::object();
    params["capability"] = "cap_t";
    params["resource_pattern"] = "r";
    service.script("validate_capability", FakeCapabilityStep::reply({{"is_valid", true}}));
    service.script("get_capability_info", FakeCapabilityStep::reply("x"));
    auto first = send(*m, "validate_capability", params);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, json({{"is_valid", true}}));
    auto second = send(*m, "get_capability_info", ordered_json("cap_t"));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, json("x"));

    auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    // Ids are fresh for each request, so the expected texts take them from the messages; they must
    // differ and be 36 characters long.
    std::string id0 = json::parse(received[0])["id"];
    std::string id1 = json::parse(received[1])["id"];
    EXPECT_EQ(id0.size(), 36u);
    EXPECT_NE(id0, id1);
    EXPECT_EQ(received[0],
              R"({"jsonrpc":"2.0","method":"validate_capability","params":{"capability":"cap_t",)"
              R"("resource_pattern":"r"},"id":")" +
                  id0 + R"("})");
    EXPECT_EQ(received[1],
              R"({"jsonrpc":"2.0","method":"get_capability_info","params":"cap_t","id":")" + id1 +
                  R"("})");
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_TRUE(logs.contains(debug, "Establishing WebSocket connection to " + service.endpoint()));
    EXPECT_TRUE(logs.contains(info, "WebSocket connection established (id: 0)"));
    // The log lines come from the connection's task, which may write them after the reply has
    // reached the test, hence the wait.
    EXPECT_TRUE(logs.wait_for(trace, "Sent message on connection 0", 2));
    EXPECT_TRUE(logs.wait_for(trace, "Received message on connection 0", 2));
}

TEST_F(CapabilityConnectionTest, RepliesReachTheRequestWithTheirId) {
    auto m = manager();
    struct Case {
        const char* raw;  // {id}: the request's id
        std::optional<json> result;
        std::optional<Error> error;
    };
    // An error wins over a result in the same reply, and its data is dropped. A null result counts
    // as none, so such a reply fails with -32603 like one that has neither. The version text and
    // extra fields are not checked.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":{id},"result":{"is_valid":false}})",
         json({{"is_valid", false}}),
         {}},
        {R"({"jsonrpc":"1.0","result":[1,2],"id":{id},"extra":true})", json({1, 2}), {}},
        {R"({"jsonrpc":"2.0","id":{id},"result":0,"error":{"code":-32000,"message":"both","data":[1]}})",
         {},
         Error::json_rpc_error(-32000, "both")},
        {R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32601,"message":"Method not found"}})",
         {},
         Error::json_rpc_error(-32601, "Method not found")},
        {R"({"jsonrpc":"2.0","id":{id},"result":null})",
         {},
         Error::json_rpc_error(-32603, "Invalid JSON-RPC response")},
        {R"({"jsonrpc":"2.0","id":{id}})",
         {},
         Error::json_rpc_error(-32603, "Invalid JSON-RPC response")},
    };
    for (const auto& c : cases) {
        service.script("m", FakeCapabilityStep::raw(c.raw));
        auto reply = send(*m, "m");
        if (c.result) {
            ASSERT_TRUE(reply.has_value()) << c.raw << ": " << reply.error();
            EXPECT_EQ(*reply, *c.result) << c.raw;
        } else {
            ASSERT_FALSE(reply.has_value()) << c.raw;
            EXPECT_EQ(reply.error(), *c.error) << c.raw;
        }
    }
    EXPECT_EQ(service.connections(), 1u);
    // A reply of whatever kind must take its request out of the table, or entries would pile up
    // over the manager's life.
    EXPECT_EQ(m->pending_requests(), 0u);
}

TEST_F(CapabilityConnectionTest, UnreadableOrStrayRepliesLeaveTheRequestToItsTimeOut) {
    auto c = config(service.endpoint());
    // Four requests wait this limit out in turn, about 1.2 s together.
    c.request_timeout = 300ms;
    auto m = manager(c);
    // The first two lack a usable string id and the third isn't JSON, so none of them can be
    // matched to a request. The fourth is well formed but nobody waits for its id.
    const char* raws[] = {
        R"({"jsonrpc":"2.0","id":12,"result":1})",
        R"({"jsonrpc":"2.0","result":1})",
        R"(not json)",
        R"({"jsonrpc":"2.0","id":"nobody-waits-for-this","result":1})",
    };
    for (const char* raw : raws) {
        service.script("m", FakeCapabilityStep::raw(raw));
        auto reply = send(*m, "m");
        ASSERT_FALSE(reply.has_value()) << raw;
        EXPECT_EQ(reply.error(), Error::validation_timeout(300ms)) << raw;
        EXPECT_EQ(reply.error().to_string(), "Validation timeout after 300ms");
    }
    auto warnings = logs.texts(warn, "Failed to handle response: ");
    // Three warnings for four replies: the one with an unknown id is passed over without a warning
    // of this kind.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0],
              "Failed to handle response: Serialization error: invalid type for field `id`: "
              "expected a string, "
              "found an integer");
    EXPECT_EQ(warnings[1], "Failed to handle response: Serialization error: missing field `id`");
    EXPECT_EQ(warnings[2].rfind("Failed to handle response: Serialization error: syntax error", 0),
              0u);
    // The connection stayed up through all of it.
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_TRUE(send(*m, "validate_capability").has_value());
}

TEST_F(CapabilityConnectionTest, ATimedOutRequestLeavesTheTableAndItsLateReplyChangesNothing) {
    auto c = config(service.endpoint());
    c.request_timeout = 1s;
    auto m = manager(c);
    // The reply comes 1.5 s after the request has given up.
    service.script("m", FakeCapabilityStep::reply("late").after(2500ms));
    auto reply = send(*m, "m");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), Error::validation_timeout(1s));
    EXPECT_EQ(m->pending_requests(), 0u);
    // Waits until the late reply has been read, so the next request is sent with it out of the way
    // and must get its own answer.
    ASSERT_TRUE(logs.wait_for(trace, "Received message on connection 0"));
    service.script("m", FakeCapabilityStep::reply("on time"));
    auto next = send(*m, "m");
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, json("on time"));
    EXPECT_TRUE(logs.texts(warn).empty());
    EXPECT_EQ(m->connection_id(), 0u);
}

TEST_F(CapabilityConnectionTest, ConnectFailuresAreReportedAndUseNoId) {
    HeldPort refusing(HeldPort::Mode::Refusing);
    auto refused = manager(config(refusing.endpoint("/ws")));
    auto r1 = run(*runtime, refused->connect());
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error().kind(), Error::Kind::ConnectionFailed);
    // text() is the message alone; to_string() puts the kind in front, as in "Connection failed:
    // ".
    EXPECT_EQ(r1.error().text(), "WebSocket connection failed: Connection refused");
    // A request without a connection makes its own attempt and returns its error.
    auto r2 = run(*runtime, refused->send_request("m", ordered_json::object()));
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), r1.error());

    HeldPort silent(HeldPort::Mode::Silent);
    auto c = config(silent.endpoint("/ws"));
    c.connection_timeout = 1s;
    auto hung = manager(c);
    auto r3 = run(*runtime, hung->connect());
    ASSERT_FALSE(r3.has_value());
    // A connection attempt that gets no answer ends at connection_timeout and reports the same
    // error text as an unanswered request.
    EXPECT_EQ(r3.error().to_string(), "Validation timeout after 1s");

    service.refuse_connections();
    auto declined = manager();
    auto r4 = run(*runtime, declined->connect());
    ASSERT_FALSE(r4.has_value());
    EXPECT_EQ(r4.error().text().rfind("WebSocket connection failed: ", 0), 0u) << r4.error();
    service.refuse_connections(false);
    ASSERT_TRUE(run(*runtime, declined->connect()).has_value());
    // The declined attempt used no number, so the first connection that succeeds is 0.
    EXPECT_EQ(declined->connection_id(), 0u);
    EXPECT_TRUE(service.received().empty());
}

TEST_F(CapabilityConnectionTest, SecureEndpointGoesThroughTlsAndChecksTheCertificate) {
    auto made = net::testing::make_test_certificate("127.0.0.1");
    FakeCapabilityService secure(
        testing::ScriptedRpcService::Tls{made.certificate_pem, made.private_key_pem});
    ASSERT_EQ(secure.endpoint().rfind("wss://127.0.0.1:", 0), 0u) << secure.endpoint();
    auto c = config(secure.endpoint());
    c.trusted_authorities = {made.authority_pem};
    auto m = manager(c);
    ordered_json params = ordered_json::object();
    params["capability"] = "cap_t";
    secure.script("validate_capability", FakeCapabilityStep::reply({{"is_valid", true}}));
    auto reply = send(*m, "validate_capability", params);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, json({{"is_valid", true}}));
    auto received = secure.received();
    ASSERT_EQ(received.size(), 1u);
    std::string id = json::parse(received[0])["id"];
    EXPECT_EQ(received[0], R"({"jsonrpc":"2.0","method":"validate_capability",)"
                           R"("params":{"capability":"cap_t"},"id":")" +
                               id + R"("})");

    // The callback builds a new manager for each endpoint and list of authorities it is handed and
    // returns what connecting gave.
    rpc_client::testing::expect_tls_refusals(
        secure,
        [&](const std::string& endpoint, const std::vector<std::string>& trusted) {
            auto refused_config = config(endpoint);
            refused_config.trusted_authorities = trusted;
            return run(*runtime, manager(refused_config)->connect());
        },
        "Connection failed: WebSocket connection failed: ");
    // The refused handshakes are not counted, which leaves the one good connection.
    EXPECT_EQ(secure.connections(), 1u);
}

TEST_F(CapabilityConnectionTest, ConnectionIdsCountUpAndCloseLogsOnlyWhenItClosesSomething) {
    auto m = manager();
    m->close();
    EXPECT_TRUE(logs.texts(info, "Connection closed").empty());
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    EXPECT_EQ(m->connection_id(), 0u);
    EXPECT_TRUE(m->is_connected());
    // A connect while connected replaces the connection.
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    EXPECT_EQ(m->connection_id(), 1u);
    m->close();
    m->close();
    EXPECT_FALSE(m->is_connected());
    // One line for two calls of close(), and the replacement of connection 0 above doesn't count
    // as a close either.
    EXPECT_EQ(logs.count(info, "Connection closed"), 1u);
    // The ended task finds the slot empty or holding another connection: no clearing.
    ASSERT_TRUE(logs.wait_for(debug, "Outbound channel closed for connection 1"));
    ASSERT_TRUE(logs.wait_for(debug, "Outbound channel closed for connection 0"));
    EXPECT_TRUE(logs.texts(info, "Cleared connection").empty());
    ASSERT_TRUE(send(*m, "validate_capability").has_value());
    EXPECT_EQ(m->connection_id(), 2u);
    EXPECT_TRUE(logs.contains(info, "WebSocket connection established (id: 2)"));
    EXPECT_TRUE(service.wait_for_live_connections(1));
}

TEST_F(CapabilityConnectionTest, TheEndOfAConnectionFailsItsWaitingRequestsAtOnce) {
    struct Case {
        FakeCapabilityStep step;
        const char* line;  // what the connection task logs
        spdlog::level::level_enum level;
    };
    // A close by the server is logged with a line of its own. For a plain drop the test names no
    // line, so its text is empty and that check is skipped.
    Case cases[] = {
        {FakeCapabilityStep::close(), "WebSocket connection 0 closed by server", info},
        {FakeCapabilityStep::drop(), "", debug},
    };
    for (auto& c : cases) {
        LogCapture case_logs("capability_service_client::connection");
        auto m = manager();
        service.script("m", std::move(c.step));
        auto started = std::chrono::steady_clock::now();
        auto reply = send(*m, "m");
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().to_string(), "Connection failed: Connection lost");
        // Well before the 10 s request time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
        // When the service ends the connection, the manager's slot is emptied without a call to
        // close(), so is_connected() turns false by itself.
        ASSERT_TRUE(case_logs.wait_for(info, "Cleared connection 0 from manager"));
        if (*c.line != '\0') {
            EXPECT_TRUE(case_logs.contains(c.level, c.line));
        }
        EXPECT_FALSE(m->is_connected());
    }
}

TEST_F(CapabilityConnectionTest, AConnectionsEndFailsOnlyTheRequestsItCarried) {
    auto m = manager();
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    service.script("first", FakeCapabilityStep::silence());
    auto first =
        rpc_client::testing::start(*runtime, m->send_request("first", ordered_json::object()));
    // The request must have gone out on the first connection before that one is replaced;
    // otherwise the second could carry it and it would not be lost.
    ASSERT_TRUE(service.wait_for_received(1));
    // Replace the connection: the first one ends, and with it its request.
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    // The 300 ms delay keeps the second request waiting while the first connection ends, which
    // would expose a cleanup that failed all waiting requests.
    service.script("second", FakeCapabilityStep::reply("second").after(300ms));
    auto second =
        rpc_client::testing::start(*runtime, m->send_request("second", ordered_json::object()));
    auto first_reply = rpc_client::testing::result_of(first);
    ASSERT_FALSE(first_reply.has_value());
    EXPECT_EQ(first_reply.error().to_string(), "Connection failed: Connection lost");
    auto second_reply = rpc_client::testing::result_of(second);
    ASSERT_TRUE(second_reply.has_value()) << second_reply.error();
    EXPECT_EQ(*second_reply, json("second"));
    EXPECT_EQ(m->connection_id(), 1u);
}

TEST_F(CapabilityConnectionTest, ConcurrentRequestsShareOneConnectionAttempt) {
    auto m = manager();
    std::vector<std::future<std::optional<Reply>>> replies;
    // Eight requests start with no connection open. One makes the attempt and the others wait for
    // it, so the service counts a single connection.
    for (int i = 0; i < 8; ++i) {
        replies.push_back(rpc_client::testing::start(
            *runtime, m->send_request("validate_capability", ordered_json::object())));
    }
    for (auto& reply : replies) {
        auto r = rpc_client::testing::result_of(reply);
        EXPECT_TRUE(r.has_value()) << r.error();
    }
    EXPECT_EQ(service.connections(), 1u);

    // When the attempt the others wait for fails, they still find no connection.
    HeldPort silent(HeldPort::Mode::Silent);
    auto c = config(silent.endpoint("/ws"));
    c.connection_timeout = 1s;
    auto hung = manager(c);
    auto a = rpc_client::testing::start(*runtime, hung->send_request("m", ordered_json::object()));
    auto b = rpc_client::testing::start(*runtime, hung->send_request("m", ordered_json::object()));
    std::vector<std::string> texts = {rpc_client::testing::result_of(a).error().to_string(),
                                      rpc_client::testing::result_of(b).error().to_string()};
    // Which request makes the attempt isn't fixed, so the texts are sorted. The one that tried
    // reports the 1 s time-out; the one that waited finds no connection.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Connection failed: Not connected",
                                               "Validation timeout after 1s"}));
}

TEST_F(CapabilityConnectionTest, TheReconnectionTaskReopensALostConnection) {
    auto m = manager();
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    m->start_reconnection_task();
    // The service registers a connection just after its handshake answer.
    ASSERT_TRUE(service.wait_for_live_connections(1));
    service.drop_connections();
    ASSERT_TRUE(service.wait_for_connections(2));
    ASSERT_TRUE(logs.wait_for(info, "Successfully reconnected"));
    EXPECT_TRUE(logs.contains(debug, "Connection lost, attempting reconnect"));
    EXPECT_TRUE(logs.contains(info, "Cleared connection 0 from manager"));
    ASSERT_TRUE(wait_until([&] { return m->connection_id() == 1u; }));

    // The service goes away for a while: every attempt fails and is logged.
    service.refuse_connections();
    // Refusal is on before the drop step ends the connection, so the reconnection task can't
    // succeed until it is lifted.
    service.script("m", FakeCapabilityStep::drop());
    EXPECT_FALSE(send(*m, "m").has_value());
    ASSERT_TRUE(logs.wait_for(
        warn, "Reconnection failed: Connection failed: WebSocket connection failed: ", 2));
    service.refuse_connections(false);
    // The count of 2 includes the first reconnection above, so this waits for the second one.
    ASSERT_TRUE(logs.wait_for(info, "Successfully reconnected", 2));
    ASSERT_TRUE(wait_until([&] { return m->is_connected(); }));
    auto reply = send(*m, "validate_capability");
    EXPECT_TRUE(reply.has_value()) << reply.error();
}

// The observer's calls, as they came.
class StateRecord {
  public:
    // The returned function holds a pointer to this record, so the record must outlive the manager
    // that calls it; the tests declare the record first.
    rpc_client::ServiceStateObserver observer() {
        return [this](rpc_client::ServiceState state) {
            std::lock_guard lock(mutex_);
            states_.push_back(state);
        };
    }
    // Returns a copy made under the lock, since the observer may be called on a runtime thread
    // while the test reads.
    std::vector<rpc_client::ServiceState> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<rpc_client::ServiceState> states_;
};

TEST_F(CapabilityConnectionTest, TheObserverHearsOnceOfEachOutageAndOfItsEnd) {
    using rpc_client::ServiceState;
    std::vector<ServiceState> expected;
    StateRecord record;
    auto c = config(service.endpoint());
    c.on_service_state = record.observer();
    auto m = manager(c);
    // Neither the first connection, nor closing and replacing one, is a change of state.
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    m->close();
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    EXPECT_TRUE(record.states().empty());

    // Two outages, each with many failed attempts of the reconnection task and of requests.
    m->start_reconnection_task();
    for (std::size_t n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(service.wait_for_live_connections(1));
        service.refuse_connections();
        // Taken once the service refuses, so that the wait below for four more counts attempts
        // that are turned away.
        const std::size_t attempts = service.attempts();
        // The replaced connection may still count as live while the new one is not yet
        // registered at the service: drop until the client has lost its connection.
        ASSERT_TRUE(wait_until([&] {
            service.drop_connections();
            return !m->is_connected();
        }));
        ASSERT_TRUE(wait_until([&] { return service.attempts() >= attempts + 4; }));
        EXPECT_FALSE(send(*m, "validate_capability").has_value());
        EXPECT_FALSE(send(*m, "validate_capability").has_value());
        expected.push_back(ServiceState::Lost);
        // After at least four failed attempts and two failed requests there is still a single Lost
        // for this outage.
        EXPECT_EQ(record.states(), expected);
        service.refuse_connections(false);
        ASSERT_TRUE(wait_until([&] { return m->is_connected(); }));
        expected.push_back(ServiceState::Restored);
        EXPECT_EQ(record.states(), expected);
    }
    m->shutdown();
    // A shutdown ends the connection on purpose and isn't reported as Lost.
    EXPECT_EQ(record.states(), expected);

    // A service that was never reached is not reported lost.
    HeldPort refusing(HeldPort::Mode::Refusing);
    StateRecord never;
    auto unreachable = config(refusing.endpoint("/ws"));
    unreachable.on_service_state = never.observer();
    auto refused = manager(unreachable);
    EXPECT_FALSE(run(*runtime, refused->connect()).has_value());
    EXPECT_FALSE(run(*runtime, refused->send_request("m", ordered_json::object())).has_value());
    EXPECT_TRUE(never.states().empty());
}

TEST_F(CapabilityConnectionTest, AServiceThatStopsAnsweringIsToldOnceAndSoIsItsReturn) {
    using rpc_client::ServiceState;
    std::vector<ServiceState> expected;
    StateRecord record;
    auto c = config(service.endpoint());
    // The default: the answered requests below have to beat it.
    c.request_timeout = 5s;
    c.on_service_state = record.observer();
    auto m = manager(c);
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    m->start_reconnection_task();
    // Requests that get no answer while the connection stays open, three at once.
    auto unanswered = [&](std::size_t count) {
        std::vector<std::future<std::optional<Reply>>> sent;
        for (std::size_t i = 0; i < count; ++i) {
            // One silent step is scripted per request, and the requests start together, so they
            // time out at about the same moment after 5 s.
            service.script("m", FakeCapabilityStep::silence());
            sent.push_back(rpc_client::testing::start(
                *runtime, m->send_request("m", ordered_json::object())));
        }
        for (auto& request : sent) {
            auto reply = rpc_client::testing::result_of(request);
            // ASSERT needs a function returning void, and a failure leaves just this lambda, not
            // the test.
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error().to_string(), "Validation timeout after 5s");
        }
    };

    unanswered(3);
    // Three time-outs make one Stalled. The connection is still open, which sets this state apart
    // from Lost.
    expected.push_back(ServiceState::Stalled);
    EXPECT_EQ(record.states(), expected);
    // An error reply is an answer.
    service.script("m", FakeCapabilityStep::error(-32000, "busy"));
    EXPECT_EQ(send(*m, "m").error().to_string(), "JSON-RPC error: -32000: busy");
    expected.push_back(ServiceState::Restored);
    EXPECT_EQ(record.states(), expected);
    EXPECT_TRUE(send(*m, "validate_capability").has_value());
    // A second answer brings no second Restored.
    EXPECT_EQ(record.states(), expected);

    // Stopped answering, and then the connection goes too: one outage, told once; a new
    // connection ends it.
    unanswered(1);
    expected.push_back(ServiceState::Stalled);
    EXPECT_EQ(record.states(), expected);
    // Time-outs alone have not replaced the connection; it is still number 0 until the service
    // drops it.
    ASSERT_EQ(m->connection_id(), 0u);
    service.drop_connections();
    ASSERT_TRUE(wait_until([&] { return m->connection_id() == 1u; }));
    expected.push_back(ServiceState::Restored);
    EXPECT_EQ(record.states(), expected);
    m->shutdown();
}

TEST_F(CapabilityConnectionTest, APeerThatStopsAnsweringPingsIsDroppedAndReplaced) {
    auto c = config(service.endpoint());
    // Pings follow at 100 ms, and a pong is due within the same 100 ms, as the warning below
    // shows.
    c.ping_interval = 100ms;
    c.request_timeout = 1s;
    auto m = manager(c);
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    m->start_reconnection_task();
    ASSERT_TRUE(logs.wait_for(trace, "Received pong on connection 0", 2));
    EXPECT_TRUE(logs.contains(trace, "Sent ping on connection 0"));

    // After this step pongs stop coming, and the client itself has to give the connection up and
    // let the reconnection task open number 1.
    service.script("m", FakeCapabilityStep::stall());
    auto stalled = send(*m, "m");
    ASSERT_FALSE(stalled.has_value());
    ASSERT_TRUE(logs.wait_for(warn, "No pong on connection 0 within 100ms; closing it"));
    ASSERT_TRUE(service.wait_for_connections(2));
    ASSERT_TRUE(wait_until([&] { return m->connection_id() == 1u; }));
    auto reply = send(*m, "validate_capability");
    EXPECT_TRUE(reply.has_value()) << reply.error();
}

TEST_F(CapabilityConnectionTest, AShutDownManagerNeitherKeepsNorReopensAConnection) {
    auto m = manager();
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    m->start_reconnection_task();
    // The service registers a connection slightly after the client has it; without this wait, the
    // check for 0 live connections below could pass before the connection was ever counted.
    ASSERT_TRUE(service.wait_for_live_connections(1));
    m->shutdown();
    EXPECT_TRUE(logs.contains(info, "Connection closed"));
    ASSERT_TRUE(service.wait_for_live_connections(0));
    auto after = run(*runtime, m->send_request("m", ordered_json::object()));
    ASSERT_FALSE(after.has_value());
    // Once shut down, a manager refuses with client_closed instead of opening a connection on
    // demand.
    EXPECT_EQ(after.error(), Error::client_closed());
    EXPECT_EQ(run(*runtime, m->connect()).error(), Error::client_closed());
    // Several reconnection periods later nothing has tried again.
    std::size_t attempts = service.attempts();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service.attempts(), attempts);
    // The absence of this line shows that the reconnection task did not even try, rather than
    // tried and was turned away.
    EXPECT_TRUE(logs.texts(debug, "Connection lost, attempting reconnect").empty());
}

TEST_F(CapabilityConnectionTest, DroppingTheManagerEndsItsTasksAndConnection) {
    auto m = manager();
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    m->start_reconnection_task();
    ASSERT_TRUE(service.wait_for_live_connections(1));
    // There is no shutdown() here: releasing the pointer must itself end the reconnection task, so
    // that task can't be what keeps the manager alive.
    m.reset();
    ASSERT_TRUE(service.wait_for_live_connections(0));
    std::size_t attempts = service.attempts();
    // 300 ms covers six reconnection intervals of 50 ms.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service.attempts(), attempts);
}

}  // namespace
}  // namespace zorvan::capability_service_client
