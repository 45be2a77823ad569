#include "zorvan/net/notifier.hpp"

#include "zorvan/net/asio.hpp"

#include <mutex>

#include "zorvan/net/async.hpp"

namespace zorvan::net {

namespace detail {

// The waiting task parks on a timer of its own frame, so a task abandoned at
// shutdown goes with the io_context and leaves nothing behind in the notifier.
struct NotifierState {
    std::mutex mutex;
    bool fired = false;
    boost::asio::steady_timer* timer = nullptr;  // set only while a wait is pending
};

}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}

void Notifier::notify() const {
    std::lock_guard lock(state_->mutex);
    state_->fired = true;
    if (state_->timer != nullptr) state_->timer->cancel();
}

namespace {

struct TimerRegistration {
    detail::NotifierState& state;
    ~TimerRegistration() {
        std::lock_guard lock(state.mutex);
        state.timer = nullptr;
        state.fired = false;
    }
};

}  // namespace

boost::asio::awaitable<void> async_wait(const Notifier& notifier) {
    auto state = notifier.state();
    {
        std::lock_guard lock(state->mutex);
        if (state->fired) {
            state->fired = false;
            co_return;
        }
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    TimerRegistration registration{*state};
    boost::system::error_code ec;
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    // The wait is started under the notifier's lock, so a notify either sees the
    // pending wait and cancels it or comes before it and is seen here.
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&state, &timer](auto handler) {
            std::lock_guard lock(state->mutex);
            if (state->fired) {
                boost::asio::post(timer.get_executor(), [h = std::move(handler)]() mutable {
                    h(boost::system::error_code{});
                });
                return;
            }
            state->timer = &timer;
            timer.async_wait(std::move(handler));
        },
        token);
}

}  // namespace zorvan::net
