#pragma once
// Stopping the background tasks of a client: a signal any thread may raise, and a
// sleep that it ends early. One task sleeps on a given signal at a time.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "zorvan/net/notifier.hpp"

namespace zorvan::net {

class StopSignal {
  public:
    StopSignal();

    void stop() const;
    bool stopped() const;
    const net::Notifier& notifier() const;

  private:
    struct State {
        std::atomic<bool> stopped{false};
        net::Notifier notifier;
    };
    std::shared_ptr<State> state_;
};

// Waits on the calling task's executor until the deadline; false when the signal
// was raised first (or before the call).
boost::asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline,
                                         StopSignal stop);

// GCC 12 miscompiles a co_await inside an if, while or for condition (its operands'
// copies are corrupted): every co_await here and in the client libraries stands in
// a statement of its own.
//
// A periodic schedule whose first tick is due at once. A tick missed while the task
// was busy is delivered as soon as it waits again; later ticks keep the schedule.
class Ticker {
  public:
    explicit Ticker(std::chrono::nanoseconds period);

    // Waits for the next tick; false when stopped.
    boost::asio::awaitable<bool> tick(StopSignal stop);

  private:
    std::chrono::nanoseconds period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace zorvan::net
