/*
 * Tests the bounded channel, the Notifier and the Runtime that drives their coroutines. The test
 * thread plays one side with the non-blocking try_ calls, while spawned coroutines on the
 * runtime's threads play the waiting side and report through futures. A short wait_for that times
 * out shows that a coroutine is suspended; a long one bounds how long a wake-up may take. Moving a
 * sender or receiver into an inner scope is how the tests drop it early.
 */
#include "zorvan/net/asio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "zorvan/net/async.hpp"
#include "zorvan/net/channel.hpp"
#include "zorvan/net/runtime.hpp"

namespace zorvan::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Takes the callable rather than its awaitable, so co_spawn keeps the lambda and its captures
// alive until the coroutine ends. The future's get() returns the result or rethrows the
// coroutine's exception.
template <typename F>
auto spawn(Runtime& rt, F&& f) {
    return asio::co_spawn(rt.io_context(), std::forward<F>(f), asio::use_future);
}

TEST(ChannelTest, TrySendAndRecvKeepOrderAndRespectCapacity) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    // Both slots are taken, so 3 is refused and not queued; it goes in only after a receive has
    // freed a slot.
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), TrySendError::Full);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_TRUE(tx.try_send(3).has_value());
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_EQ(*rx.try_recv(), 3);
    auto empty = rx.try_recv();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), TryRecvError::Empty);
}

TEST(ChannelTest, ReceiverSeesDisconnectedOnlyAfterDrainingWhenSendersAreGone) {
    auto [tx, rx] = make_channel<std::string>(4);
    {
        // Destroying this copy must not disconnect the channel, since tx still counts as a sender.
        auto copy = tx;
        EXPECT_TRUE(copy.try_send("a").has_value());
    }
    EXPECT_TRUE(tx.try_send("b").has_value());
    { auto gone = std::move(tx); }
    // The last sender is gone by now, yet queued items come out first; Disconnected appears only
    // once the queue is empty.
    EXPECT_EQ(*rx.try_recv(), "a");
    EXPECT_EQ(*rx.try_recv(), "b");
    auto r = rx.try_recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TryRecvError::Disconnected);
}

TEST(ChannelTest, ClosedOrDroppedReceiverRefusesSends) {
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_TRUE(tx.try_send(1).has_value());
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.try_send(2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TrySendError::Closed);
    // What was queued before the close is still there.
    EXPECT_EQ(*rx.try_recv(), 1);

    auto [tx2, rx2] = make_channel<int>(4);
    { auto dropped = std::move(rx2); }
    // Destroying the receiver has the same effect on senders as an explicit close().
    EXPECT_EQ(tx2.try_send(1).error(), TrySendError::Closed);
}

TEST(ChannelTest, AsyncSendWaitsForRoomWithoutBlockingTheReceiver) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    auto sent = spawn(
        rt, [&tx = tx]() -> asio::awaitable<SendStatus> { co_return co_await async_send(tx, 2); });
    // The only slot holds 1, so the send of 2 must still be suspended after this wait.
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    // The receiver works while a sender waits: no lock is held across the wait.
    EXPECT_EQ(*rx.try_recv(), 1);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent.get(), SendStatus::Sent);
    EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(ChannelTest, AsyncSendWaitingForRoomFailsWhenTheReceiverCloses) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    auto sent = spawn(
        rt, [&tx = tx]() -> asio::awaitable<SendStatus> { co_return co_await async_send(tx, 2); });
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    // The slot is still occupied here, so it is the close, not free room, that has to wake the
    // sender.
    rx.close();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent.get(), SendStatus::Closed);
}

