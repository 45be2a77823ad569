#pragma once
// Helpers shared by the event bus client tests: running tasks on a runtime, driving
// the manual clock while a task waits, and capturing log records.

#include "zorvan/net/asio.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <spdlog/common.h>

#include "zorvan/event_bus_client/clock.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace zorvan::event_bus_client::test {

using namespace std::chrono_literals;

// Waits in real time until pred() holds; false after the time limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s);

// Until pred() holds: lets real time pass a little, then moves the manual clock to
// the next sleeper's deadline when that lies at most max_step ahead (so that waits
// meant to stay asleep, like a far health period, do). Real time-outs are untouched,
// so a reply on its way is never cut short; false after the real time limit.
bool drive_until(ManualClock& clock, const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = 60s,
                 Duration max_step = std::chrono::seconds(300));

template <typename T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task,
                                     std::shared_ptr<std::promise<T>> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            promise->set_value(co_await std::move(task));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}

// Starts a task on the runtime; its result comes through the future. (Asio's own
// use_future wants results that can be made empty, which these cannot.)
template <typename T>
std::future<T> spawn(net::Runtime& runtime, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime.io_context()),
                          deliver(std::move(task), std::move(promise)), boost::asio::detached);
    return future;
}

template <typename T>
bool ready(const std::future<T>& future) {
    return future.wait_for(0s) == std::future_status::ready;
}

// Runs a task to its end, moving the manual clock (when given) while it waits.
template <typename T>
T run(net::Runtime& runtime, boost::asio::awaitable<T> task, ManualClock* clock = nullptr) {
    auto future = spawn(runtime, std::move(task));
    if (clock != nullptr) {
        drive_until(*clock, [&] { return ready(future); });
    }
    if (future.wait_for(60s) != std::future_status::ready) {
        throw std::runtime_error("task did not finish");
    }
    return future.get();
}

using LogRecord = zorvan::testing::LogLine;

// Collects every record of the event bus client's loggers (and any others named) at
// every level while it lives; the levels are put back afterwards.
class LogCapture {
  public:
    explicit LogCapture(std::vector<std::string> extra = {});
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> texts(const std::string& logger) const;
    // Records of that logger whose text starts with prefix.
    std::size_t count(const std::string& logger, const std::string& prefix) const;
    bool contains(const std::string& logger, const std::string& text) const;
    bool any_text_contains(const std::string& fragment) const;
    bool wait_for(const std::string& logger, const std::string& prefix, std::size_t n = 1,
                  std::chrono::milliseconds limit = 30s) const;

  private:
    zorvan::testing::LogCapture capture_;
};

}  // namespace zorvan::event_bus_client::test
