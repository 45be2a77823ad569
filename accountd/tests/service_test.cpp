#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "blocking_pool.hpp"
#include "service.hpp"
#include "session_cleanup_task.hpp"
#include "test_support.hpp"
#include "user_store.hpp"

namespace accountd {
namespace {

using testing::fake_env;
using testing::ManualClock;
using testing::TempDir;

class FakeService final : public capability::CapabilityServiceClient {
  public:
    capability::ClientResult<bool> validate(std::string, std::string, std::string) override {
        co_return true;
    }
    capability::ClientResult<capability::CapabilityInfo> get_capability_info(std::string) override {
        co_return capability::CapabilityInfo{};
    }
    capability::ClientResult<capability::CreateResponse> create_capability(
        capability::CreateRequest) override {
        co_return capability::CreateResponse{"cap_x", 1};
    }
};

// Runs each test in its own working directory, so no configuration file is found.
class accountd_service : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path().string();
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    TempDir dir;

  private:
    std::string previous_;
};

TEST_F(accountd_service, StartsServesAndStopsOnInterrupt) {
    std::optional<KeyRequest> key_request;
    std::optional<capability::ClientSettings> connected;
    std::string served_address;
    bool served = false;

    ServiceBindings b;
    b.init_logging = false;
    b.env = fake_env({{"ZORVAN_ENCRYPTION", "keychain"},
                      {"USER_MANAGER_PORT", "9123"},
                      {"CAPABILITY_ADMIN_TOKEN", "cap_admin"}});
    b.resolve_db_key = [&](KeyRequest r) -> boost::asio::awaitable<std::string> {
        key_request = r;
        co_return "key from the credential manager";
    };
    b.connect_capability = [&](capability::ClientSettings s)
        -> capability::ClientResult<std::shared_ptr<capability::CapabilityServiceClient>> {
        connected = s;
        co_return std::shared_ptr<capability::CapabilityServiceClient>(
            std::make_shared<FakeService>());
    };
    b.serve = [&](std::string address,
                  UserManager manager) -> boost::asio::awaitable<zorvan::Result<void, UserError>> {
        served_address = address;
        served = manager.store && manager.auth_provider && manager.capability_client &&
                 manager.config.port == 9123;
        // A listener that cannot bind does not end the service.
        co_return zorvan::unexpected(
            UserError::internal("Failed to bind to " + address + ": Address already in use"));
    };
    b.on_serving = [] { std::raise(SIGINT); };
    b.blocking_threads = 2;

    EXPECT_EQ(run_process(std::move(b)), 0);
    ASSERT_TRUE(key_request.has_value());
    EXPECT_EQ(key_request->service_id, "accountd");
    EXPECT_EQ(key_request->identity_capability, "cap_harbor_signal_lantern");
    EXPECT_EQ(key_request->credential_id, "user-manager-db-key");
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->service_id, "accountd");
    EXPECT_EQ(connected->endpoint, "ws://127.0.0.1:8002/ws");
    EXPECT_EQ(connected->service_token, "cap_admin");
    EXPECT_EQ(served_address, "127.0.0.1:9123");
    EXPECT_TRUE(served);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("data/users.db")));
}

TEST_F(accountd_service, ConfiguredKeyIsUsedOutsideKeychainMode) {
    bool resolved = false;
    ServiceBindings b;
    b.init_logging = false;
    b.env = fake_env({{"USER_MANAGER_DB_KEY", "configured key"}});
    b.resolve_db_key = [&](KeyRequest) -> boost::asio::awaitable<std::string> {
        resolved = true;
        co_return "other";
    };
    b.connect_capability = [](capability::ClientSettings)
        -> capability::ClientResult<std::shared_ptr<capability::CapabilityServiceClient>> {
        co_return std::shared_ptr<capability::CapabilityServiceClient>(
            std::make_shared<FakeService>());
    };
    b.on_serving = [] { std::raise(SIGINT); };
    b.blocking_threads = 2;
    EXPECT_EQ(run_process(std::move(b)), 0);
    EXPECT_FALSE(resolved);
    // The file opens with the configured key.
    auto store =
        UserStore::open(dir.file("data/users.db"), "configured key", testing::test_store_options());
    EXPECT_TRUE(store.has_value());
}

