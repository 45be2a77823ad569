/*
 * Tests where a service gets the key of its database from: a fixed default, or the credential
 * manager if an environment variable asks for it. In the second mode resolving means connecting,
 * asking for the key and closing the client again, and it repeats after failures until a key
 * arrives. The existence of the database file decides whether a new key may be generated. A
 * missing key for an existing file is the failure shown to end the wait with an error.
 */
#include "zorvan/credential_manager_client/db_key.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "zorvan/rpc_client/digest.hpp"
#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/testing/fake_credential_manager.hpp"

namespace zorvan::credential_manager_client {
namespace {

using namespace std::chrono_literals;
using rpc_client::testing::HeldPort;
using rpc_client::testing::LogCapture;
using rpc_client::testing::run;
using spdlog::level::info;
using spdlog::level::warn;
using zorvan::testing::FakeCredentialManager;
using zorvan::testing::FakeCredentialStep;

constexpr const char* kService = "accountd";
constexpr const char* kIdentity = "cap_harbor_signal_lantern";
constexpr const char* kCredential = "user-manager-db-key";

// Case, surrounding spaces and a trailing newline all count, and whatever does not match exactly
// selects the default. The null pointer stands for a variable that is not set.
TEST(DbKeySourceTest, OnlyTheExactWordSelectsTheCredentialManager) {
    struct Case {
        const char* value;
        DbKeySource source;
    };
    const Case cases[] = {
        {nullptr, DbKeySource::Default},     {"", DbKeySource::Default},
        {"keychain", DbKeySource::Keychain}, {"Keychain", DbKeySource::Default},
        {"KEYCHAIN", DbKeySource::Default},  {"keychain ", DbKeySource::Default},
        {" keychain", DbKeySource::Default}, {"keychain\n", DbKeySource::Default},
        {"default", DbKeySource::Default},   {"\xff\xfe", DbKeySource::Default},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db_key_source(c.value), c.source) << (c.value ? c.value : "(unset)");
    }
}

// The default key is the SHA-256 digest of the bytes that the constant spells out, not of its
// text.
TEST(DbKeySourceTest, TheDefaultKeyIsTheDigestOfTheBuildConstant) {
    std::string key = default_db_key();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key, default_db_key());
    std::string constant = ZORVAN_DEFAULT_DB_KEY_CONSTANT;
    std::vector<unsigned char> bytes;
    // Two digits make one byte, so "ff" becomes 255 and 64 digits become the 32 bytes checked
    // below.
    for (std::size_t i = 0; i < constant.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(constant.substr(i, 2), nullptr, 16)));
    }
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(key, rpc_client::sha256_hex(bytes.data(), bytes.size()));
}

// Gives each test keychain mode, a directory of its own, an empty fake service and a runtime. The
// environment variable belongs to the whole process, so it is set and removed around each test.
class DbKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before any task runs: nothing else reads the environment meanwhile.
        ::setenv("ZORVAN_ENCRYPTION", "keychain", 1);
        // Process id and test name together keep tests that run at the same time out of each
        // other's files.
        dir = std::filesystem::temp_directory_path() /
              ("zorvan-db-key-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        // Created here and not in the member declaration, so that its threads start only after the
        // environment has been written.
        runtime = std::make_unique<net::Runtime>(2);
    }
    void TearDown() override {
        // First, so that no task can still read the environment or look for a database file while
        // both are being removed.
        runtime.reset();
        ::unsetenv("ZORVAN_ENCRYPTION");
        std::filesystem::remove_all(dir);
    }

    // The short retry delay keeps the tests quick, and it is also the 50ms named in the expected
    // warnings.
    DbKeyOptions options(const std::string& endpoint) const {
        DbKeyOptions o;
        o.endpoint = endpoint;
        o.retry_delay = 50ms;
        o.configure = [](ClientConfig& c) { c.request_timeout = 2s; };
        return o;
    }
    Result<std::string, DbKeyError> resolve(const std::string& endpoint,
                                            const std::string& db_path) {
        return run(*runtime,
                   resolve_db_key(kService, kIdentity, kCredential, db_path, options(endpoint)));
    }
    // Only the existence of the file matters here, not its content. The temporary stream closes at
    // the end of its statement, so the file is in place when the path is returned.
    std::string existing_database() const {
        auto path = dir / "users.db";
        std::ofstream(path) << "encrypted";
        return path.string();
    }
    // A path at which no file is created, which stands for a first start.
    std::string new_database() const { return (dir / "new.db").string(); }

    LogCapture root_logs{"credential_manager_client"};
    LogCapture client_logs{"credential_manager_client::client"};
    std::filesystem::path dir;
    FakeCredentialManager service;
    std::unique_ptr<net::Runtime> runtime;
};

