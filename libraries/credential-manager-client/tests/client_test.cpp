/*
 * Drives a credential client against a fake service and checks what comes back, what went over the
 * wire, what stays in the cache and what is logged. A test connects through the fixture, runs the
 * client's asynchronous calls to completion on the fixture's runtime and inspects the service's
 * record of requests. Replies scripted on the fake stand in for its normal behaviour for one
 * request each, so a test scripts a failure right before the call that is to meet it. Cache ages
 * move only when the manual clock is advanced, while request timeouts pass in real time.
 */
#include "zorvan/credential_manager_client/client.hpp"

#include <gtest/gtest.h>

#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/testing/fake_credential_manager.hpp"

namespace zorvan::credential_manager_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rpc_client::testing::LogCapture;
using rpc_client::testing::ManualClock;
using rpc_client::testing::run;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using zorvan::testing::FakeCredentialManager;
using zorvan::testing::FakeCredentialStep;
using Error = CredentialManagerError;

constexpr const char* kId = "user-manager-db-key";

// True for an empty string as well, so callers check the length separately.
bool is_lower_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Holds everything a client needs around it: the service it talks to, the clock its cache reads,
// the captured logs and the runtime its tasks run on. Clients are locals of the test bodies, so
// they are gone before TearDown stops the runtime.
class CredentialClientTest : public ::testing::Test {
  protected:
    ClientConfig config() const {
        ClientConfig c("accountd", service.endpoint(), "cap_harbor_signal_lantern");
        // Short enough that the 300ms pauses in the last two tests span six intervals, time in
        // which a leftover reconnection task would show itself.
        c.reconnect_interval = 50ms;
        // Lets a test expire a cached value by advancing the clock, such as by 3601s, without
        // waiting.
        c.clock = clock.clock();
        return c;
    }
    CredentialManagerClient connect(ClientConfig c) {
        return rpc_client::testing::connected<CredentialManagerClient>(*runtime, std::move(c));
    }
    CredentialManagerClient connect() { return connect(config()); }

    // Blocks until the call has finished and returns its result. The default of 256 bits gives 64
    // hexadecimal digits, at four bits a digit.
    Result<std::string, Error> retrieve_or_generate(const CredentialManagerClient& client,
                                                    std::uint64_t bits = 256,
                                                    std::string id = kId) {
        return run(*runtime, client.retrieve_or_generate(std::move(id), bits));
    }
    Result<std::string, Error> retrieve(const CredentialManagerClient& client,
                                        std::string id = kId) {
        return run(*runtime, client.retrieve(std::move(id)));
    }

    // Nothing any module of the library logged carries the value.
    void expect_not_logged(const std::string& value) const {
        // An empty string is contained in any text and would prove nothing about a leak. A failure
        // here leaves only this helper, and the calling test goes on.
        ASSERT_FALSE(value.empty());
        for (auto* logs : {&client_logs, &connection_logs, &cache_logs})
            EXPECT_FALSE(logs->mentions(value));
    }

    // Ends the runtime while the service, the clock and the log captures still exist, since tasks
    // on its threads may be using them.
    void TearDown() override { runtime.reset(); }

    // The captures are members, so they listen before a test connects and also see the lines
    // written while connecting.
    LogCapture client_logs{"credential_manager_client::client"};
    LogCapture connection_logs{"credential_manager_client::connection"};
    LogCapture cache_logs{"credential_manager_client::cache"};
    ManualClock clock;
    FakeCredentialManager service;
    // Declared last so that it is destroyed first even without TearDown. It is held by pointer so
    // that it can be ended early.
    std::unique_ptr<net::Runtime> runtime = std::make_unique<net::Runtime>(2);
};

// Validation comes before any network use: a refused configuration must not even reach the service
// as a connection attempt.
TEST_F(CredentialClientTest, ConnectingValidatesTheConfigurationFirst) {
    auto c = config();
    c.service_id = "";
    auto refused = run(*runtime, CredentialManagerClient::connect_with_config(c));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Invalid configuration: Service ID cannot be empty");
    EXPECT_EQ(service.attempts(), 0u);
    // The same configuration with its service id intact connects, so the empty id alone caused the
    // refusal.
    auto client = connect();
    EXPECT_TRUE(
        client_logs.contains(info, "CredentialManagerClient connected for service: accountd"));
}

