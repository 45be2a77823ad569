/*
 * Runs a ConnectionPool against a fake bus and a manual clock, so that idleness, back-off and
 * polling advance when a test moves the clock. The fixture builds the pool, keeps the receiving
 * end of its state channel and starts it unless told otherwise. A test borrows a connection
 * through a handle whose destruction gives it back, then compares the pool's counts, the log and
 * the number of connections the bus has seen. The health task and the reconnection loop run beside
 * the test, so a condition they bring about has to be waited for before it is asserted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "pool.hpp"
#include "test_support.hpp"
#include "zorvan/testing/fake_event_bus.hpp"

// A namespace of its own: the test files compiled together each have helpers of these names.
namespace zorvan::event_bus_client::pool_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvan::testing::FakeBusStep;
using zorvan::testing::FakeEventBus;

const std::string kTarget = "event_bus_client::pool";
constexpr auto kFar = std::chrono::hours(24 * 365);  // a period no test reaches

// Members are destroyed in reverse order of declaration. The pool comes last, so the fixture lets
// go of it while the clock, the runtime and the bus still exist.
class PoolTest : public ::testing::Test {
  public:
    // Defaults that keep background work out of the way: no reconnection loop, and a health
    // interval and idle timeout too long to matter. Tests change just the settings they are about.
    PoolSettings settings() {
        PoolSettings s;
        s.url = bus.endpoint();
        s.min_backoff = 1s;
        s.max_backoff = 60s;
        s.auto_reconnect = false;
        s.unlimited_retries = true;
        s.max_connections = 5;
        s.connection_timeout = 5s;
        s.health_check_interval = kFar;
        s.idle_timeout = kFar;
        return s;
    }

    // Can be called again within a test: the new pool and the new state receiver replace the
    // former ones, while the bus, the clock and the captured log carry on. With start set to false
    // the pool has no event sender and cannot lend.
    std::shared_ptr<ConnectionPool> make_pool(PoolSettings s, bool start = true) {
        // The largest possible capacity, so state changes can pile up unread while a test looks at
        // something else.
        auto [tx, rx] =
            net::make_channel<ConnectionStateChange>(std::numeric_limits<std::size_t>::max());
        states.emplace(std::move(rx));
        pool = ConnectionPool::create(std::move(s), std::move(tx), clock,
                                      runtime.io_context().get_executor());
        if (start) pool->start(events_tx);
        return pool;
    }

    // Handing over the clock lets it move while the call waits, so a caller polling a full pool
    // reaches its timeout. Tests that must hold the time still call get_connection without it.
    Result<PooledConnection, EventBusError> try_get() {
        return test::run(runtime, pool->get_connection(), clock.get());
    }

    // Throws because the fatal assertions of the test framework cannot be used in a function that
    // returns a value.
    PooledConnection get() {
        auto pooled = try_get();
        if (!pooled) throw std::runtime_error(pooled.error().user_message());
        return std::move(pooled).value();
    }

    // The counts compare in the order total, active, idle, maximum. Total covers lent and idle
    // connections, so {2, 1, 1, 5} would be one lent, one idle and room for three more.
    PoolStats stats() { return test::run(runtime, pool->stats()); }

    // Takes what has arrived so far and does not wait, so it suits checks made after the
    // background tasks have settled.
    std::vector<ConnectionStateChange> drain_states() {
        std::vector<ConnectionStateChange> out;
        while (auto s = states->try_recv()) out.push_back(*s);
        return out;
    }

    // Waits until the state channel has carried `count` changes in all.
    bool wait_states(std::vector<ConnectionStateChange>& seen, std::size_t count) {
        // The caller keeps `seen` between calls, so the count is cumulative: waiting for 1 and
        // later for 4 waits for three further changes. The clock is moved meanwhile, which lets
        // sleeping tasks go on.
        return test::drive_until(*clock, [&] {
            while (auto s = states->try_recv()) seen.push_back(*s);
            return seen.size() >= count;
        });
    }

    test::LogCapture logs;
    FakeEventBus bus;
    net::Runtime runtime{2};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The pair is kept whole so that the receiver lives as long as the fixture and the event
    // channel stays open.
    std::pair<EventSender, net::Receiver<EventNotification>> events =
        net::make_channel<EventNotification>(std::numeric_limits<std::size_t>::max());
    EventSender& events_tx = events.first;
    std::optional<net::Receiver<ConnectionStateChange>> states;
    std::shared_ptr<ConnectionPool> pool;
};

// The missing sender is noticed before any network work: the bus sees no attempt, and the failure
// is not logged as a failed connection.
TEST_F(PoolTest, BeforeTheStartNothingCanBeLent) {
    make_pool(settings(), false);
    auto pooled = try_get();
    ASSERT_FALSE(pooled.has_value());
    EXPECT_EQ(pooled.error(),
              EventBusError::connection_failed("Pool not started - no event sender available"));
    EXPECT_EQ(logs.count(kTarget, "Failed to create new connection"), 0U);
    EXPECT_EQ(bus.attempts(), 0U);
}

TEST_F(PoolTest, ASecondStartIsIgnored) {
    make_pool(settings());
    pool->start(events_tx);
    EXPECT_EQ(logs.count(kTarget, "🏊 Starting connection pool (max: 5, reconnection: disabled)"),
              1U);
    EXPECT_EQ(logs.count(kTarget, "Connection pool already started, ignoring duplicate start"), 1U);
    // The one health task has run its first pass over the empty queue, and nothing else.
    EXPECT_TRUE(logs.wait_for(kTarget, "🏥 Running connection health check"));
    // Counting comes after the wait, since the task may not have run yet when start() returns. The
    // long interval keeps a second pass from adding to the count.
    EXPECT_EQ(logs.count(kTarget, "🏥 Running connection health check"), 1U);
    EXPECT_EQ(logs.count(kTarget, "Removed "), 0U);
}

// Follows one connection through creation, return and reuse. The second loan gets the same id and
// the bus still counts one connection, so nothing was reopened.
TEST_F(PoolTest, LendsCreatesAndTakesBack) {
    make_pool(settings());
    std::string first;
    {
        auto pooled = get();
        first = pooled.id();
        EXPECT_TRUE(logs.contains(kTarget, "Created new connection (total: 1, active: 1)"));
        EXPECT_EQ(stats(), (PoolStats{1, 1, 0, 5}));
    }
    // Giving back moves the place from active to idle, and the total stays at 1.
    EXPECT_EQ(stats(), (PoolStats{1, 0, 1, 5}));
    EXPECT_TRUE(logs.contains(
        kTarget, "✅ Synchronously returned connection " + first + " to idle pool in Drop"));
    auto again = get();
    EXPECT_EQ(again.id(), first);
    EXPECT_TRUE(logs.contains(kTarget, "Retrieved healthy connection from pool (active: 1)"));
    EXPECT_EQ(bus.connections(), 1U);
    // A request sent on the second loan shows that the connection still works after its return.
    auto answer = test::run(runtime, again.send_request("events/health_check", json::object(), 5s));
    EXPECT_TRUE(answer.has_value());
}

// The queue starts as b, a. Lending b and giving it back makes it a, b, so the next loan is a. A
// pool that preferred the latest return would hand out b again.
TEST_F(PoolTest, IdleConnectionsGoOutFirstInFirstOut) {
    make_pool(settings());
    std::string a, b;
    {
        auto pa = get();
        auto pb = get();
        a = pa.id();
        b = pb.id();
    }                          // pb goes back first, then pa
    EXPECT_EQ(get().id(), b);  // ...and goes back to the end: queue a, b
    EXPECT_EQ(get().id(), a);
    EXPECT_EQ(bus.connections(), 2U);
}

TEST_F(PoolTest, NeverLendsABrokenConnection) {
    struct Case {
        // The name also selects the extra step for the stale case further down, so the two strings
        // must stay equal.
        std::string name;
        // Takes the fixture as well as the connection, because breaking a connection may need the
        // bus script or the clock.
        std::function<void(PoolTest&, Connection&)> brk;
    };
    const std::vector<Case> cases = {
        {"disconnected",
         [](PoolTest& t, Connection& c) { test::run(t.runtime, c.disconnect(), t.clock.get()); }},
        {"closed by the bus",
         [](PoolTest& t, Connection& c) {
             // The scripted step answers the next health check, so that check is just the trigger
             // and its result is dropped. The socket task notices the close a little later, hence
             // the wait that follows.
             t.bus.script("events/health_check", FakeBusStep::close());
             (void)test::run(t.runtime, c.health_check(300ms));
             ASSERT_TRUE(test::eventually([&] { return !c.is_healthy(); }));
         }},
        {"socket dropped by the bus",
         [](PoolTest& t, Connection& c) {
             t.bus.script("events/health_check", FakeBusStep::drop());
             (void)test::run(t.runtime, c.health_check(300ms));
             ASSERT_TRUE(test::eventually([&] { return !c.is_healthy(); }));
         }},
        {"request timed out",
         [](PoolTest& t, Connection& c) {
             // The socket stays open here; the unanswered request alone is enough for the pool to
             // refuse the connection afterwards.
             t.bus.script("events/health_check", FakeBusStep::silence());
             EXPECT_FALSE(test::run(t.runtime, c.health_check(200ms)).has_value());
         }},
        {"stale", [](PoolTest& t, Connection&) { t.clock->advance(kFar + 1s); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto s = settings();
        s.idle_timeout = kFar;
        make_pool(s);
        std::optional<PooledConnection> pa = get();
        std::optional<PooledConnection> pb = get();
        const std::string broken = pa->id();
        const std::string fine = pb->id();
        tc.brk(*this, *pa->connection());
        if (tc.name == "stale") {
            // Only the broken one may look stale: the other has just been active.
            EXPECT_TRUE(
                test::run(runtime, pb->send_request("events/health_check", json::object(), 5s))
                    .has_value());
        }
        // The order of the two resets matters: the broken connection has to be at the front, so
        // that the pool meets it first and must pass over it.
        pa.reset();
        pb.reset();  // queue: broken, fine
        auto lent = get();
        EXPECT_EQ(lent.id(), fine);
        EXPECT_TRUE(lent.connection()->is_healthy());
        // The discarded connection has left the total as well, which frees its place.
        EXPECT_EQ(stats(), (PoolStats{1, 1, 0, 5}));
        EXPECT_TRUE(logs.contains(kTarget,
                                  "Discarding unhealthy connection " + broken + " from idle pool"));
        EXPECT_TRUE(
            logs.contains(kTarget, "Discarded stale/unhealthy connection from pool (total: 1)"));
    }
}

TEST_F(PoolTest, WhenEveryIdleConnectionIsBrokenANewOneIsMade) {
    make_pool(settings());
    // Shared pointers to the connections themselves, so their health can be watched after the
    // handles have given them back.
    std::shared_ptr<Connection> a, b;
    {
        auto pa = get();
        auto pb = get();
        a = pa.connection();
        b = pb.connection();
    }
    bus.drop_connections();
    // Broken as soon as their socket tasks have seen the drop.
    ASSERT_TRUE(test::eventually([&] { return !a->is_healthy() && !b->is_healthy(); }));
    auto lent = get();
    EXPECT_TRUE(lent.connection()->is_healthy());
    // The bus counts connections made, not those still open: two dropped ones and the new one make
    // 3.
    EXPECT_EQ(bus.connections(), 3U);
    EXPECT_EQ(stats(), (PoolStats{1, 1, 0, 5}));
}

// The limit is inclusive: 600s of idleness passes and one nanosecond more does not. Being lent and
// returned at 600s does not restart the period, since nothing was sent on the connection in
// between; otherwise the last loan would get the same id.
TEST_F(PoolTest, IdlenessUpToTheTimeoutIsFine) {
    auto s = settings();
    s.idle_timeout = 600s;
    make_pool(s);
    std::string first;
    {
        auto pooled = get();
        first = pooled.id();
    }
    clock->advance(600s);
    {
        auto pooled = get();
        EXPECT_EQ(pooled.id(), first);
    }
    clock->advance(1ns);
    auto pooled = get();
    EXPECT_NE(pooled.id(), first);
    // The stale connection gave up its place before the new one took it, so the total is 1 and not
    // 2.
    EXPECT_EQ(stats().total, 1U);
}

TEST_F(PoolTest, AtCapacityACallerWaitsAndFailsWithExactCounts) {
    auto s = settings();
    s.max_connections = 2;
    make_pool(s);
    std::optional<PooledConnection> pa = get();
    auto pb = get();
    // Both places are lent and stay so, which leaves the third caller no way out but the timeout.
    auto third = try_get();
    ASSERT_FALSE(third.has_value());
    // Warned on the passes 3, 4 and 5; on the fifth the lent-out count is reset, so
    // nothing is warned after it and the failure reports it reset.
    EXPECT_EQ(
        third.error(),
        EventBusError::connection_failed(
            "Timeout waiting for available connection. Pool state: active=0, idle=0, total=2"));
    EXPECT_TRUE(
        logs.contains(kTarget, "⏳ Pool exhausted, waiting for connection to become available"));
    EXPECT_EQ(
        logs.count(kTarget, "⚠️ Possible stuck connection pool: active=2, idle=0, total=2"),
        3U);
    EXPECT_EQ(logs.count(kTarget, "🚨 Pool appears stuck - attempting recovery"), 1U);
    EXPECT_EQ(logs.count(kTarget, "🔧 Forcibly resetting active count from 2 to 0"), 1U);
    EXPECT_EQ(bus.connections(), 2U);
    // The recovery resets the active count and leaves the total at 2, so it makes no room for a
    // third connection.
    EXPECT_EQ(stats(), (PoolStats{2, 0, 0, 2}));
    // Giving back after the reset keeps the count at zero.
    pa.reset();
    EXPECT_EQ(logs.count(kTarget, "📉 Immediately decremented active count from 0 to 0"), 1U);
    // One connection is idle and pb is still out, though the reset count no longer shows it as
    // active.
    EXPECT_EQ(stats(), (PoolStats{2, 0, 1, 2}));
}

TEST_F(PoolTest, AConnectionGivenBackDuringAWaitIsLentNext) {
    auto s = settings();
    s.max_connections = 1;
    make_pool(s);
    std::optional<PooledConnection> held = get();
    std::string id = held->id();
    // Spawned, not run to completion, because this thread has to give the connection back while
    // the call is waiting.
    auto waiting = test::spawn(runtime, pool->get_connection());
    // Health task plus the waiting caller's poll.
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 2; }));
    held.reset();
    // The waiting caller looks again when its sleep ends, so the clock has to move before it can
    // notice the return.
    ASSERT_TRUE(test::drive_until(*clock, [&] { return test::ready(waiting); }));
    auto lent = waiting.get();
    ASSERT_TRUE(lent.has_value());
    EXPECT_EQ(lent->id(), id);
}

// Four callers compete for two places. Two are served at once; the others poll until those
// connections come back and must then get the same two.
TEST_F(PoolTest, CallersAtTheSameTimeNeverCreateMoreThanTheLimit) {
    auto s = settings();
    s.max_connections = 2;
    make_pool(s);
    std::vector<std::future<Result<PooledConnection, EventBusError>>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(test::spawn(runtime, pool->get_connection()));
    // The clock stands still here, so the two callers without a place stay asleep and exactly two
    // calls finish.
    ASSERT_TRUE(test::eventually([&] {
        int done = 0;
        for (auto& c : calls) done += test::ready(c) ? 1 : 0;
        return done == 2;
    }));
    EXPECT_EQ(pool->total_count(), 2U);
    EXPECT_EQ(bus.connections(), 2U);
    std::vector<std::string> first_ids;
    for (auto& c : calls) {
        if (!test::ready(c)) continue;
        // The handle ends with the loop iteration and gives its connection back, which is what the
        // remaining callers are waiting for.
        auto lent = c.get();
        ASSERT_TRUE(lent.has_value());
        first_ids.push_back(lent->id());
    }  // both given back
    std::vector<std::string> later_ids;
    ASSERT_TRUE(test::drive_until(*clock, [&] {
        for (auto& c : calls) {
            // get() leaves a future without a state, and asking such a future whether it is ready
            // is undefined, so valid() has to be checked first.
            if (c.valid() && test::ready(c)) {
                auto lent = c.get();
                EXPECT_TRUE(lent.has_value());
                if (lent) later_ids.push_back(lent->id());
            }
        }
        return later_ids.size() == 2;
    }));
    EXPECT_EQ(bus.connections(), 2U);
    // The calls finish in no fixed order, so both lists are sorted and compared as sets.
    std::sort(first_ids.begin(), first_ids.end());
    std::sort(later_ids.begin(), later_ids.end());
    EXPECT_EQ(first_ids, later_ids);
    // A give-back that finds the idle list held returns the connection from a task of
    // its own, so the counts settle a moment later.
    EXPECT_TRUE(test::eventually([&] { return stats() == PoolStats{2, 0, 2, 2}; }));
    EXPECT_EQ(stats(), (PoolStats{2, 0, 2, 2}));
}

TEST_F(PoolTest, HealthPassRemovesTheConnectionThatDoesNotAnswer) {
    auto s = settings();
    s.health_check_timeout = 300ms;
    make_pool(s);
    std::vector<std::string> ids;
    {
        auto pa = get();
        auto pb = get();
        auto pc = get();
        ids = {pa.id(), pb.id(), pc.id()};
        // Moving the handles into new variables turns the order of destruction round: a is
        // declared last and so goes back first. The emptied originals give nothing back.
        auto c = std::move(pc);
        auto b = std::move(pb);
        auto a = std::move(pa);
    }  // queue a, b, c
    // The pass asks the connections in queue order and the bus uses up its steps in the order
    // scripted, so the silence falls to b, the middle one.
    bus.script("events/health_check", FakeBusStep::reply());
    bus.script("events/health_check", FakeBusStep::silence());
    bus.script("events/health_check", FakeBusStep::reply());
    test::run(runtime, pool->health_pass(), clock.get());
    EXPECT_TRUE(logs.contains(
        kTarget, "Removing unhealthy connection " + ids[1] +
                     ": ⏰ Request timeout after 300ms. Client will retry automatically."));
    EXPECT_TRUE(logs.contains(kTarget, "Removed 1 unhealthy connections"));
    EXPECT_EQ(stats(), (PoolStats{2, 0, 2, 5}));
    // Taking from the front shows that the survivors kept their order: a, then c.
    auto first = test::run(runtime, pool->take_idle());
    auto second = test::run(runtime, pool->take_idle());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, ids[0]);
    EXPECT_EQ(second->id, ids[2]);
}

TEST_F(PoolTest, HealthPassRemovesStaleConnectionsWithoutAsking) {
    auto s = settings();
    s.idle_timeout = 600s;
    make_pool(s);
    std::string id;
    {
        auto pooled = get();
        id = pooled.id();
    }
    clock->advance(601s);
    test::run(runtime, pool->health_pass(), clock.get());
    EXPECT_TRUE(logs.contains(kTarget, "Removing stale connection: " + id));
    // Idleness is judged before any request, so 601s against a limit of 600s removes the
    // connection without the bus being asked.
    EXPECT_EQ(bus.requests("events/health_check").size(), 0U);
    EXPECT_EQ(stats(), (PoolStats{0, 0, 0, 5}));
}

// The queue is held for as long as a health pass waits for an answer, and a destructor cannot wait
// for it. The give-back therefore hands its work to a task that puts the connection back once the
// pass is over.
TEST_F(PoolTest, AGiveBackDuringAHealthPassReturnsAfterIt) {
    auto s = settings();
    s.health_check_timeout = 400ms;
    make_pool(s);
    std::optional<PooledConnection> lent;
    std::string checked, returned;
    {
        auto pa = get();
        lent.emplace(get());
        checked = pa.id();
        returned = lent->id();
    }  // queue: a
    bus.script("events/health_check", FakeBusStep::silence());
    auto pass = test::spawn(runtime, pool->health_pass());
    // The request reaching the bus proves that the pass is under way and holds the queue; giving
    // back earlier might still take the direct path.
    ASSERT_TRUE(bus.wait_for_requests("events/health_check", 1));
    lent.reset();  // the pass holds the queue
    EXPECT_TRUE(logs.contains(
        kTarget,
        "⚠️ Idle pool locked in Drop, spawning async return task for connection " + returned));
    ASSERT_TRUE(test::drive_until(*clock, [&] {
        return test::ready(pass) &&
               logs.contains(kTarget, "✅ Async returned connection " + returned + " to idle pool");
    }));
    EXPECT_TRUE(logs.contains(kTarget, "🔄 Async cleanup task START for connection " + returned));
    // One connection is left: the silent one was removed by the pass and the returned one is idle.
    EXPECT_EQ(stats(), (PoolStats{1, 0, 1, 5}));
    auto next = test::run(runtime, pool->take_idle());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->id, returned);
    (void)checked;
}

// The loop treats an empty pool as something to fill, so it connects right after the start,
// without a caller asking.
TEST_F(PoolTest, ReconnectionLoopFillsTheEmptyPoolAndReportsALoss) {
    auto s = settings();
    s.auto_reconnect = true;
    make_pool(s);
    std::vector<ConnectionStateChange> seen;
    ASSERT_TRUE(wait_states(seen, 1));
    EXPECT_EQ(seen[0], ConnectionStateChange::reconnecting(1, 1s));
    // The place is counted before the connection is made and put in the idle queue.
    ASSERT_TRUE(test::eventually([&] { return stats() == PoolStats{1, 0, 1, 5}; }));
    EXPECT_TRUE(logs.wait_for(kTarget, "✅ Reconnection successful (attempt 1)"));
    std::shared_ptr<Connection> connection;
    {
        auto pooled = get();  // the loop's connection
        EXPECT_EQ(bus.connections(), 1U);
        connection = pooled.connection();
    }

    // Loss: the bus drops the socket, a health pass discards the connection.
    bus.drop_connections();
    // The health pass has to come after the connection knows it is broken, so that it is discarded
    // for that reason.
    ASSERT_TRUE(test::eventually([&] { return !connection->is_healthy(); }));
    test::run(runtime, pool->health_pass(), clock.get());
    ASSERT_TRUE(wait_states(seen, 4));
    // The first fill was not announced as connected; that change follows a loss that was reported
    // before.
    EXPECT_EQ(seen[1], ConnectionStateChange::disconnected());
    EXPECT_EQ(seen[2], ConnectionStateChange::reconnecting(1, 1s));
    EXPECT_EQ(seen[3], ConnectionStateChange::connected());
    EXPECT_TRUE(logs.contains(kTarget, "📡 Connection lost, notifying subscribers"));
    EXPECT_EQ(pool->total_count(), 1U);
    EXPECT_EQ(bus.connections(), 2U);
}

TEST_F(PoolTest, LosingAConnectionOpenedOnDemandIsReportedToo) {
    // The loop's first attempt fails; the connection then comes from a caller.
    bus.refuse_connections(FakeEventBus::Refusal::Decline);
    auto s = settings();
    s.auto_reconnect = true;
    make_pool(s);
    // The bus may accept again only after this failure, or the loop could open the connection
    // itself and no caller would be needed.
    ASSERT_TRUE(logs.wait_for(kTarget, "❌ Reconnection attempt 1 failed: "));
    bus.refuse_connections(FakeEventBus::Refusal::None);
    std::shared_ptr<Connection> connection;
    {
        // Without moving the clock: the loop stays in its back-off meanwhile.
        auto pooled = test::run(runtime, pool->get_connection());
        ASSERT_TRUE(pooled.has_value());
        connection = pooled->connection();
    }
    // The loop wakes from its back-off, finds the connection and goes back to polling.
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 2; }));
    clock->advance(1s);
    // The health task sleeps far ahead, so a nearest deadline 5s away is the loop's polling sleep.
    // It shows that the loop has left its back-off and taken note of the connection before the
    // loss is staged.
    ASSERT_TRUE(test::eventually([&] {
        auto next = clock->next_deadline();
        return clock->sleepers() == 2 && next && *next - clock->now() == 5s;
    }));

    bus.drop_connections();
    ASSERT_TRUE(test::eventually([&] { return !connection->is_healthy(); }));
    test::run(runtime, pool->health_pass(), clock.get());
    std::vector<ConnectionStateChange> seen;
    ASSERT_TRUE(wait_states(seen, 4));
    EXPECT_EQ(seen[0], ConnectionStateChange::reconnecting(1, 1s));
    // The caller's connection brought no connected change, as no loss had been reported until
    // then. Its own loss is reported all the same.
    EXPECT_EQ(seen[1], ConnectionStateChange::disconnected());
    EXPECT_EQ(seen[2], ConnectionStateChange::reconnecting(1, 1s));
    EXPECT_EQ(seen[3], ConnectionStateChange::connected());
}

TEST_F(PoolTest, AConnectionOpenedOnDemandAfterALossCompletesTheReconnection) {
    auto s = settings();
    s.auto_reconnect = true;
    make_pool(s);
    std::vector<ConnectionStateChange> seen;
    ASSERT_TRUE(wait_states(seen, 1));
    ASSERT_TRUE(logs.wait_for(kTarget, "✅ Reconnection successful (attempt 1)"));
    // The temporary handle gives the connection back at the end of this statement, while the
    // shared pointer still allows watching it.
    std::shared_ptr<Connection> connection = get().connection();

    // Lost, and the loop's reconnect fails: it backs off.
    bus.refuse_connections(FakeEventBus::Refusal::Decline);
    // Refusal is already in force, so the loop's attempt after this loss is bound to fail.
    bus.drop_connections();
    ASSERT_TRUE(test::eventually([&] { return connection->is_closed(); }));
    test::run(runtime, pool->health_pass(), clock.get());
    ASSERT_TRUE(wait_states(seen, 3));
    ASSERT_TRUE(logs.wait_for(kTarget, "❌ Reconnection attempt 1 failed: "));
    // The delay is 1s again: the earlier success started the back-off afresh.
    ASSERT_TRUE(test::eventually([&] {
        auto next = clock->next_deadline();
        return clock->sleepers() == 2 && next && *next - clock->now() == 1s;
    }));

    // A caller gets a connection meanwhile; when the loop wakes it finds it and says so.
    bus.refuse_connections(FakeEventBus::Refusal::None);
    ASSERT_TRUE(test::run(runtime, pool->get_connection()).has_value());
    clock->advance(1s);
    ASSERT_TRUE(wait_states(seen, 4));
    // The last connected change answers the loss reported before it. There is no second
    // reconnecting change, because the loop found the caller's connection on waking and made no
    // further attempt.
    EXPECT_EQ(seen, (std::vector<ConnectionStateChange>{ConnectionStateChange::reconnecting(1, 1s),
                                                        ConnectionStateChange::disconnected(),
                                                        ConnectionStateChange::reconnecting(1, 1s),
                                                        ConnectionStateChange::connected()}));
    EXPECT_EQ(bus.connections(), 2U);
    EXPECT_EQ(logs.count(kTarget, "❌ Reconnection attempt "), 1U);
}

TEST_F(PoolTest, LosingOneOfSeveralConnectionsIsReported) {
    auto s = settings();
    s.auto_reconnect = true;
    make_pool(s);
    std::vector<ConnectionStateChange> seen;
    ASSERT_TRUE(wait_states(seen, 1));
    // The loop's connection is idle, not only counted.
    ASSERT_TRUE(test::eventually([&] { return stats() == PoolStats{1, 0, 1, 5}; }));
    std::shared_ptr<Connection> lost;
    {
        auto pa = get();  // the loop's connection
        // The loop's connection is lent out and nothing else is idle, so this call opens a second
        // one.
        auto pb = get();  // one made on demand
        lost = pa.connection();
        // A scripted drop hits just the connection that sends the request; drop_connections()
        // would take the other one down too.
        bus.script("events/health_check", FakeBusStep::drop());
        (void)test::run(runtime, lost->health_check(300ms));
        ASSERT_TRUE(test::eventually([&] { return lost->is_closed(); }));
        EXPECT_FALSE(pb.connection()->is_closed());
    }
    test::run(runtime, pool->health_pass(), clock.get());
    EXPECT_EQ(pool->total_count(), 1U);
    // The total alone cannot reveal this loss, since it is 1 before pb was opened and 1 again now.
    // The separate counter of losses can.
    EXPECT_EQ(pool->losses(), 1U);
    // The pool is never empty, yet what lived on the lost connection must be restored.
    ASSERT_TRUE(wait_states(seen, 3));
    // Connected follows disconnected directly, with no reconnecting between them, because a
    // working connection is still in the pool.
    EXPECT_EQ(seen, (std::vector<ConnectionStateChange>{ConnectionStateChange::reconnecting(1, 1s),
                                                        ConnectionStateChange::disconnected(),
                                                        ConnectionStateChange::connected()}));
    EXPECT_TRUE(logs.contains(kTarget, "📡 Connection lost, notifying subscribers"));
    // Reported once: the next polls stay quiet and nothing reconnects.
    for (int poll = 0; poll < 3; ++poll) {
        // Waits until the loop is asleep again within its polling period, so each step of the
        // clock wakes it for one more poll.
        ASSERT_TRUE(test::eventually([&] {
            auto next = clock->next_deadline();
            return next && *next - clock->now() <= s.reconnect_poll;
        }));
        clock->advance_to_next();
    }
    test::run(runtime, pool->stats());  // lets the woken loop take its pass
    EXPECT_EQ(drain_states(), std::vector<ConnectionStateChange>{});
    EXPECT_EQ(logs.count(kTarget, "📡 Connection lost, notifying subscribers"), 1U);
    EXPECT_EQ(bus.connections(), 2U);
}

// Records the real sleeps between attempts and compares them with the delays announced on the
// state channel.
TEST_F(PoolTest, ReconnectionGivesUpAfterTenAttemptsWhenLimited) {
    bus.refuse_connections(FakeEventBus::Refusal::Decline);
    auto s = settings();
    s.auto_reconnect = true;
    s.unlimited_retries = false;
    make_pool(s);
    std::vector<Duration> waits;
    while (!logs.contains(kTarget, "🛑 Reconnection loop stopped")) {
        // Waits for the loop's own sleep (the health task sleeps far away) or its end.
        ASSERT_TRUE(test::eventually([&] {
            auto next = clock->next_deadline();
            return (next && *next - clock->now() < 1h) ||
                   logs.contains(kTarget, "🛑 Reconnection loop stopped");
        }));
        // Read again because the wait above may have ended on the stop message, in which case
        // there is no short sleep left to record.
        auto next = clock->next_deadline();
        if (next && *next - clock->now() < 1h) {
            waits.push_back(*next - clock->now());
            clock->advance_to_next();
        }
    }
    // The delay doubles from 1s, and the step from 32s to 64s is cut to the maximum of 60s. Ten
    // attempts leave nine sleeps, since the loop stops right after the tenth failure.
    EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    EXPECT_TRUE(logs.contains(kTarget, "💥 Gave up reconnecting after 10 attempts"));
    auto seen = drain_states();
    // Ten reconnecting changes and the final disconnected one.
    ASSERT_EQ(seen.size(), 11U);
    // One entry more than the sleeps: the tenth attempt also announces a delay of 60s, though no
    // sleep follows it.
    const std::vector<Duration> delays = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
    for (std::uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(seen[i], ConnectionStateChange::reconnecting(i + 1, delays[i]));
    }
    EXPECT_EQ(seen[10], ConnectionStateChange::disconnected());
    EXPECT_EQ(logs.count(kTarget, "❌ Reconnection attempt "), 10U);
}

TEST_F(PoolTest, CountsStayExactWhenLentConnectionsBreak) {
    auto s = settings();
    s.auto_reconnect = true;
    make_pool(s);
    // The loop's connection is idle, not only counted.
    ASSERT_TRUE(test::eventually([&] { return stats() == PoolStats{1, 0, 1, 5}; }));
    {
        auto pa = get();
        auto pb = get();
        EXPECT_EQ(stats(), (PoolStats{2, 2, 0, 5}));
        // Both connections break while lent, so the pool first learns of it when they come back.
        bus.drop_connections();
        ASSERT_TRUE(bus.wait_for_live_connections(0));
        ASSERT_TRUE(test::eventually(
            [&] { return !pa.connection()->is_healthy() && !pb.connection()->is_healthy(); }));
    }
    // Giving back does not sort out broken connections. Both are queued as idle and stay counted
    // until a health pass or a loan discards them.
    EXPECT_EQ(stats(), (PoolStats{2, 0, 2, 5}));
    test::run(runtime, pool->health_pass(), clock.get());
    // Nothing is left counted, so the loop is free to reconnect.
    std::vector<ConnectionStateChange> seen;
    // The four changes are the first fill, the loss, the new attempt and the success; two
    // connections lost in one pass are reported as one loss.
    ASSERT_TRUE(wait_states(seen, 4));
    EXPECT_EQ(seen.back(), ConnectionStateChange::connected());
    EXPECT_EQ(stats(), (PoolStats{1, 0, 1, 5}));
}

}  // namespace
}  // namespace zorvan::event_bus_client::pool_test