// Outside keychain mode the credential manager is not contacted at all, whether or not the
// database exists.
TEST_F(DbKeyTest, WithoutKeychainModeTheDefaultKeyIsUsedWithoutTheNetwork) {
    for (const char* value : {"", "Keychain", "keychain "}) {
        ::setenv("ZORVAN_ENCRYPTION", value, 1);
        auto key = resolve(service.endpoint(), new_database());
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(*key, default_db_key());
    }
    ::unsetenv("ZORVAN_ENCRYPTION");
    EXPECT_EQ(*resolve(service.endpoint(), existing_database()), default_db_key());
    EXPECT_EQ(service.attempts(), 0u);
    // Three near-miss values and the unset variable make four resolutions.
    EXPECT_EQ(root_logs.count(info, "Using default DB encryption key (file-format protection)"),
              4u);
    EXPECT_FALSE(root_logs.mentions(default_db_key()));
}

// On a first start the key comes from the combined method in one request, and the service keeps it
// for later starts.
TEST_F(DbKeyTest, KeychainModeTakesA256BitKeyFromTheCredentialManager) {
    auto key = resolve(service.endpoint(), new_database());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(service.credential(kCredential), *key);
    EXPECT_TRUE(root_logs.contains(
        info, "ZORVAN_ENCRYPTION=keychain — waiting for DB key from credential manager..."));
    auto params = service.params_of("credentials.retrieve_or_generate");
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0]["bits"], 256);
    EXPECT_EQ(params[0]["capability"], kIdentity);
    EXPECT_EQ(params[0]["service_id"], kService);
    // Each resolution uses a client of its own and closes it.
    EXPECT_EQ(*resolve(service.endpoint(), new_database()), *key);
    // One connection for each resolution. The second client starts with an empty cache, so its
    // equal key came from the service.
    EXPECT_EQ(service.connections(), 2u);
    EXPECT_TRUE(service.wait_for_live_connections(0));
    EXPECT_EQ(client_logs.count(info, "Closing CredentialManagerClient for service: accountd"), 2u);
    for (auto* logs : {&root_logs, &client_logs}) EXPECT_FALSE(logs->mentions(*key));
}

// A service that starts before its credential manager must wait and not give up or take the
// default key. This is tried with a service that turns connections away and with a port nobody
// listens on.
TEST_F(DbKeyTest, KeychainModeWaitsForACredentialManagerThatIsNotThereYet) {
    service.refuse_connections();
    auto pending = rpc_client::testing::start(
        *runtime, resolve_db_key(kService, kIdentity, kCredential, new_database(),
                                 options(service.endpoint())));
    // Waiting for two warnings shows that the attempts repeat, not just that the first one failed.
    ASSERT_TRUE(
        client_logs.wait_for(warn,
                             "Credential manager unavailable, retrying in 50ms: Connection failed: "
                             "WebSocket connection failed: ",
                             2));
    // A wait of zero only asks whether the result is there. It must not be, as no key could have
    // been obtained yet.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    service.refuse_connections(false);
    auto key = rpc_client::testing::result_of(pending);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(service.credential(kCredential), *key);

    HeldPort nobody(HeldPort::Mode::Refusing);
    auto waiting = rpc_client::testing::start(
        *runtime, resolve_db_key(kService, kIdentity, kCredential, new_database(),
                                 options(nobody.endpoint())));
    ASSERT_TRUE(client_logs.wait_for(warn,
                                     "Credential manager unavailable, retrying in 50ms: Connection "
                                     "failed: WebSocket connection failed: "
                                     "Connection refused",
                                     2));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    // This wait would never end by itself. Ending the runtime here drops the task while the port
    // and the service still exist, and the later reset in TearDown finds nothing to do.
    runtime.reset();  // abandons the wait
}