// Covers the path on which the service itself generates the value: one request, then answers from
// the cache.
TEST_F(CredentialClientTest, RetrieveOrGenerateAsksOnceAndCachesTheValue) {
    auto client = connect();
    auto generated = retrieve_or_generate(client);
    ASSERT_TRUE(generated.has_value()) << generated.error();
    // 256 bits are 32 bytes, written as 64 digits.
    EXPECT_EQ(generated->size(), 64u);
    EXPECT_TRUE(is_lower_hex(*generated));
    EXPECT_EQ(service.credential(kId), *generated);
    auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    // The request id differs from run to run, so it is read from the message and put back into the
    // expected text below.
    std::string id = json::parse(received[0])["id"];
    // Compared as text, not as parsed JSON, which also fixes the order of the keys and the absence
    // of spaces.
    EXPECT_EQ(received[0],
              R"({"jsonrpc":"2.0","method":"credentials.retrieve_or_generate","params":)"
              R"({"capability":"cap_harbor_signal_lantern","credential_id":"user-manager-db-key",)"
              R"("bits":256,"service_id":"accountd"},"id":")" +
                  id + R"("})");
    EXPECT_TRUE(client_logs.contains(
        info, "Generated new credential user-manager-db-key via credential manager"));

    // The count of received requests stays at one, which shows that the second call never left the
    // client.
    auto cached = retrieve_or_generate(client);
    EXPECT_EQ(*cached, *generated);
    EXPECT_EQ(service.received().size(), 1u);
    EXPECT_TRUE(client_logs.contains(debug, "Credential cache hit for user-manager-db-key"));

    service.put_credential("other", "existing-secret");
    // An existing credential comes back unchanged, whatever its form: this one is neither
    // hexadecimal nor 256 bits long. The log tells the two outcomes apart, as generated or as
    // retrieved.
    EXPECT_EQ(*retrieve_or_generate(client, 256, "other"), "existing-secret");
    EXPECT_TRUE(
        client_logs.contains(debug, "Retrieved existing credential other from credential manager"));
    expect_not_logged(*generated);
    expect_not_logged("existing-secret");
}

// The lower bound is one whole byte. It is checked in the client, so a size that is too small
// costs no request.
TEST_F(CredentialClientTest, FewerThanEightBitsAreRefused) {
    auto client = connect();
    for (std::uint64_t bits : {0u, 1u, 7u}) {
        auto r = retrieve_or_generate(client, bits);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(),
                  "Invalid configuration: Credential size must be at least 8 bits, not " +
                      std::to_string(bits));
    }
    EXPECT_TRUE(service.received().empty());
    // Exactly 8 bits pass the check and give one byte, written as two digits.
    EXPECT_EQ(retrieve_or_generate(client, 8, "eight")->size(), 2u);
}

// Against a service that lacks the combined method, the client retrieves, finds nothing, generates
// a value itself and stores it. The caller sees the same kind of result as from the combined
// method.
TEST_F(CredentialClientTest, WithoutTheCombinedMethodTheValueIsGeneratedHereAndStored) {
    service.set_supports_retrieve_or_generate(false);
    auto client = connect();
    struct Case {
        std::uint64_t bits;
        bool unsuccessful;  // the missing credential is reported as success false
        std::size_t length;
    };
    // Sizes are cut down to whole bytes: 12 bits give 12 / 8 = 1 byte and so 2 digits, the same as
    // 8 bits.
    for (const auto& c : {Case{256, false, 64}, Case{12, true, 2}, Case{8, false, 2}}) {
        // The fake can report a missing credential as an error or as an unsuccessful reply, and
        // both must lead to generation.
        service.set_missing_as_unsuccessful(c.unsuccessful);
        std::string id = "key-" + std::to_string(c.bits);
        auto value = retrieve_or_generate(client, c.bits, id);
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(value->size(), c.length);
        EXPECT_TRUE(is_lower_hex(*value));
        // The value handed to the caller must be the one the service now holds, or a later start
        // would obtain a different key.
        EXPECT_EQ(service.credential(id), *value);
        EXPECT_TRUE(client_logs.contains(
            info, "Generated and stored new " + std::to_string(c.bits) + " for " + id));
        EXPECT_EQ(*retrieve_or_generate(client, c.bits, id), *value);  // cached
        // Two hexadecimal digits turn up in log lines by chance; longer values do not.
        if (value->size() >= 16) expect_not_logged(*value);
    }
    EXPECT_TRUE(client_logs.contains(
        debug, "Server doesn't support retrieve_or_generate, using two-step fallback"));
    EXPECT_TRUE(client_logs.contains(info, "Stored credential key-256"));

    // An existing credential is returned as the credential manager holds it.
    service.put_credential("present", "kept");
    EXPECT_EQ(*retrieve_or_generate(client, 256, "present"), "kept");
    // One store for each of the three cases. Neither the repeated calls nor the credential that
    // already existed added another.
    EXPECT_EQ(service.requests("credentials.store"), 3u);

    // The first store belongs to the 256-bit case, which is why key-256 is expected here.
    auto store = service.params_of("credentials.store").front();
    EXPECT_EQ(store["credential"]["credential_id"], "key-256");
    EXPECT_EQ(store["credential"]["credential_data"]["custom_data"]["value"],
              *service.credential("key-256"));
}

