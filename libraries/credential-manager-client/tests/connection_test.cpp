/*
 * Tests the connection layer below the client: request and reply matching, timeouts, reconnection
 * and TLS. The fixture plugs this library's manager and fake service into a shared test base,
 * which supplies the runtime, the logs and a way to build managers. Tests script a reply for a
 * method named "m", send a request and check the error text or log line that results. Sending
 * opens a connection where none exists, so only some tests connect explicitly.
 */
#include "zorvan/credential_manager_client/connection.hpp"

#include <gtest/gtest.h>

#include "zorvan/net/testing/test_certificate.hpp"
#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/rpc_client/tls_refusals.hpp"
#include "zorvan/testing/fake_credential_manager.hpp"

namespace zorvan::credential_manager_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using rpc_client::testing::HeldPort;
using rpc_client::testing::run;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::trace;
using spdlog::level::warn;
using zorvan::testing::FakeCredentialManager;
using zorvan::testing::FakeCredentialStep;
using Error = CredentialManagerError;

// Only the logger name and the configuration are specific to this library. The members used below
// without a declaration here, such as service, runtime, logs and manager, are inherited.
class CredentialConnectionTest
    : public rpc_client::testing::ConnectionTest<ConnectionManager, FakeCredentialManager> {
  protected:
    CredentialConnectionTest() : ConnectionTest("credential_manager_client::connection") {}

    // Takes the endpoint as a parameter because some tests aim at a silent port or a TLS service
    // and not at the inherited one.
    ClientConfig config(const std::string& endpoint) const override {
        ClientConfig c("accountd", endpoint, "cap_t");
        c.reconnect_interval = 50ms;
        return c;
    }
};

TEST_F(CredentialConnectionTest, ThisLibrarysTextsForTheSameEvents) {
    // The answered request waits as long as a loaded machine takes to answer it; only the
    // unanswered one runs into its limit.
    auto patient = config(service.endpoint());
    patient.request_timeout = 60s;
    auto m = manager(patient);
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    EXPECT_TRUE(logs.contains(info, "Credential manager WebSocket connection established (id: 0)"));

    // The id matches the waiting request, so the request ends at once with a protocol error and
    // does not wait for its timeout.
    service.script("m", FakeCredentialStep::raw(R"({"jsonrpc":"2.0","id":{id}})"));
    auto neither = run(*runtime, m->send_request("m", ordered_json::object()));
    ASSERT_FALSE(neither.has_value());
    EXPECT_EQ(neither.error().to_string(), "Protocol error: Response has neither result nor error");

    auto c = config(service.endpoint());
    c.request_timeout = 2s;
    // A second manager with a connection of its own, as the 60s limit of the first would make the
    // next step wait a minute.
    auto limited = manager(c);
    // Without an id the frame belongs to no request. It is logged and dropped, and the request
    // that caused it runs into its 2s limit.
    service.script("m", FakeCredentialStep::raw(R"({"jsonrpc":"2.0","result":1})"));
    auto unanswered = run(*runtime, limited->send_request("m", ordered_json::object()));
    ASSERT_FALSE(unanswered.has_value());  // the unreadable frame answered nothing
    EXPECT_EQ(unanswered.error().to_string(), "Request timeout after 2s");
    // The line is written while the incoming frame is handled, on another thread, so the test
    // waits for it before comparing the full text.
    ASSERT_TRUE(logs.wait_for(warn, "Failed to handle response: "));
    EXPECT_TRUE(logs.contains(warn,
                              "Failed to handle response: Protocol error: Invalid JSON-RPC "
                              "response: missing field `id`"));

    // Pings and frames are traced on receipt only.
    EXPECT_TRUE(logs.texts(trace, "Sent ").empty());
    m->close();
    m->close();
    // Two calls but one line, because closing a closed manager does nothing. The second manager is
    // still open here and adds no line of its own.
    EXPECT_EQ(logs.count(info, "Credential manager connection closed"), 1u);
}

