#pragma once
// A first-in-first-out mutex for tasks that hold it across suspension points. Asio
// 1.74 has none; waiting tasks park on a Notifier and never block a thread.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

namespace zorvan::event_bus_client {

class AsyncMutex;

// Ownership of the mutex; unlocks when dropped.
class AsyncLock {
  public:
    AsyncLock() = default;
    AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncLock& operator=(AsyncLock&& other) noexcept;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;
    ~AsyncLock() { unlock(); }

    explicit operator bool() const { return mutex_ != nullptr; }
    void unlock();

  private:
    friend class AsyncMutex;
    explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
  public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<AsyncLock> lock();
    // Never waits; an empty lock when the mutex is held.
    AsyncLock try_lock();

    struct Waiter;

  private:
    friend class AsyncLock;
    void release();

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zorvan::event_bus_client
