#pragma once
// What the client libraries' tests share: running a task on a runtime from the test
// thread, waiting for a condition, capturing a module's log lines, a hand-driven wall
// clock, and TCP ports that refuse or never answer.

#include "zorvan/net/asio.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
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
#include <vector>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/rpc_client/wall_clock.hpp"

namespace zorvan::rpc_client::testing {

using namespace std::chrono_literals;

// Generous: a slow, loaded machine must never turn a correct run into a failure.
inline constexpr auto kWait = std::chrono::seconds(30);

template <typename T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> task) {
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
}

// Runs the task on the runtime's workers and waits for its result.
template <typename T>
T run(net::Runtime& runtime, boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(runtime.io_context(), wrapped(std::move(task)),
                                      boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        std::fprintf(stderr, "task did not finish\n");
        std::abort();
    }
    return std::move(*done.get());
}

inline void run(net::Runtime& runtime, boost::asio::awaitable<void> task) {
    auto done =
        boost::asio::co_spawn(runtime.io_context(), std::move(task), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        std::fprintf(stderr, "task did not finish\n");
        std::abort();
    }
    done.get();
}

// Starts the task without waiting; the future gives its result.
template <typename T>
std::future<std::optional<T>> start(net::Runtime& runtime, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.io_context(), wrapped(std::move(task)),
                                 boost::asio::use_future);
}

template <typename T>
T result_of(std::future<std::optional<T>>& future) {
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        std::fprintf(stderr, "task did not finish\n");
        std::abort();
    }
    return std::move(*future.get());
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

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Captures what one module logs, at every level, while it lives. Attach it before
// the module's tasks start and let it go after they are gone.
class LogCapture {
  public:
    explicit LogCapture(const std::string& target)
        : logger_(zorvan::log::get(target)),
          sink_(std::make_shared<Sink>()),
          level_(logger_->level()) {
        logger_->set_level(spdlog::level::trace);
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    // Texts at that level that start with prefix.
    std::vector<std::string> texts(spdlog::level::level_enum level,
                                   const std::string& prefix = {}) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.level == level && line.text.rfind(prefix, 0) == 0) out.push_back(line.text);
        }
        return out;
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            if (line.level == level && line.text == text) ++n;
        }
        return n;
    }
    bool contains(spdlog::level::level_enum level, const std::string& text) const {
        return count(level, text) > 0;
    }
    // True when any line at any level contains the text.
    bool mentions(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    bool wait_for(spdlog::level::level_enum level, const std::string& prefix,
                  std::size_t n = 1) const {
        return wait_until([&] { return texts(level, prefix).size() >= n; });
    }

  private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<LogLine> lines;

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum level_;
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

}  // namespace zorvan::rpc_client::testing