TEST(ChannelTest, AsyncRecvWakesOnSendAndOnLastSenderGone) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(1);
    auto got = spawn(rt, [&rx = rx]() -> asio::awaitable<std::optional<int>> {
        co_return co_await async_recv(rx);
    });
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(tx.try_send(7).has_value());
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), std::optional<int>(7));

    auto none = spawn(rt, [&rx = rx]() -> asio::awaitable<std::optional<int>> {
        co_return co_await async_recv(rx);
    });
    // The channel is empty but tx is alive, so the receiver has to wait; nullopt may come only
    // when the last sender goes.
    EXPECT_EQ(none.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(tx); }
    ASSERT_EQ(none.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(none.get(), std::nullopt);
}

// Eight coroutines push 1600 distinct numbers through three slots, so senders keep running into a
// full channel. Value p * 200 + i names its origin: 605 is item 5 of producer 3, and 605 / 200
// gives back 3.
TEST(ChannelTest, ManyProducersDeliverEverythingExactlyOnce) {
    Runtime rt(4);
    constexpr int kProducers = 8;
    constexpr int kEach = 200;
    auto [tx, rx] = make_channel<int>(3);
    std::vector<std::future<void>> done;
    for (int p = 0; p < kProducers; ++p) {
        // Each producer owns a copy of the sender. Once they have all finished and the test's own
        // tx is dropped, the channel disconnects, which is what ends the receive loop below.
        done.push_back(spawn(rt, [tx = tx, p]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
                if (co_await async_send(tx, p * kEach + i) != SendStatus::Sent) co_return;
            }
        }));
    }
    { auto gone = std::move(tx); }
    std::vector<int> seen(kProducers * kEach, 0);
    // Starts at -1 so that value 0, the first item of producer 0, already counts as greater.
    std::vector<int> last(kProducers, -1);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        auto r = rx.try_recv();
        if (r) {
            int v = *r;
            ++seen[static_cast<size_t>(v)];
            int p = v / kEach;
            // One producer's items arrive in its own order.
            EXPECT_GT(v, last[static_cast<size_t>(p)]);
            last[static_cast<size_t>(p)] = v;
            continue;
        }
        if (r.error() == TryRecvError::Disconnected) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    for (auto& f : done) f.get();
    // 0 would mean a lost item, 2 a duplicated one.
    for (int n : seen) ASSERT_EQ(n, 1);
}

TEST(NotifierTest, NotifyBeforeWaitIsRemembered) {
    Runtime rt(1);
    Notifier n;
    n.notify();
    // The lambda holds a copy of the notifier, so this passes only if copies share their state.
    auto waited = spawn(rt, [n]() -> asio::awaitable<void> { co_await async_wait(n); });
    EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

TEST(NotifierTest, NotifyFromAnotherThreadWakesTheWaiter) {
    Runtime rt(2);
    // The notification may land before, during or after the start of the wait. Repeating the race
    // gives the different orders a chance to occur, and each must wake the waiter.
    for (int round = 0; round < 200; ++round) {
        Notifier n;
        auto waited = spawn(rt, [n]() -> asio::awaitable<void> { co_await async_wait(n); });
        std::thread t([n] { n.notify(); });
        t.join();
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << round;
    }
}

TEST(RuntimeTest, KnowsItsOwnThreadsAndAbandonsSuspendedTasks) {
    auto rt = std::make_unique<Runtime>(2);
    EXPECT_FALSE(rt->running_in_this_thread());
    auto on_worker =
        spawn(*rt, [&]() -> asio::awaitable<bool> { co_return rt->running_in_this_thread(); });
    EXPECT_TRUE(on_worker.get());
    // A task that never resumes goes with the runtime (nothing hangs, nothing leaks).
    Notifier never;
    // The suspended coroutine also owns a sender, so destroying the runtime has to release
    // captured objects along with the coroutine.
    auto [tx, rx] = make_channel<int>(1);
    asio::co_spawn(
        rt->io_context(),
        [never, tx = tx]() -> asio::awaitable<void> { co_await async_wait(never); },
        [](std::exception_ptr) {});
    rt.reset();
    // The waiter was destroyed with the runtime, so this notification must find nothing left to
    // resume.
    never.notify();
}

}  // namespace
}  // namespace zorvan::net
