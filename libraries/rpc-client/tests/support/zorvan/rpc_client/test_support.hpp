#pragma once
// What the client libraries' tests share: running a task on a runtime from the test
// thread, waiting for a condition, capturing a module's log lines, a hand-driven wall
// clock, TCP ports that refuse or never answer, and tables of configuration checks.

#include "zorvan/net/asio.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/rpc_client/wall_clock.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace zorvan::rpc_client::testing {

using namespace std::chrono_literals;

// Generous: a slow, loaded machine must never turn a correct run into a failure.
inline constexpr auto kWait = std::chrono::seconds(30);

using net::testing::result_of;
using net::testing::run;
using net::testing::start;

// Client::connect_with_config(config) on the runtime; a failure ends the test program,
// since nothing after it could run.
template <typename Client, typename Config>
Client connected(net::Runtime& runtime, Config config) {
    auto client = run(runtime, Client::connect_with_config(std::move(config)));
    if (!client) {
        ADD_FAILURE() << client.error();
        std::abort();
    }
    return std::move(client).value();
}

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Captures what one module logs while it lives.
using zorvan::testing::LogCapture;
using zorvan::testing::LogLine;

// A client library's connection tests: a fake Service, a two-thread runtime ended
// before the service, and the connection module's log lines. The library's fixture
// derives from it, names its log target and writes config().
template <typename Manager, typename Service>
class ConnectionTest : public ::testing::Test {
  protected:
    using Config = std::remove_cvref_t<decltype(std::declval<const Manager&>().config())>;

    explicit ConnectionTest(const std::string& log_target) : logs(log_target) {}

    // A configuration of the library for endpoint.
    virtual Config config(const std::string& endpoint) const = 0;

    std::unique_ptr<Manager> manager(Config c) {
        return std::make_unique<Manager>(std::move(c), runtime->io_context().get_executor());
    }
    std::unique_ptr<Manager> manager() { return manager(config(service.endpoint())); }

    void TearDown() override { runtime.reset(); }

    LogCapture logs;
    Service service;
    std::unique_ptr<net::Runtime> runtime = std::make_unique<net::Runtime>(2);
};

// A wall clock that moves only when told to.
class ManualClock {
  public:
    ManualClock() : now_(std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000'000'000)) {}

    WallClock clock() const {
        return [now = now_] {
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(now->load())));
        };
    }
    std::chrono::system_clock::time_point now() const { return clock()(); }
    void advance(std::chrono::nanoseconds by) const { now_->fetch_add(by.count()); }

  private:
    std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// A loopback TCP port held open for as long as this lives. Refusing: bound but not
// listening, so connections are refused. Silent: listening, never accepting, so the
// TCP connection opens and the WebSocket handshake is never answered.
class HeldPort {
  public:
    enum class Mode { Refusing, Silent };

    explicit HeldPort(Mode mode) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (mode == Mode::Silent) {
            EXPECT_EQ(::listen(fd_, 16), 0);
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint(const std::string& path = {}) const {
        return "ws://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The display texts of the error kinds both clients word alike (BasicError's).
template <typename Error>
void expect_shared_error_texts() {
    struct Case {
        Error error;
        typename Error::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {Error::connection_failed("Not connected"), Error::Kind::ConnectionFailed,
         "Connection failed: Not connected"},
        {Error::connection_failed("Connection lost"), Error::Kind::ConnectionFailed,
         "Connection failed: Connection lost"},
        {Error::json_rpc_error(-32601, "Method not found"), Error::Kind::JsonRpcError,
         "JSON-RPC error: -32601: Method not found"},
        {Error::json_rpc_error(-32601, "anything"), Error::Kind::JsonRpcError,
         "JSON-RPC error: -32601: anything"},
        {Error::serialization_error({"missing field `is_valid`", 0, 0}),
         Error::Kind::SerializationError, "Serialization error: missing field `is_valid`"},
        {Error::serialization_error({"missing field `value`", 0, 0}),
         Error::Kind::SerializationError, "Serialization error: missing field `value`"},
        {Error::serialization_error({"expected value", 1, 7}), Error::Kind::SerializationError,
         "Serialization error: expected value at line 1 column 7"},
        {Error::web_socket_error("Connection reset by peer"), Error::Kind::WebSocketError,
         "WebSocket error: Connection reset by peer"},
        {Error::web_socket_error("closed"), Error::Kind::WebSocketError, "WebSocket error: closed"},
        {Error::invalid_configuration("Endpoint cannot be empty"),
         Error::Kind::InvalidConfiguration, "Invalid configuration: Endpoint cannot be empty"},
        {Error::invalid_configuration("Service ID cannot be empty"),
         Error::Kind::InvalidConfiguration, "Invalid configuration: Service ID cannot be empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    EXPECT_EQ(Error::json_rpc_error(-32601, "m").code(), -32601);
    EXPECT_EQ(Error::json_rpc_error(-32601, "m").text(), "m");
}

// One configuration check: a change to a valid configuration, and the text of the
// InvalidConfiguration error validate() then gives (nullptr: still valid).
template <typename Config>
struct ConfigCase {
    const char* name;
    std::function<void(Config&)> change;
    const char* text;
};

// The endpoint checks both configurations make first, from a valid configuration.
template <typename Config>
std::vector<ConfigCase<Config>> endpoint_cases() {
    const char* scheme = "Endpoint must start with ws:// or wss://";
    return {
        {"empty endpoint", [](Config& c) { c.endpoint = ""; }, "Endpoint cannot be empty"},
        {"empty endpoint and token",
         [](Config& c) {
             c.endpoint = "";
             c.service_token = "";
         },
         "Endpoint cannot be empty"},
        {"bare ws scheme", [](Config& c) { c.endpoint = "ws://"; }, nullptr},
        {"wss", [](Config& c) { c.endpoint = "wss://host"; }, nullptr},
        {"wss with a path", [](Config& c) { c.endpoint = "wss://example.org/ws"; }, nullptr},
        {"wss:/", [](Config& c) { c.endpoint = "wss:/"; }, scheme},
        {"upper case", [](Config& c) { c.endpoint = "WS://127.0.0.1:8002"; }, scheme},
        {"mixed case", [](Config& c) { c.endpoint = "Ws://host"; }, scheme},
        {"http", [](Config& c) { c.endpoint = "http://127.0.0.1:8002"; }, scheme},
        {"tcp", [](Config& c) { c.endpoint = "tcp://host"; }, scheme},
        {"leading space", [](Config& c) { c.endpoint = " ws://x"; }, scheme},
    };
}

// Applies each case to a fresh make() and checks what validate() says.
template <typename Config, typename Make>
void expect_validation(const std::vector<ConfigCase<Config>>& cases, Make make) {
    for (const auto& c : cases) {
        Config config = make();
        c.change(config);
        auto valid = config.validate();
        if (c.text == nullptr) {
            EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error();
            continue;
        }
        ASSERT_FALSE(valid.has_value()) << c.name;
        using Error = typename decltype(valid)::error_type;
        EXPECT_EQ(valid.error().kind(), Error::Kind::InvalidConfiguration) << c.name;
        EXPECT_EQ(valid.error().text(), c.text) << c.name;
        EXPECT_EQ(valid.error().to_string(), std::string("Invalid configuration: ") + c.text)
            << c.name;
    }
}

}  // namespace zorvan::rpc_client::testing