// An error answer to the request is waited out like a failed connection, and the client is closed
// before the delay so that attempts do not pile up connections.
TEST_F(DbKeyTest, AFailedRetrievalIsRetriedAfterItsClientWasClosed) {
    service.script("credentials.retrieve_or_generate",
                   FakeCredentialStep::error(-32000, "Vault sealed"));
    auto key = resolve(service.endpoint(), new_database());
    ASSERT_TRUE(key.has_value());
    auto lines = client_logs.lines();
    // Searches a copy of the captured lines, so the iterators stay valid while the order is
    // examined.
    auto warning = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.text ==
               "Key retrieval failed, retrying in 50ms: JSON-RPC error: -32000: Vault sealed";
    });
    ASSERT_NE(warning, lines.end());
    // There must be a line before the warning, or stepping back from it would be undefined.
    ASSERT_NE(warning, lines.begin());
    EXPECT_EQ(std::prev(warning)->text, "Closing CredentialManagerClient for service: accountd");
    // The failed attempt and the successful one each used a connection of their own.
    EXPECT_EQ(service.connections(), 2u);
}

// The key generated by the two-step path must outlive the process that made it, or the database
// could not be opened at the next start.
TEST_F(DbKeyTest, ACredentialManagerWithoutTheCombinedMethodStillGivesAStableKey) {
    service.set_supports_retrieve_or_generate(false);
    auto first = resolve(service.endpoint(), new_database());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(service.credential(kCredential), *first);
    EXPECT_EQ(service.requests("credentials.store"), 1u);
    // A later start, with the database now written, obtains the stored value.
    EXPECT_EQ(*resolve(service.endpoint(), existing_database()), *first);
    // Still one store, so the second start read the key and did not write another.
    EXPECT_EQ(service.requests("credentials.store"), 1u);
}

// For an existing file the plain retrieve is used, because the combined method would silently
// create a key that cannot open it.
TEST_F(DbKeyTest, NoKeyIsEverGeneratedForADatabaseThatAlreadyExists) {
    std::string db = existing_database();
    service.put_credential(kCredential, "stored-key");
    EXPECT_EQ(*resolve(service.endpoint(), db), "stored-key");
    EXPECT_EQ(service.requests("credentials.retrieve_or_generate"), 0u);

    // A second service that holds no credential, while the first keeps its stored key.
    FakeCredentialManager empty;
    // Returns an error instead of waiting: the service did answer, and retrying would not bring
    // the lost key back.
    auto missing = resolve(empty.endpoint(), db);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), (DbKeyError{kCredential, db}));
    EXPECT_EQ(missing.error().to_string(),
              "Database file " + db +
                  " exists but the credential manager has no key user-manager-db-key "
                  "for it; a new key would not open it");
    // Nothing may be left behind either, or the next start would find a wrong key and take it for
    // the right one.
    EXPECT_FALSE(empty.credential(kCredential).has_value());
    EXPECT_EQ(empty.requests("credentials.retrieve_or_generate"), 0u);
    EXPECT_EQ(empty.requests("credentials.store"), 0u);

    // Other failures are waited out as for a new database.
    empty.put_credential(kCredential, "late-key");
    // The first attempt meets this error and is retried, and the second finds the key that is now
    // there. A database that exists therefore does not turn a temporary failure into a final one.
    empty.script("credentials.retrieve", FakeCredentialStep::error(-32000, "Vault sealed"));
    EXPECT_EQ(*resolve(empty.endpoint(), db), "late-key");
    EXPECT_TRUE(client_logs.contains(
        warn, "Key retrieval failed, retrying in 50ms: JSON-RPC error: -32000: Vault sealed"));
}

}  // namespace
}  // namespace zorvan::credential_manager_client
