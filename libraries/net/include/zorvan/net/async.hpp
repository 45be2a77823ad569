#pragma once
// The waiting forms of the channel and the notifier, as Asio coroutines. Only the
// translation units that run tasks include this; everything else uses channel.hpp.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "zorvan/net/channel.hpp"
#include "zorvan/net/notifier.hpp"

namespace zorvan::net {

// Suspends until notify() is called (or returns at once when it already was).
boost::asio::awaitable<void> async_wait(const Notifier& notifier);

// Puts value into the channel, waiting for room; no lock is held while it waits.
template <typename T>
boost::asio::awaitable<SendStatus> async_send(Sender<T>& tx, T value) {
    Notifier waiter;
    for (;;) {
        switch (tx.push_or_wait(value, &waiter)) {
            case PushStatus::Sent:
                co_return SendStatus::Sent;
            case PushStatus::Closed:
                co_return SendStatus::Closed;
            case PushStatus::Full:
                break;
        }
        co_await async_wait(waiter);
    }
}

// The next item, or nothing once every sender is gone and the channel is empty.
template <typename T>
boost::asio::awaitable<std::optional<T>> async_recv(Receiver<T>& rx) {
    // The receiver's own waiter: a receive makes none.
    const Notifier& waiter = rx.waiter();
    for (;;) {
        std::optional<T> out;
        switch (rx.pop_or_wait(out, &waiter)) {
            case PopStatus::Received:
                co_return out;
            case PopStatus::Disconnected:
                co_return std::nullopt;
            case PopStatus::Empty:
                break;
        }
        co_await async_wait(waiter);
    }
}

}  // namespace zorvan::net
