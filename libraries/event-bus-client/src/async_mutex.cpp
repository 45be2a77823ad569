/*
 * Hands a mutex from task to task in arrival order. lock() takes a free mutex at once; otherwise
 * it queues a Waiter and suspends until release() grants it. During a handover locked_ stays true,
 * so neither a new lock() nor try_lock() can overtake the queue. The std::mutex guards only this
 * bookkeeping and is never held across a suspension.
 */
#include "async_mutex.hpp"

#include <algorithm>

#include "zorvan/net/async.hpp"
#include "zorvan/net/notifier.hpp"

namespace zorvan::event_bus_client {

// granted is touched only under the AsyncMutex's mutex_; the notifier merely wakes the task.
struct AsyncMutex::Waiter {
    net::Notifier notifier;
    bool granted = false;
};

AsyncLock& AsyncLock::operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncLock::unlock() {
    // Clearing the pointer first makes a second unlock(), or the destructor after one, do nothing.
    if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

namespace {

// Leaves the queue when the waiting task goes away; a grant that arrived meanwhile
// is passed on, so an abandoned waiter never keeps the mutex.
struct WaitRegistration {
    AsyncMutex& mutex;
    std::shared_ptr<AsyncMutex::Waiter> waiter;
    bool taken = false;
    void (*on_abandon)(AsyncMutex&, const std::shared_ptr<AsyncMutex::Waiter>&);
    ~WaitRegistration() {
        if (!taken) on_abandon(mutex, waiter);
    }
};

}  // namespace

boost::asio::awaitable<AsyncLock> AsyncMutex::lock() {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard guard(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return AsyncLock(this);
        }
        waiter = std::make_shared<Waiter>();
        waiters_.push_back(waiter);
    }
    WaitRegistration registration{*this, waiter, false,
                                  [](AsyncMutex& m, const std::shared_ptr<Waiter>& w) {
                                      bool pass_on = false;
                                      {
                                          std::lock_guard guard(m.mutex_);
                                          // release() has already taken a granted waiter off the
                                          // queue, so there is nothing to erase.
                                          if (w->granted) {
                                              pass_on = true;
                                          } else {
                                              std::erase(m.waiters_, w);
                                          }
                                      }
                                      // Called outside the guard, because release() locks the same
                                      // non-recursive mutex.
                                      if (pass_on) m.release();
                                  }};
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (waiter->granted) break;
        }
        co_await net::async_wait(waiter->notifier);
    }
    // From here the AsyncLock owns the mutex; the registration must not release it too.
    registration.taken = true;
    co_return AsyncLock(this);
}

AsyncLock AsyncMutex::try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return AsyncLock();
    locked_ = true;
    return AsyncLock(this);
}

void AsyncMutex::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard guard(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Ownership passes straight to the oldest waiter.
        next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
    }
    next->notifier.notify();
}

}  // namespace zorvan::event_bus_client
