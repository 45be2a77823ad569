#include "zorvan/net/notifier.hpp"

#include "zorvan/net/asio.hpp"

#include "park.hpp"
#include "zorvan/net/async.hpp"

namespace zorvan::net {

namespace detail {

// The waiting task parks its own handler: a wake is one deferred post, with no timer
// to register and cancel, and a task abandoned at shutdown goes with the io_context.
struct NotifierState {
    Wake wake;
};

}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}

void Notifier::notify() const {
    state_->wake.notify();
}

boost::asio::awaitable<void> async_wait(const Notifier& notifier) {
    auto state = notifier.state();
    co_await state->wake.wait();
}

}  // namespace zorvan::net
