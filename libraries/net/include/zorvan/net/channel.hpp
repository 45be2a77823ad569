#pragma once
// A bounded first-in-first-out channel with any number of senders and one receiver.
// try_send and try_recv never wait; the waiting forms (net::async_send and
// net::async_recv in zorvan/net/async.hpp) register a Notifier and suspend without
// holding any lock. The channel is closed when the receiver is closed or dropped;
// it is disconnected for the receiver when every sender is gone and it is empty.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zorvan/common/result.hpp"
#include "zorvan/net/notifier.hpp"

namespace zorvan::net {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Disconnected };
enum class SendStatus { Sent, Closed };

// What a non-consuming attempt found; the waiting forms build on these.
enum class PushStatus { Sent, Full, Closed };
enum class PopStatus { Received, Empty, Disconnected };

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool closed = false;
    std::vector<Notifier> send_waiters;
    std::optional<Notifier> recv_waiter;

    // Both wake helpers are called without the mutex held.
    static void wake_all(std::vector<Notifier> waiters) {
        for (const auto& w : waiters) w.notify();
    }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    Result<void, TrySendError> try_send(T value) {
        switch (push_or_wait(value, nullptr)) {
            case PushStatus::Sent:
                return {};
            case PushStatus::Full:
                return unexpected(TrySendError::Full);
            case PushStatus::Closed:
                break;
        }
        return unexpected(TrySendError::Closed);
    }

    // Moves value in when there is room; otherwise leaves it and, when full and a
    // waiter is given, registers the waiter to be notified once room may exist.
    PushStatus push_or_wait(T& value, const Notifier* waiter) {
        std::optional<Notifier> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return PushStatus::Closed;
            if (state_->items.size() >= state_->capacity) {
                if (waiter) state_->send_waiters.push_back(*waiter);
                return PushStatus::Full;
            }
            state_->items.push_back(std::move(value));
            wake = std::exchange(state_->recv_waiter, std::nullopt);
        }
        if (wake) wake->notify();
        return PushStatus::Sent;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        std::optional<Notifier> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) wake = std::exchange(state_->recv_waiter, std::nullopt);
        }
        if (wake) wake->notify();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
            waiter_ = std::move(other.waiter_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    Result<T, TryRecvError> try_recv() {
        std::optional<T> out;
        switch (pop_or_wait(out, nullptr)) {
            case PopStatus::Received:
                return std::move(*out);
            case PopStatus::Empty:
                return unexpected(TryRecvError::Empty);
            case PopStatus::Disconnected:
                break;
        }
        return unexpected(TryRecvError::Disconnected);
    }

    // Takes the oldest item into out; when empty and a waiter is given, registers it
    // to be notified on the next send or when the last sender goes.
    PopStatus pop_or_wait(std::optional<T>& out, const Notifier* waiter) {
        std::vector<Notifier> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) {
                if (state_->senders == 0) return PopStatus::Disconnected;
                if (waiter) state_->recv_waiter = *waiter;
                return PopStatus::Empty;
            }
            out.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            wake.swap(state_->send_waiters);
        }
        detail::ChannelState<T>::wake_all(std::move(wake));
        return PopStatus::Received;
    }

    // Refuses further sends and wakes every waiting sender; what is queued stays
    // receivable.
    void close() {
        if (!state_) return;
        std::vector<Notifier> wake;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            wake.swap(state_->send_waiters);
        }
        detail::ChannelState<T>::wake_all(std::move(wake));
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // The one receiving task's waiter, kept from wait to wait so that a wait makes
    // none; a wake left over from an earlier wait only makes the next look again.
    const Notifier& waiter() {
        if (!waiter_) waiter_.emplace();
        return *waiter_;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
    std::optional<Notifier> waiter_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zorvan::net