// Both limits, for a reply and for opening a connection, end in the same kind of error, which
// names the duration that ran out.
TEST_F(CredentialConnectionTest, TimeOutsAreRequestTimeouts) {
    auto c = config(service.endpoint());
    c.request_timeout = 300ms;
    auto m = manager(c);
    service.script("m", FakeCredentialStep::silence());
    auto reply = run(*runtime, m->send_request("m", ordered_json::object()));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), Error::request_timeout(300ms));
    EXPECT_EQ(reply.error().to_string(), "Request timeout after 300ms");
    // A request that timed out must also leave the table of waiting requests, or it would stay
    // there for as long as the manager lives.
    EXPECT_EQ(m->pending_requests(), 0u);

    HeldPort silent(HeldPort::Mode::Silent);
    auto hung_config = config(silent.endpoint());
    // Set apart from the request timeout, which stays at its default of 5s, so the 500ms in the
    // message can only come from this setting.
    hung_config.connection_timeout = 500ms;
    auto hung = manager(hung_config);
    auto connect = run(*runtime, hung->connect());
    ASSERT_FALSE(connect.has_value());
    EXPECT_EQ(connect.error().to_string(), "Request timeout after 500ms");
}

// A lost connection fails the request that was waiting on it and does not send it again. The
// background task then restores the connection, trying again after failures until shutdown ends
// it.
TEST_F(CredentialConnectionTest, ALostConnectionFailsItsRequestsAndIsReopened) {
    auto m = manager();
    ASSERT_TRUE(run(*runtime, m->connect()).has_value());
    // Has to run before the connection is dropped, since this task is what reopens it without a
    // new request.
    m->start_reconnection_task();
    service.script("m", FakeCredentialStep::drop());
    auto lost = run(*runtime, m->send_request("m", ordered_json::object()));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().to_string(), "Connection failed: Connection lost");
    ASSERT_TRUE(service.wait_for_connections(2));
    ASSERT_TRUE(logs.wait_for(info, "Successfully reconnected to credential manager"));
    // Refusal is switched on before the drop, so the reconnection that follows is certain to fail
    // at first.
    service.refuse_connections();
    service.script("m", FakeCredentialStep::drop());
    EXPECT_FALSE(run(*runtime, m->send_request("m", ordered_json::object())).has_value());
    ASSERT_TRUE(logs.wait_for(warn,
                              "Reconnection to credential manager failed: Connection failed: "
                              "WebSocket connection failed: "));
    service.refuse_connections(false);
    // Waits for the second such line, as the first success has already logged one.
    ASSERT_TRUE(logs.wait_for(info, "Successfully reconnected to credential manager", 2));

    m->shutdown();
    // Sending would normally open a connection on demand. After shutdown it must fail instead of
    // bringing the manager back to life.
    auto closed = run(*runtime, m->send_request("m", ordered_json::object()));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().to_string(), "Connection failed: Client closed");
    ASSERT_TRUE(service.wait_for_live_connections(0));
}

// A wss endpoint has to complete TLS with a certificate from an authority the configuration
// trusts. The good case comes first, then connections that must be refused.
TEST_F(CredentialConnectionTest, SecureEndpointGoesThroughTlsAndChecksTheCertificate) {
    auto made = net::testing::make_test_certificate("127.0.0.1");
    FakeCredentialManager secure(
        testing::ScriptedRpcService::Tls{made.certificate_pem, made.private_key_pem});
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(secure.endpoint().rfind("wss://127.0.0.1:", 0), 0u) << secure.endpoint();
    auto c = config(secure.endpoint());
    // The certificate was made for this test, so its authority has to be named explicitly.
    c.trusted_authorities = {made.authority_pem};
    auto m = manager(c);
    secure.script("m", FakeCredentialStep::reply({{"ok", true}}));
    auto reply = run(*runtime, m->send_request("m", ordered_json::object()));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, json({{"ok", true}}));
    auto received = secure.received();
    ASSERT_EQ(received.size(), 1u);
    std::string id = json::parse(received[0])["id"];
    EXPECT_EQ(received[0], R"({"jsonrpc":"2.0","method":"m","params":{},"id":")" + id + R"("})");

    rpc_client::testing::expect_tls_refusals(
        secure,
        [&](const std::string& endpoint, const std::vector<std::string>& trusted) {
            auto refused_config = config(endpoint);
            refused_config.trusted_authorities = trusted;
            // The temporary manager lives until the end of the full expression, and so until run
            // has returned the result of its connect.
            return run(*runtime, manager(refused_config)->connect());
        },
        "Connection failed: ");
    // Still the one connection from the successful request: none of the refused attempts became a
    // usable one.
    EXPECT_EQ(secure.connections(), 1u);
}

}  // namespace
}  // namespace zorvan::credential_manager_client
