/*
 * Lets coroutines sleep until a deadline or until a shared stop flag is set, and builds a periodic
 * ticker on that. Timer expiry and stop() wake the same notifier, so a sleeper waits in one place
 * and then checks which of the two happened.
 */
#include "zorvan/net/stop_signal.hpp"

#include "zorvan/net/asio.hpp"

#include <algorithm>

#include "zorvan/net/async.hpp"

namespace zorvan::net {

namespace asio = boost::asio;

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::stop() const {
    // The flag is set before the notification, so a sleeper woken by it finds the flag set.
    state_->stopped.store(true, std::memory_order_release);
    state_->notifier.notify();
}

bool StopSignal::stopped() const {
    return state_->stopped.load(std::memory_order_acquire);
}

const net::Notifier& StopSignal::notifier() const {
    return state_->notifier;
}

asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline, StopSignal stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    net::Notifier wake = stop.notifier();
    timer.async_wait([wake](boost::system::error_code ec) {
        if (!ec) wake.notify();
    });
    // A wake may be left over from an earlier sleep on the same signal, so every wake
    // is checked against the clock.
    for (;;) {
        // Stop is tested before the clock, so a stopped signal gives false even when the deadline
        // has passed.
        if (stop.stopped()) {
            timer.cancel();
            co_return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return true;
        co_await net::async_wait(wake);
    }
}

// Periods under 1 ms are raised to 1 ms, zero and negative ones included. The first tick is due at
// once.
Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1))),
      next_(std::chrono::steady_clock::now()) {}

asio::awaitable<bool> Ticker::tick(StopSignal stop) {
    bool due = co_await sleep_until(next_, stop);
    if (!due) co_return false;
    // Counts from the previous deadline, not from now, so lateness does not add up. With a 100 ms
    // period, a 350 ms stall is followed by ticks in quick succession until the schedule has
    // caught up.
    next_ += period_;
    co_return true;
}

}  // namespace zorvan::net