TEST_F(accountd_service, StoreFailureEndsStartUpBeforeTheCapabilityService) {
    { std::ofstream(dir.file("blocker")) << "x"; }
    bool contacted = false;
    ServiceBindings b;
    b.init_logging = false;
    b.env = fake_env({{"USER_MANAGER_DB_PATH", dir.file("blocker") + "/users.db"},
                      {"USER_MANAGER_DB_KEY", "k"}});
    b.connect_capability = [&](capability::ClientSettings)
        -> capability::ClientResult<std::shared_ptr<capability::CapabilityServiceClient>> {
        contacted = true;
        co_return zorvan::unexpected(capability::ClientFailure{"x"});
    };
    b.blocking_threads = 1;

    std::optional<zorvan::Result<void, ServiceError>> result;
    auto blocking = std::make_shared<BlockingPool>(1);
    testing::run_awaitable([&]() -> boost::asio::awaitable<void> {
        result.emplace(co_await run_service(std::move(b), blocking));
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    const UserError* e = result->error().user_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), UserError::Kind::StorageError);
    EXPECT_EQ(result->error().debug().rfind("StorageError(\"Failed to create data directory: ", 0),
              0u)
        << result->error().debug();
    EXPECT_FALSE(contacted);
}

TEST_F(accountd_service, ListenAddress) {
    UserManagerConfig c;
    EXPECT_EQ(listen_address(c), "127.0.0.1:8020");
    c.host = "";
    c.port = 80;
    EXPECT_EQ(listen_address(c), ":80");
}

TEST(accountd_cleanup_task, PeriodIsAtLeastOneSecond) {
    EXPECT_EQ(cleanup_period(0), std::chrono::seconds(1));
    EXPECT_EQ(cleanup_period(3600), std::chrono::seconds(3600));
    EXPECT_LT(cleanup_period(UINT64_MAX), std::chrono::seconds(INT64_MAX / 1'000'000'000));
}

TEST(accountd_cleanup_task, FirstRunIsImmediate) {
    TempDir dir;
    ManualClock clock;
    auto store = testing::open_test_store(dir, clock.clock());
    ASSERT_TRUE(store->create_user_with_password("u1", "alice", "h", "local").has_value());
    auto expired = store->create_session("u1", 0);
    auto live = store->create_session("u1", 1);
    ASSERT_TRUE(expired && live);
    clock.advance(1);

    auto blocking = std::make_shared<BlockingPool>(1);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, session_cleanup_task(store, blocking, 3600), boost::asio::detached);
    // Run until the first pass has removed the expired row; the next is an hour away.
    for (int i = 0; i < 100; ++i) {
        io.run_for(std::chrono::milliseconds(50));
        if (store->validate_session(expired->token).error().kind() ==
            UserError::Kind::InvalidSession) {
            break;
        }
    }
    EXPECT_EQ(store->validate_session(expired->token).error().kind(),
              UserError::Kind::InvalidSession);
    EXPECT_TRUE(store->validate_session(live->token).has_value());
    io.stop();
    blocking->shutdown();
}

// The program itself: exit status and the "Error: " line.
struct Outcome {
    int status;
    std::string output;
};

Outcome run_binary(const std::string& dir, const std::string& env) {
    std::string command =
        "cd '" + dir + "' && env -u SPDLOG_LEVEL " + env + " '" + ACCOUNTD_BINARY + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    Outcome out{-1, {}};
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
    int status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(accountd_program, UnboundCapabilityClientExitsWithStatusOne) {
    TempDir dir;
    Outcome o = run_binary(dir.path(), "NO_COLOR=1 USER_MANAGER_DB_KEY=k");
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("Starting accountd"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("DB encryption key acquired"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("User store initialized at ./data/users.db"), std::string::npos);
    EXPECT_NE(o.output.find("built-in default capability admin token is in use"),
              std::string::npos);
    EXPECT_NE(o.output.find("Error: CapabilityServiceError(\"Failed to connect to capability "
                            "service: "),
              std::string::npos)
        << o.output;
    // The secrets themselves never appear.
    EXPECT_EQ(o.output.find(default_admin_token()), std::string::npos);
}

TEST(accountd_program, InvalidConfigurationExitsWithStatusOne) {
    TempDir dir;
    { std::ofstream(dir.file("accountd.toml")) << "port = 70000\n"; }
    Outcome o = run_binary(dir.path(), "NO_COLOR=1 USER_MANAGER_PORT=1 USER_MANAGER_DB_KEY=k");
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("Loading configuration from accountd.toml"), std::string::npos);
    EXPECT_NE(o.output.find("Error: "), std::string::npos) << o.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
}

TEST(accountd_program, WrongKeyExitsWithStorageError) {
    TempDir dir;
    {
        auto store =
            UserStore::open(dir.file("data/users.db"), "right", testing::test_store_options());
        ASSERT_TRUE(store.has_value());
    }
    Outcome o = run_binary(dir.path(), "NO_COLOR=1 USER_MANAGER_DB_KEY=wrong");
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("Error: StorageError(\"file is not a database\")"), std::string::npos)
        << o.output;
}

}  // namespace
}  // namespace accountd
