#pragma once
// A wake-up signal for one waiting task. notify() may come from any thread and
// is remembered when nobody waits yet, so a wake between a check and the wait is
// never lost. The wait itself is net::async_wait (zorvan/net/async.hpp).

#include <memory>

namespace zorvan::net {

namespace detail {
struct NotifierState;
}

class Notifier {
  public:
    Notifier();

    // Wakes the current waiter, or the next wait when nobody waits.
    void notify() const;

    const std::shared_ptr<detail::NotifierState>& state() const { return state_; }

  private:
    std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace zorvan::net