// The choice between fallback and failure rests on the error code -32601 alone. The message plays
// no part: odd wording with that code falls back, while "Method not found" under another code is
// passed on as an error.
TEST_F(CredentialClientTest, OnlyMethodNotFoundStartsTheFallback) {
    auto client = connect();
    struct Case {
        FakeCredentialStep reply;
        // Empty for the case in which the fallback is expected to succeed.
        std::string error;
    };
    Case cases[] = {
        {FakeCredentialStep::error(-32601, "whatever it says"), ""},
        {FakeCredentialStep::error(-32600, "Method not found"),
         "JSON-RPC error: -32600: Method not found"},
        {FakeCredentialStep::error(-32603, "method not found"),
         "JSON-RPC error: -32603: method not found"},
        {FakeCredentialStep::reply({{"value", "v"}}),
         "Serialization error: missing field `credential_id`"},
    };
    int n = 0;
    for (auto& c : cases) {
        // A fresh id for each case keeps a value cached by an earlier one from answering the call
        // before it reaches the scripted reply.
        std::string id = "id-" + std::to_string(n++);
        service.script("credentials.retrieve_or_generate", std::move(c.reply));
        auto r = retrieve_or_generate(client, 256, id);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(service.credential(id), *r);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), c.error);
            // A call that failed must not have left a locally generated value at the service.
            EXPECT_FALSE(service.credential(id).has_value());
        }
    }
    // One retrieve and one store in total, both from the first case: the other three never entered
    // the two-step path.
    EXPECT_EQ(service.requests("credentials.retrieve"), 1u);
    EXPECT_EQ(service.requests("credentials.store"), 1u);
}

// A generated value counts only once the service has accepted it. If it were cached after a failed
// store, this process would use a key that nobody else could obtain later.
TEST_F(CredentialClientTest, AFallbackStoreThatFailsCachesNothing) {
    service.set_supports_retrieve_or_generate(false);
    auto client = connect();
    // This code starts the fallback when the combined method returns it. From the store there is
    // nothing further to fall back to, so it reaches the caller.
    service.script("credentials.store", FakeCredentialStep::error(-32601, "Method not found"));
    auto r = retrieve_or_generate(client);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "JSON-RPC error: -32601: Method not found");
    service.script("credentials.store",
                   FakeCredentialStep::reply({{"credential_id", kId}, {"success", false}}));
    // That this call gets as far as the second scripted store shows that the first failure left
    // nothing in the cache.
    auto refused = retrieve_or_generate(client);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "Protocol error: Failed to store credential user-manager-db-key");
    EXPECT_EQ(client.cache_manager().cache.size(), 0u);
    // A retrieve that fails otherwise generates nothing.
    service.script("credentials.retrieve", FakeCredentialStep::error(-32000, "Database locked"));
    auto locked = retrieve_or_generate(client);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().to_string(), "JSON-RPC error: -32000: Database locked");
    // The two stores come from the first two calls. The locked retrieve ended before a value was
    // generated, because only a missing credential permits that.
    EXPECT_EQ(service.requests("credentials.store"), 2u);
}

// Each retrieval that reaches the service carries an operation id of its own, separate from the id
// of the JSON-RPC request.
TEST_F(CredentialClientTest, RetrieveSendsAFreshOperationIdAndReadsTheValue) {
    auto client = connect();
    service.put_credential("a", "secret-a");
    service.put_credential("b", "secret-b");
    EXPECT_EQ(*retrieve(client, "a"), "secret-a");
    EXPECT_EQ(*retrieve(client, "b"), "secret-b");
    EXPECT_EQ(*retrieve(client, "a"), "secret-a");  // cached
    auto sent = service.received();
    // Three calls but two requests, as the second call for "a" is answered from the cache.
    ASSERT_EQ(sent.size(), 2u);
    auto first = json::parse(sent[0]);
    // Unpredictable like the request id, so both are read from the message before its full text is
    // compared.
    std::string op = first["params"]["usage_context"]["operation_id"];
    EXPECT_EQ(
        sent[0],
        R"({"jsonrpc":"2.0","method":"credentials.retrieve","params":{"capability":)"
        R"("cap_harbor_signal_lantern","credential_id":"a","usage_context":{"operation_id":")" +
            op +
            R"(","requesting_service":"accountd","purpose":"db_encryption_key_retrieval"},)"
            R"("refresh_if_expired":false,"audit_access":true},"id":")" +
            first["id"].get<std::string>() + R"("})");
    EXPECT_NE(json::parse(sent[1])["params"]["usage_context"]["operation_id"], op);
    EXPECT_NE(first["id"], op);
}

