#pragma once
// Running a task on a runtime from a test thread. A task that never finishes ends
// the test program instead of hanging it.

#include "zorvan/net/asio.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "zorvan/net/runtime.hpp"

namespace zorvan::net::testing {

template <typename T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> task) {
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
}

template <typename Future>
void wait_or_abort(Future& future) {
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        std::fprintf(stderr, "task did not finish\n");
        std::abort();
    }
}

// Starts the task without waiting; the future gives its result.
template <typename T>
std::future<std::optional<T>> start(Runtime& runtime, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.io_context(), wrapped(std::move(task)),
                                 boost::asio::use_future);
}

template <typename T>
T result_of(std::future<std::optional<T>>& future) {
    wait_or_abort(future);
    return std::move(*future.get());
}

// Runs the task on the runtime's workers and waits for its result.
template <typename T>
T run(Runtime& runtime, boost::asio::awaitable<T> task) {
    auto done = start(runtime, std::move(task));
    return result_of(done);
}

inline void run(Runtime& runtime, boost::asio::awaitable<void> task) {
    auto done =
        boost::asio::co_spawn(runtime.io_context(), std::move(task), boost::asio::use_future);
    wait_or_abort(done);
    done.get();
}

// Polls from the test thread until the predicate holds; false after 30 s.
template <typename P>
bool eventually(P pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zorvan::net::testing
