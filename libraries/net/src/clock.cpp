/*
 * Supplies two sources of time for coroutines: one reads the steady clock and sleeps on an asio
 * timer, the other holds a time that moves when advance or advance_to_next is called. A manual
 * sleep records its deadline in the shared state and waits on its own notifier. Moving the time
 * takes the due sleepers off the list, marks them woken and then notifies them. One mutex guards
 * the time, the list and the woken flags.
 */
#include "zorvan/net/clock.hpp"

#include "zorvan/net/asio.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "zorvan/net/async.hpp"
#include "zorvan/net/notifier.hpp"

namespace zorvan::net {

namespace asio = boost::asio;


namespace {

asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    asio::awaitable<void> sleep(Duration duration) override {
        if (duration <= Duration::zero()) {
            co_await yield_once();
            co_return;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        boost::system::error_code ec;
        // The error goes into ec, which is not read, so a cancelled timer ends this wait instead
        // of throwing from it.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

struct Sleeper {
    Clock::TimePoint deadline;
    net::Notifier notifier;
    bool woken = false;
};

struct ManualClock::State {
    std::mutex mutex;
    // Starts far from the epoch so that "earlier than" never underflows in tests.
    TimePoint now = TimePoint{} + std::chrono::hours(24 * 365);
    std::vector<std::shared_ptr<Sleeper>> sleepers;

    // Takes over the caller's lock so that it can release it before notifying; the new time must
    // be set by then.
    void wake_due(std::unique_lock<std::mutex> lock) {
        std::vector<std::shared_ptr<Sleeper>> due;
        // Sleepers still waiting move to the front. A deadline equal to now is due: at 10 s,
        // deadlines of 8 s and 10 s wake and 11 s stays.
        auto it = std::stable_partition(sleepers.begin(), sleepers.end(),
                                        [this](const auto& s) { return s->deadline > now; });
        for (auto d = it; d != sleepers.end(); ++d) {
            (*d)->woken = true;
            due.push_back(*d);
        }
        sleepers.erase(it, sleepers.end());
        lock.unlock();
        for (const auto& s : due) s->notifier.notify();
    }
};

namespace {

// Takes an abandoned sleeper off the list, so that sleepers() counts live waits only.
struct SleeperRegistration {
    std::shared_ptr<ManualClock::State> state;
    std::shared_ptr<Sleeper> sleeper;
    ~SleeperRegistration() {
        std::lock_guard lock(state->mutex);
        std::erase(state->sleepers, sleeper);
    }
};

}  // namespace

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

asio::awaitable<void> ManualClock::sleep(Duration duration) {
    if (duration <= Duration::zero()) {
        co_await yield_once();
        co_return;
    }
    // The coroutine holds its own reference, so the state outlives a clock destroyed during the
    // sleep.
    auto state = state_;
    auto sleeper = std::make_shared<Sleeper>();
    {
        std::lock_guard lock(state->mutex);
        sleeper->deadline = state->now + duration;
        state->sleepers.push_back(sleeper);
    }
    // Built after the lock above is released and destroyed after the one in the loop, since its
    // destructor locks the same non-recursive mutex.
    SleeperRegistration registration{state, sleeper};
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            // A wake-up alone proves nothing; the flag, set before the notification, decides
            // whether the sleep is over.
            if (sleeper->woken) co_return;
        }
        co_await net::async_wait(sleeper->notifier);
    }
}

void ManualClock::advance(Duration duration) {
    std::unique_lock lock(state_->mutex);
    state_->now += duration;
    state_->wake_due(std::move(lock));
}

bool ManualClock::advance_to_next() {
    std::unique_lock lock(state_->mutex);
    if (state_->sleepers.empty()) return false;
    auto earliest =
        std::min_element(state_->sleepers.begin(), state_->sleepers.end(),
                         [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    state_->now = std::max(state_->now, (*earliest)->deadline);
    state_->wake_due(std::move(lock));
    return true;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

std::optional<Clock::TimePoint> ManualClock::next_deadline() const {
    std::lock_guard lock(state_->mutex);
    std::optional<TimePoint> out;
    for (const auto& s : state_->sleepers) {
        if (!out || s->deadline < *out) out = s->deadline;
    }
    return out;
}

}  // namespace zorvan::net
