/*
 * Exercises the service at three depths: run_process as a whole, the run_service coroutine on a
 * runtime, and the built program started through a shell. The in-process tests steer it through
 * ServiceBindings, whose hooks replace the environment, the key lookup, the serving step and the
 * moment when serving is reported. By default the bindings interrupt the process as soon as it
 * serves, so a successful run ends by itself; InProcessService drops that hook and keeps the
 * service up until stop(). The working directory and SIGINT belong to the whole process, so these
 * tests can't share a process with others running at the same time. Further tests drive the
 * session cleanup task directly, with a clock that they move by hand.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blocking_pool.hpp"
#include "service.hpp"
#include "session_cleanup_task.hpp"
#include "test_support.hpp"
#include "user_store.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/testing/fake_capability_service.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace accountd {
namespace {

using testing::fake_env;
using testing::ManualClock;
using testing::TempDir;

// Runs each test in its own working directory, so no configuration file is found.
class accountd_service : public ::testing::Test {
  protected:
    // The service's default database path is relative (./data/users.db), so entering the temporary
    // directory also makes the database land there, where the tests look for it through dir.
    void SetUp() override {
        previous_ = std::filesystem::current_path().string();
        std::filesystem::current_path(dir.path());
    }
    // Leaves the directory before the fixture's members, and with them dir, are destroyed.
    void TearDown() override { std::filesystem::current_path(previous_); }

    TempDir dir;

  private:
    std::string previous_;
};

using KeyResult = boost::asio::awaitable<zorvan::Result<std::string, UserError>>;
using ServeResult = boost::asio::awaitable<zorvan::Result<void, UserError>>;

// Gives a service that sees the listed environment entries, serves nothing and ends at once with
// success. Tests overwrite single hooks on the returned value before they pass it on.
ServiceBindings test_bindings(std::map<std::string, std::string> env) {
    ServiceBindings b;
    b.init_logging = false;
    b.env = fake_env(std::move(env));
    b.configure_capability = [](capability::service::ClientConfig& c) {
        c.connection_timeout = std::chrono::seconds(5);
    };
    b.serve = [](std::string, UserManager) -> ServeResult {
        co_return zorvan::Result<void, UserError>{};
    };
    // The signal goes to this very process, so it is only harmless once the service waits for it;
    // raised earlier, SIGINT's default action would end the test program.
    b.on_serving = [] { std::raise(SIGINT); };
    b.blocking_threads = 2;
    return b;
}

// The service run in process with these bindings, serving requests through its own user
// manager; ended by an interrupt.
class InProcessService {
  public:
    // The serve hook given by the caller is overwritten: this one hands the service's UserManager
    // through a promise from the runtime's thread to the constructing thread, which blocks until
    // it arrives. Nothing listens on a socket.
    explicit InProcessService(ServiceBindings b) {
        std::promise<UserManager> serving;
        b.serve = [&serving](std::string, UserManager manager) -> ServeResult {
            serving.set_value(std::move(manager));
            co_return zorvan::Result<void, UserError>{};
        };
        // The hook from test_bindings would interrupt the service right after start-up; here the
        // interrupt has to wait for stop().
        b.on_serving = {};
        service_ =
            zorvan::rpc_client::testing::start(runtime_, run_service(std::move(b), blocking_));
        auto served = serving.get_future();
        // Opening the encrypted store can take many seconds on a loaded machine. Returning
        // early would leave the service running on this frame's state, and an interrupt
        // before it serves would end the process: a start-up that never comes ends it here.
        if (served.wait_for(std::chrono::minutes(4)) != std::future_status::ready) {
            std::fprintf(stderr, "the service did not start\n");
            std::abort();
        }
        manager_.emplace(served.get());
    }

    // Blocks the calling thread until the runtime has finished the request, and may be called from
    // several threads at once, as the stalled sign-ins below do. A reply that is not JSON makes
    // parse throw. It dereferences manager_, so it must not be called after stop().
    nlohmann::json request(const std::string& text) {
        return nlohmann::json::parse(
            zorvan::rpc_client::testing::run(runtime_, server::handle_message(text, *manager_)));
    }

    // Interrupts the service; true when it ended well.
    bool stop() {
        // The order matters: the service must have ended before this object's copy of the manager
        // is released, and the blocking pool, which the service still uses while it ends, is shut
        // down last.
        std::raise(SIGINT);
        const bool ended = zorvan::rpc_client::testing::result_of(service_).has_value();
        manager_.reset();
        blocking_->shutdown();
        return ended;
    }

  private:
    // Declared before the runtime, so that it is destroyed after it: members go in reverse order,
    // and coroutines on the runtime may still refer to the pool.
    std::shared_ptr<BlockingPool> blocking_ = std::make_shared<BlockingPool>(2);
    zorvan::net::Runtime runtime_{2};
    // Names whatever handle start() returns for this coroutine. The calls stand inside decltype
    // and are never executed.
    decltype(zorvan::rpc_client::testing::start(
        std::declval<zorvan::net::Runtime&>(),
        run_service(std::declval<ServiceBindings>(),
                    std::declval<std::shared_ptr<BlockingPool>>()))) service_;
    // Empty until the service has handed its manager over at the end of the constructor, and empty
    // again after stop().
    std::optional<UserManager> manager_;
};

// Takes the keychain path from start to end: the key comes from the resolver, and the interrupt
// raised by the default on_serving hook makes run_process return 0.
TEST_F(accountd_service, StartsServesAndStopsOnInterrupt) {
    zorvan::testing::FakeCapabilityService capabilities;
    std::optional<KeyRequest> key_request;
    std::string served_address;
    bool served = false;

    ServiceBindings b = test_bindings({{"ZORVAN_ENCRYPTION", "keychain"},
                                       {"USER_MANAGER_PORT", "9123"},
                                       {"CAPABILITY_SERVICE_URL", capabilities.endpoint()},
                                       {"CAPABILITY_ADMIN_TOKEN", "cap_admin"}});
    // Keeps a copy of the request for the checks below. Capturing by reference is fine here
    // because run_process returns only after the service has ended.
    b.resolve_db_key = [&](KeyRequest r) -> KeyResult {
        key_request = r;
        co_return std::string("key from the credential manager");
    };
    b.serve = [&](std::string address, UserManager manager) -> ServeResult {
        served_address = address;
        // Shows that the settings travelled all the way: the port text "9123" arrived as the
        // number 9123, and the token from the environment reached the capability client's
        // configuration.
        served = manager.store && manager.auth_provider && manager.capability_client &&
                 manager.config.port == 9123 &&
                 manager.capability_client->client().config().service_token == "cap_admin";
        co_return zorvan::Result<void, UserError>{};
    };

    EXPECT_EQ(run_process(std::move(b)), 0);
    ASSERT_TRUE(key_request.has_value());
    EXPECT_EQ(key_request->service_id, "accountd");
    EXPECT_EQ(key_request->identity_capability, "cap_harbor_signal_lantern");
    EXPECT_EQ(key_request->credential_id, "user-manager-db-key");
    EXPECT_EQ(key_request->db_path, "./data/users.db");
    EXPECT_TRUE(capabilities.wait_for_connections(1));
    EXPECT_EQ(served_address, "127.0.0.1:9123");
    EXPECT_TRUE(served);
    // The same file as "./data/users.db" above, seen through the fixture's directory, which is the
    // working directory during the test.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("data/users.db")));
}

TEST_F(accountd_service, AServerThatCannotBindEndsTheService) {
    zorvan::testing::FakeCapabilityService capabilities;
    ServiceBindings b = test_bindings(
        {{"USER_MANAGER_DB_KEY", "k"}, {"CAPABILITY_SERVICE_URL", capabilities.endpoint()}});
    // Returns the error a failed bind would give, without needing an occupied port. The address is
    // put into the text so that the check below also covers which address was passed.
    b.serve = [](std::string address, UserManager) -> ServeResult {
        co_return zorvan::unexpected(
            UserError::internal("Failed to bind to " + address + ": Address already in use"));
    };
    b.on_serving = {};  // no interrupt: the failure alone must end the wait
    std::optional<zorvan::Result<void, ServiceError>> result;
    auto blocking = std::make_shared<BlockingPool>(1);
    zorvan::net::Runtime runtime(2);
    result.emplace(zorvan::rpc_client::testing::run(runtime, run_service(std::move(b), blocking)));
    ASSERT_FALSE(result->has_value());
    // Port 8020 is the default, as the environment sets none. The error text must pass through
    // unchanged, with only its kind wrapped around it.
    EXPECT_EQ(result->error().debug(),
              "InternalError(\"Failed to bind to 127.0.0.1:8020: Address already in use\")");
    blocking->shutdown();
}

// A server task that ends by an exception once its socket is bound ends the service with
// a non-zero status and a log line, as a failed bind does, instead of leaving the service
// running without a listener.
TEST_F(accountd_service, AServerThatEndsByAnExceptionEndsTheService) {
    zorvan::testing::LogCapture log("accountd");
    zorvan::testing::FakeCapabilityService capabilities;
    ServiceBindings b = test_bindings(
        {{"USER_MANAGER_DB_KEY", "k"}, {"CAPABILITY_SERVICE_URL", capabilities.endpoint()}});
    b.serve = [](std::string, UserManager manager) -> ServeResult {
        // Passed to start_listening as its final step, so the exception arises inside the real
        // server code rather than in this hook. Port 0 lets the operating system choose a free
        // port, which keeps the test from colliding with other listeners.
        std::function<void(const boost::asio::ip::tcp::endpoint&)> last_step =
            [](const boost::asio::ip::tcp::endpoint&) {
                throw std::runtime_error("the last step of start-up failed");
            };
        co_return co_await server::start_listening("127.0.0.1:0", std::move(manager),
                                                   std::move(last_step));
    };
    b.on_serving = {};  // no interrupt: the failure alone must end the service
    // run_process blocks, so it gets a thread of its own and this one can limit the wait. The
    // lambda refers to b, which is declared earlier and therefore outlives the future.
    auto status = std::async(std::launch::async, [&b] { return run_process(std::move(b)); });
    // When the time is up, the failure is recorded and the interrupt then ends the service;
    // without it, status.get() below would block for good.
    if (status.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the service runs on without its server";
        std::raise(SIGINT);
    }
    EXPECT_EQ(status.get(), 1);
    // Comparing the whole list also proves that the failure is logged once, not once for each
    // layer it passes through.
    EXPECT_EQ(
        log.texts(spdlog::level::err, "Server error: "),
        std::vector<std::string>{"Server error: Internal error: the last step of start-up failed"});
}

TEST_F(accountd_service, ConfiguredKeyIsUsedOutsideKeychainMode) {
    zorvan::testing::FakeCapabilityService capabilities;
    bool resolved = false;
    ServiceBindings b = test_bindings({{"USER_MANAGER_DB_KEY", "configured key"},
                                       {"CAPABILITY_SERVICE_URL", capabilities.endpoint()}});
    // Answers with a different key on purpose: if the service used it, the flag would be set and
    // the file would not open with the configured key below.
    b.resolve_db_key = [&](KeyRequest) -> KeyResult {
        resolved = true;
        co_return std::string("other");
    };
    EXPECT_EQ(run_process(std::move(b)), 0);
    EXPECT_FALSE(resolved);
    // The file opens with the configured key.
    auto store =
        UserStore::open(dir.file("data/users.db"), "configured key", testing::test_store_options());
    EXPECT_TRUE(store.has_value());
}

// No capability service is set up, because start-up has to end at the key, before anything else is
// touched. The missing data directory at the end confirms that the key is resolved before the
// store creates it.
TEST_F(accountd_service, KeyResolutionFailureEndsStartUp) {
    ServiceBindings b = test_bindings({{"ZORVAN_ENCRYPTION", "keychain"}});
    b.resolve_db_key = [](KeyRequest) -> KeyResult {
        co_return zorvan::unexpected(UserError::storage("no key for the existing database"));
    };
    std::optional<zorvan::Result<void, ServiceError>> result;
    auto blocking = std::make_shared<BlockingPool>(1);
    // The coroutine returns nothing, so the service's result is placed in the optional outside it,
    // which stays empty if the coroutine never gets that far.
    testing::run_awaitable([&]() -> boost::asio::awaitable<void> {
        result.emplace(co_await run_service(std::move(b), blocking));
    });
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().debug(), "StorageError(\"no key for the existing database\")");
    EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
}

// A regular file named "blocker" stands where the database path needs a directory, so creating the
// parent of blocker/users.db must fail, whatever rights the test runs with.
TEST_F(accountd_service, StoreFailureEndsStartUpBeforeTheCapabilityService) {
    { std::ofstream(dir.file("blocker")) << "x"; }
    zorvan::testing::FakeCapabilityService capabilities;
    ServiceBindings b = test_bindings({{"USER_MANAGER_DB_PATH", dir.file("blocker") + "/users.db"},
                                       {"USER_MANAGER_DB_KEY", "k"},
                                       {"CAPABILITY_SERVICE_URL", capabilities.endpoint()}});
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
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // check. The rest of the message is the system's own wording, which varies.
    EXPECT_EQ(result->error().debug().rfind("StorageError(\"Failed to create data directory: ", 0),
              0u)
        << result->error().debug();
    // Not even an attempt to connect was made, which fixes the order: the store is opened first,
    // the capability service is contacted afterwards.
    EXPECT_EQ(capabilities.attempts(), 0u);
}

// A service for alice against the stand-in: cheap hashes, the stand-in's endpoint and an
// admin token that no log line may show.
ServiceBindings capability_bindings(const TempDir& dir,
                                    const zorvan::testing::FakeCapabilityService& capabilities) {
    // The directory has to be the working directory when the service starts, or the file is not
    // found. The temporary stream is closed at the end of this statement, so the content is
    // complete before the service reads it.
    std::ofstream(dir.file("accountd.toml"))
        << "[database]\nkey = \"k\"\n[auth]\nargon2_memory_kib = 64\nargon2_passes = 1\n";
    return test_bindings({{"CAPABILITY_SERVICE_URL", capabilities.endpoint()},
                          {"CAPABILITY_ADMIN_TOKEN", "cap_admin_secret"}});
}

// As capability_bindings, for an outage of the stand-in: a connection time limit far
// beyond a loaded machine's delays, and these for requests and reconnecting.
ServiceBindings outage_bindings(const TempDir& dir,
                                const zorvan::testing::FakeCapabilityService& capabilities,
                                std::chrono::seconds request_timeout,
                                std::chrono::seconds reconnect_interval) {
    ServiceBindings b = capability_bindings(dir, capabilities);
    // Replaces the hook from test_bindings with its 5 second limit instead of adding to it. The
    // values are captured by copy because the hook runs after this function has returned.
    b.configure_capability = [=](capability::service::ClientConfig& c) {
        c.connection_timeout = std::chrono::seconds(60);
        c.request_timeout = request_timeout;
        c.reconnect_interval = reconnect_interval;
    };
    return b;
}

const std::string kAliceLogin =
    R"({"id":1,"method":"user.login","params":{"username":"alice","password":"secret pw"}})";
const std::string kAliceRegister =
    R"({"id":0,"method":"user.register","params":{"username":"alice","password":"secret pw"}})";

// The capability log of one outage: its warning, then that the service is back; no line
// names the endpoint or the admin token.
void expect_one_outage(const std::vector<zorvan::testing::LogLine>& lines,
                       const std::string& warning) {
    using Level = spdlog::level::level_enum;
    // Stops here on a wrong count, as the lines below index the vector. An ASSERT leaves only this
    // helper, not the calling test.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::warn);
    EXPECT_EQ(lines[0].text, warning);
    EXPECT_EQ(lines[1].level, Level::info);
    EXPECT_EQ(lines[1].text, "Capability service reachable again");
    for (const auto& line : lines) {
        EXPECT_EQ(line.text.find("cap_admin_secret"), std::string::npos);
        EXPECT_EQ(line.text.find("ws://"), std::string::npos);
    }
}

TEST_F(accountd_service, LosingTheCapabilityServiceIsLoggedOncePerOutage) {
    using Level = spdlog::level::level_enum;
    // Attached before the service starts and detached after its runtime is gone.
    zorvan::testing::LogCapture log("accountd::capability");
    // The outage keeps the stand-in's port (it drops its connection and resets new ones),
    // so that nothing else can take the port before the service is back.
    zorvan::testing::FakeCapabilityService capabilities;
    // Only the requests reconnect: an attempt of the reconnection task that is still
    // failing when the service comes back would leave the request that waits for it
    // without a connection. The time limits are far beyond a loaded machine's delays.
    InProcessService service(
        outage_bindings(dir, capabilities, std::chrono::seconds(60), std::chrono::hours(24)));
    auto request = [&](const std::string& text) { return service.request(text); };
    const std::string& login = kAliceLogin;
    auto registered = request(kAliceRegister);
    ASSERT_TRUE(registered.contains("result")) << registered.dump();
    EXPECT_TRUE(log.lines().empty());

    // New connections are refused before the open one is dropped. The other way round, the client
    // could reconnect in the gap and the outage would be missed.
    capabilities.reset_new_connections();
    capabilities.drop_connections();
    // Every sign-in during the outage must fail with the same code, while the log gets a single
    // warning for all three.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto failed = request(login);
        EXPECT_EQ(failed["error"]["code"], -32011) << failed.dump();
    }
    // A request can fail on the ending connection a moment before the end is reported.
    EXPECT_TRUE(log.wait_for(Level::warn, "Lost the capability service"));
    EXPECT_EQ(log.texts(Level::warn).size(), 1u);
    EXPECT_TRUE(log.texts(Level::info).empty());

    // Connections are accepted again, and the next sign-in has to restore the link itself, since
    // the reconnection task is a day away.
    capabilities.reset_new_connections(false);
    auto back = request(login);
    EXPECT_TRUE(back.contains("result")) << back.dump();

    // The log is compared after the service has ended, so that a stray line written during
    // shutdown would count as well.
    EXPECT_TRUE(service.stop());
    expect_one_outage(
        log.lines(),
        "Lost the capability service; sign-ins and capability checks fail until it is back");
}

TEST_F(accountd_service, ACapabilityServiceThatStopsAnsweringIsLoggedOnceUntilItAnswersAgain) {
    using Level = spdlog::level::level_enum;
    zorvan::testing::LogCapture log("accountd::capability");
    zorvan::testing::FakeCapabilityService capabilities;
    // The default time limits: the answered requests have to beat the request time limit,
    // and the unanswered ones wait it out together.
    InProcessService service(
        outage_bindings(dir, capabilities, std::chrono::seconds(5), std::chrono::seconds(5)));
    const std::string& login = kAliceLogin;
    auto registered = service.request(kAliceRegister);
    ASSERT_TRUE(registered.contains("result")) << registered.dump();

    // The service stops answering, its connection still open: three sign-ins at once.
    std::vector<std::future<nlohmann::json>> stalled;
    // Three silent steps are queued before any sign-in starts, one for each of them. Once they are
    // used up, the fake answers normally again, which the later sign-ins rely on.
    for (int i = 0; i < 3; ++i) {
        capabilities.script("create_capability", zorvan::testing::FakeCapabilityStep::silence());
    }
    // Run side by side, the three requests share one 5 second wait instead of adding up to 15, and
    // their timeouts fall close together, which is where a repeated warning would show.
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(std::async(std::launch::async, [&] { return service.request(login); }));
    }
    for (auto& f : stalled) {
        auto failed = f.get();
        EXPECT_EQ(failed["error"]["code"], -32011) << failed.dump();
        // The "5s" in the text is the request time limit passed to outage_bindings above; changing
        // one means changing the other.
        EXPECT_EQ(failed["error"]["message"],
                  "Capability service error: Failed to create capability: Validation timeout "
                  "after 5s")
            << failed.dump();
    }
    EXPECT_EQ(log.texts(Level::warn).size(), 1u);
    EXPECT_TRUE(log.texts(Level::info).empty());

    // It answers again.
    auto back = service.request(login);
    EXPECT_TRUE(back.contains("result")) << back.dump();
    // A second success checks that recovery is reported on the change only: expect_one_outage
    // accepts exactly one such line.
    auto again = service.request(login);
    EXPECT_TRUE(again.contains("result")) << again.dump();

    EXPECT_TRUE(service.stop());
    expect_one_outage(log.lines(),
                      "The capability service stopped answering; sign-ins and capability checks "
                      "fail until it answers again");
}

TEST_F(accountd_service, ACapabilityReplyNestedPastTheBoundFailsOneLoginAndTheServiceGoesOn) {
    auto capabilities = std::make_unique<zorvan::testing::FakeCapabilityService>();
    InProcessService service(capability_bindings(dir, *capabilities));
    auto request = [&](const std::string& text) { return service.request(text); };
    const std::string& login = kAliceLogin;
    auto registered = request(kAliceRegister);
    ASSERT_TRUE(registered.contains("result")) << registered.dump();

    // Well-formed JSON, 400,000 characters long and 200,000 arrays deep, so a refusal can come
    // only from the nesting. A parser that recursed without a bound could exhaust its stack on it.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    capabilities->script("create_capability",
                         zorvan::testing::FakeCapabilityStep::raw(
                             R"({"jsonrpc":"2.0","id":{id},"result":)" + deep + "}"));
    auto refused = request(login);
    EXPECT_EQ(refused["error"]["code"], -32011) << refused.dump();
    auto health = request(R"({"id":2,"method":"health.check","params":{}})");
    EXPECT_TRUE(health.contains("result")) << health.dump();
    auto signed_in = request(login);
    EXPECT_TRUE(signed_in.contains("result")) << signed_in.dump();
    // One connection carried the registration, the refused reply and the later sign-in, so the bad
    // reply neither closed the link nor forced a new one.
    EXPECT_EQ(capabilities->connections(), 1u);
    EXPECT_TRUE(service.stop());
}

// Host and port are simply joined with a colon. An empty host is not replaced by the default,
// hence ":80".
TEST_F(accountd_service, ListenAddress) {
    UserManagerConfig c;
    EXPECT_EQ(listen_address(c), "127.0.0.1:8020");
    c.host = "";
    c.port = 80;
    EXPECT_EQ(listen_address(c), ":80");
}

// Zero is raised to one second, which keeps the task from looping without a pause. The huge value
// must be cut down: a signed 64-bit count of nanoseconds holds about 9,223,372,036 seconds, and a
// longer period would overflow when converted for a timer.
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
    // A lifetime of 0 days expires in the second of its creation, so advancing the clock by 1
    // makes this session expired, while the one-day session keeps 86,399 seconds.
    auto expired = store->create_session("u1", 0);
    auto live = store->create_session("u1", 1);
    ASSERT_TRUE(expired && live);
    clock.advance(1);

    // Declared before the io_context, so the suspended cleanup coroutine, which holds the store
    // and the pool, is destroyed with the context first.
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

// A pass that ends by an exception is logged as a failed cleanup, and the task goes on:
// the next tick removes what the failed one could not.
TEST(accountd_cleanup_task, APassThatThrowsIsLoggedAndTheNextTickRunsAsUsual) {
    zorvan::testing::LogCapture log("accountd");
    TempDir dir;
    ManualClock time;
    // Shared and atomic because the store keeps the clock and reads it on other threads while the
    // test flips the flag.
    auto broken = std::make_shared<std::atomic<bool>>(false);
    Clock clock = [broken, now = time.clock()] {
        if (broken->load()) throw std::runtime_error("the clock cannot be read");
        return now();
    };
    auto store = testing::open_test_store(dir, clock);
    ASSERT_TRUE(store->create_user_with_password("u1", "alice", "h", "local").has_value());
    auto expired = store->create_session("u1", 0);
    ASSERT_TRUE(expired.has_value());
    time.advance(1);
    // Set only after the user and the session exist, since creating them reads the same clock and
    // would fail too.
    broken->store(true);

    auto blocking = std::make_shared<BlockingPool>(1);
    boost::asio::io_context io;
    // Keeps run() from returning at a moment when the context itself has nothing pending; the
    // runner thread would end and later ticks would never run.
    auto work = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, session_cleanup_task(store, blocking, 1), boost::asio::detached);
    std::thread runner([&io] { io.run(); });
    const std::string failure =
        "Session cleanup failed: Internal error: the clock cannot be read";
    // The clock is repaired only after a failed pass is in the log, so at least one failure is
    // certain.
    EXPECT_TRUE(log.wait_for(spdlog::level::err, failure));
    broken->store(false);
    // The count of 1 shows that the expired row outlived the failed pass and was removed by a
    // later one.
    EXPECT_TRUE(log.wait_for(spdlog::level::info, "Cleaned up 1 expired sessions", 1,
                             std::chrono::seconds(60)));
    // With a period of one second, more than one pass may fail before the repair, so the number of
    // errors is left open and only their text is fixed.
    for (const auto& line : log.texts(spdlog::level::err)) EXPECT_EQ(line, failure);

    // stop() makes run() return despite the work guard. The thread is joined before the pool shuts
    // down, so no handler is still running by then.
    io.stop();
    runner.join();
    blocking->shutdown();
}

// The program itself: exit status and the "Error: " line.
struct Outcome {
    // The exit status, or -1 if the pipe could not be opened or the shell did not exit normally.
    int status;
    std::string output;
};

// The program starts only if the change of directory succeeds, and its error output is merged into
// the pipe. SPDLOG_LEVEL is removed so that the caller's setting can't hide expected lines; other
// variables are inherited. The env text goes in unquoted as NAME=value words, and dir must not
// contain a single quote.
Outcome run_binary(const std::string& dir, const std::string& env) {
    std::string command = "cd '" + dir + "' && env -u SPDLOG_LEVEL " + env + " '" +
                          zorvan::testing::program_relative(ACCOUNTD_BINARY) + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    Outcome out{-1, {}};
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
    // Called after the output has been read to its end, so the child can't block on a full pipe.
    // The result is a wait status, which the macros turn into the exit code.
    int status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Only the last step of start-up can fail here: the key is given and the store opens, as the log
// lines show. No admin token is set, so the warning about the default one must appear, without the
// token's value.
TEST(accountd_program, UnreachableCapabilityServiceExitsWithStatusOne) {
    TempDir dir;
    zorvan::rpc_client::testing::HeldPort refusing(
        zorvan::rpc_client::testing::HeldPort::Mode::Refusing);
    Outcome o = run_binary(
        dir.path(), "NO_COLOR=1 USER_MANAGER_DB_KEY=k CAPABILITY_SERVICE_URL=ws://127.0.0.1:" +
                        std::to_string(refusing.port()) + "/ws");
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

// 70000 is above 65535, the highest port number. The valid port in the environment does not rescue
// the run: the bad value in the file still ends it, before the data directory is created.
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
        // The inner scope closes this store before the program opens the same file with the other
        // key.
        auto store =
            UserStore::open(dir.file("data/users.db"), "right", testing::test_store_options());
        ASSERT_TRUE(store.has_value());
    }
    Outcome o = run_binary(dir.path(), "NO_COLOR=1 USER_MANAGER_DB_KEY=wrong");
    EXPECT_EQ(o.status, 1) << o.output;
    // This is SQLite's own text: with the wrong key, the decrypted first page lacks a valid
    // header, so the file does not look like a database at all.
    EXPECT_NE(o.output.find("Error: StorageError(\"file is not a database\")"), std::string::npos)
        << o.output;
}

}  // namespace
}  // namespace accountd
