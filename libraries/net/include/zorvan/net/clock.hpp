#pragma once
// The clock behind the fixed waits of a client (back-off, polls, health periods,
// circuit breakers) and behind idleness. Tests hand in a ManualClock and move time
// themselves.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace zorvan::net {

class Clock {
  public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Suspends the calling task for the duration; zero or less only yields.
    virtual boost::asio::awaitable<void> sleep(Duration duration) = 0;
};

// The monotonic clock of the machine, with Asio timers.
std::shared_ptr<Clock> steady_clock();

// Time that only moves when advance() is called; sleepers wake once the time has
// reached their deadline.
class ManualClock final : public Clock {
  public:
    using Duration = Clock::Duration;

    ManualClock();
    ~ManualClock() override;

    TimePoint now() const override;
    boost::asio::awaitable<void> sleep(Duration duration) override;

    void advance(Duration duration);
    // Moves to the earliest deadline of a sleeper and wakes it; false when nobody sleeps.
    bool advance_to_next();
    std::size_t sleepers() const;
    std::optional<TimePoint> next_deadline() const;

    struct State;

  private:
    // Shared with the sleeping tasks, which may outlive the clock's owner.
    std::shared_ptr<State> state_;
};

}  // namespace zorvan::net