// Codes -32001 and -32003 become errors of their own that name the credential, and the service's
// message is dropped. Other codes keep both code and message, even where the wording suggests a
// missing credential or a denial.
TEST_F(CredentialClientTest, RetrieveErrorsAreMappedByTheirCodes) {
    auto client = connect();
    struct Case {
        FakeCredentialStep reply;
        std::string error;
    };
    // Replies without an error code are judged by content: success false counts as not found,
    // whereas success true without a "value" entry is a protocol error, as is a differently named
    // entry such as "val".
    Case cases[] = {
        {FakeCredentialStep::error(-32001, "anything"), "Credential not found: k"},
        {FakeCredentialStep::error(-32003, "anything"), "Access denied: k"},
        {FakeCredentialStep::error(-32000, "credential not found"),
         "JSON-RPC error: -32000: credential not found"},
        {FakeCredentialStep::error(-32000, "access denied"),
         "JSON-RPC error: -32000: access denied"},
        {FakeCredentialStep::error(-32601, "Method not found"),
         "JSON-RPC error: -32601: Method not found"},
        {FakeCredentialStep::reply(
             {{"credential_id", "k"}, {"success", false}, {"credential_data", json::object()}}),
         "Credential not found: k"},
        {FakeCredentialStep::reply(
             {{"credential_id", "k"}, {"success", true}, {"credential_data", json::object()}}),
         "Protocol error: Credential k missing 'value' in custom_data"},
        {FakeCredentialStep::reply({{"credential_id", "k"},
                                    {"success", true},
                                    {"credential_data", {{"custom_data", {{"val", "x"}}}}}}),
         "Protocol error: Credential k missing 'value' in custom_data"},
        {FakeCredentialStep::reply({{"success", true}}),
         "Serialization error: missing field `credential_id`"},
    };
    for (auto& c : cases) {
        service.script("credentials.retrieve", std::move(c.reply));
        // The same id serves all cases, which works because no failed retrieval is cached.
        auto r = retrieve(client, "k");
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(client.cache_manager().cache.size(), 0u);
    // The warning about stale values belongs to a cached entry, and here there has never been one.
    EXPECT_TRUE(client_logs.texts(warn).empty());
}

// A store updates the cache only after the service has accepted the value, so the cache never runs
// ahead of it.
TEST_F(CredentialClientTest, StoreSendsTheFixedRecordAndCachesOnlyAcceptedValues) {
    auto client = connect();
    auto stored = run(*runtime, client.store("k", "v1"));
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(service.credential("k"), "v1");
    EXPECT_TRUE(client_logs.contains(info, "Stored credential k"));
    auto sent = json::parse(service.received().back());
    EXPECT_EQ(sent["params"]["credential"]["metadata"]["display_name"],
              "DB encryption key for accountd");
    EXPECT_EQ(service.received().back().find(
                  R"("credential_data":{"custom_data":{"value":"v1"}})") != std::string::npos,
              true);
    EXPECT_EQ(*retrieve(client, "k"), "v1");  // from the cache
    // No retrieve request was sent, so the value read above came from the earlier store.
    EXPECT_EQ(service.requests("credentials.retrieve"), 0u);

    service.script("credentials.store",
                   FakeCredentialStep::reply({{"credential_id", "k"}, {"success", false}}));
    auto refused = run(*runtime, client.store("k", "v2"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Protocol error: Failed to store credential k");
    // The refused "v2" has neither replaced nor removed the cached "v1".
    EXPECT_EQ(*retrieve(client, "k"), "v1");
    service.script("credentials.store", FakeCredentialStep::error(-32001, "not found"));
    // Unlike in a retrieval, -32001 is not turned into "Credential not found" here but passed on
    // with its code.
    EXPECT_EQ(run(*runtime, client.store("k", "v3")).error().to_string(),
              "JSON-RPC error: -32001: not found");
}

// An expired entry is kept as a reserve for when the service gives no answer at all. An answer of
// any kind, even an error or a malformed one, rules the reserve out, and so does too great an age.
TEST_F(CredentialClientTest, AStaleValueIsServedOnlyWhileTheServiceCannotBeReached) {
    auto c = config();
    c.request_timeout = 2s;  // the first retrieval's answer must come within it, under load too
    auto client = connect(c);
    service.put_credential(kId, "stale-secret");
    ASSERT_EQ(*retrieve(client), "stale-secret");
    // One second beyond the lifetime of 3600s, so the entry no longer counts as fresh but is far
    // younger than the 86400s allowed for stale use.
    clock.advance(3601s);  // past cache_ttl

    // Silence ends in a request timeout, the first of the two ways of being unreachable tried
    // here.
    service.script("credentials.retrieve", FakeCredentialStep::silence());
    auto served = retrieve(client);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(*served, "stale-secret");
    EXPECT_TRUE(client_logs.contains(warn,
                                     "Using stale cached credential for user-manager-db-key due "
                                     "to: Request timeout after 2s"));

    // The second way is a connection lost during the request. It goes through the combined method,
    // which uses the same cache entry as a plain retrieval.
    service.script("credentials.retrieve_or_generate", FakeCredentialStep::drop());
    auto through_lost = retrieve_or_generate(client);
    ASSERT_TRUE(through_lost.has_value()) << through_lost.error();
    EXPECT_TRUE(client_logs.contains(warn,
                                     "Using stale cached credential for user-manager-db-key due "
                                     "to: Connection failed: Connection lost"));

    // The service answered: no stale value, whatever it said.
    service.script("credentials.retrieve", FakeCredentialStep::error(-32000, "Internal error"));
    EXPECT_EQ(retrieve(client).error().to_string(), "JSON-RPC error: -32000: Internal error");
    // The frame carries an id but neither result nor error. It still proves that the service is
    // there, so the protocol error is reported and not covered by the old value.
    service.script("credentials.retrieve_or_generate",
                   FakeCredentialStep::raw(R"({"jsonrpc":"2.0","id":{id}})"));
    EXPECT_EQ(retrieve_or_generate(client).error().to_string(),
              "Protocol error: Response has neither result nor error");

    // The entry is now 3601 + 86400 = 90001s old and expired 86401s ago, which is over the limit
    // counted either way.
    clock.advance(86400s);  // older than stale_max_age
    service.script("credentials.retrieve", FakeCredentialStep::silence());
    EXPECT_EQ(retrieve(client).error().to_string(), "Request timeout after 2s");
    expect_not_logged("stale-secret");
}

// Closing empties the cache, ends the connection and stops reconnection. Repeating it does no
// harm: the client logs each call, but the connection is closed once.
TEST_F(CredentialClientTest, CloseEndsEverythingTheClientStarted) {
    auto client = connect();
    ASSERT_TRUE(retrieve_or_generate(client).has_value());
    run(*runtime, client.close());
    run(*runtime, client.close());
    EXPECT_EQ(client_logs.count(info, "Closing CredentialManagerClient for service: accountd"), 2u);
    EXPECT_EQ(connection_logs.count(info, "Credential manager connection closed"), 1u);
    EXPECT_EQ(client.cache_manager().cache.size(), 0u);
    // The service notices the end of a connection on its own time, so the test waits for it.
    ASSERT_TRUE(service.wait_for_live_connections(0));
    // This id was cached before the close. The error shows that a closed client hands out neither
    // a fresh nor a stale value.
    auto after = retrieve(client);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().to_string(), "Connection failed: Client closed");
    std::size_t attempts = service.attempts();
    std::this_thread::sleep_for(300ms);
    // An unchanged count after six reconnect intervals means that no task is still trying to
    // connect.
    EXPECT_EQ(service.attempts(), attempts);
}

// Destroying a client without calling close must also release its connection and its reconnection
// task.
TEST_F(CredentialClientTest, ADroppedClientLeavesNoConnectionOrTaskBehind) {
    {
        auto client = connect();
        ASSERT_TRUE(service.wait_for_live_connections(1));
    }
    ASSERT_TRUE(service.wait_for_live_connections(0));
    // The line that close logs is absent, so the cleanup came from destruction alone.
    EXPECT_TRUE(client_logs.texts(info, "Closing CredentialManagerClient").empty());
    std::size_t attempts = service.attempts();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service.attempts(), attempts);
}

}  // namespace
}  // namespace zorvan::credential_manager_client
