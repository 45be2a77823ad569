/*
 * Lends event bus connections to callers and keeps a bounded number of them open. A caller gets an
 * idle connection, a new one, or waits for one to come back; the wrapper it receives returns the
 * connection when destroyed. Two background tasks launched by start() check idle connections and
 * reconnect when none are left, and no connection can be created before start() has stored the
 * event sender. idle_mutex_ guards the queue, mutex_ the started state, and loss_mutex_ ties each
 * recorded loss to the drop in the total; the counts themselves are atomic.
 */
#include "pool.hpp"

#include "zorvan/net/asio.hpp"

#include <algorithm>
#include <stdexcept>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/event_bus_client/duration_text.hpp"

namespace zorvan::event_bus_client {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const std::shared_ptr<spdlog::logger>& pool_log() {
    static const auto logger = zorvan::log::get("event_bus_client::pool");
    return logger;
}

// Passes a waiting caller makes over the idle queue before it gets an error. The last pass fails
// without sleeping, so that is nine sleeps of capacity_poll.
constexpr std::uint32_t kCapacityPolls = 10;
// The wait's pass on which a pool that still finds nothing given back is repaired.
constexpr std::uint32_t kStuckPass = 5;
// Applies only while unlimited_retries is off.
constexpr std::uint32_t kReconnectAttemptLimit = 10;

// Lowers a count by n, stopping at zero; the value before.
std::size_t subtract_to_zero(std::atomic<std::size_t>& count, std::size_t n = 1) {
    // A failed exchange reloads `current`, so the test for zero and the amount are worked out
    // again from the new value. Lowering 3 by 5 leaves 0 and returns 3, where a plain subtraction
    // would wrap round to a huge count.
    std::size_t current = count.load();
    while (current != 0 && !count.compare_exchange_weak(current, current - std::min(current, n))) {
    }
    return current;
}

}  // namespace

// Settings not assigned here, such as capacity_poll, reconnect_poll and health_check_timeout, keep
// the values PoolSettings starts with.
PoolSettings PoolSettings::from_config(const EventBusConfig& config) {
    PoolSettings settings;
    settings.url = config.event_bus_url;
    settings.auth_token = config.auth_token;
    settings.min_backoff = config.min_backoff;
    settings.max_backoff = config.max_backoff;
    settings.auto_reconnect = config.auto_reconnect;
    settings.unlimited_retries = config.unlimited_retries;
    settings.max_connections = config.max_connections;
    settings.connection_timeout = config.connection_timeout;
    settings.health_check_interval = config.health_check_interval;
    settings.idle_timeout = config.idle_timeout;
    return settings;
}

// A place counted in total_count for a connection being created; given up again
// unless the connection came to exist, also when the creating task is abandoned.
struct ConnectionPool::Reservation {
    ConnectionPool& pool;
    bool kept = false;
    ~Reservation() {
        if (!kept) pool.total_count_.fetch_sub(1);
    }
};

// ---------------------------------------------------------------- PooledConnection

PooledConnection::PooledConnection(std::string id, ConnectionHandle handle,
                                   std::shared_ptr<ConnectionPool> pool)
    : id_(std::move(id)), handle_(std::move(handle)), pool_(std::move(pool)) {}

// The connection held so far goes back to its pool first; overwriting it would leave it counted as
// lent out. Emptying `other` keeps its destructor from returning the same connection a second
// time.
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        id_ = std::move(other.id_);
        handle_ = std::exchange(other.handle_, std::nullopt);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    give_back();
}

// The handle is taken out before anything else, so a second call, or one on a moved-from wrapper,
// finds nothing and does nothing. This is what lets both the destructor and the assignment call it
// freely.
void PooledConnection::give_back() {
    auto handle = std::exchange(handle_, std::nullopt);
    if (!handle || !pool_) return;
    pool_->give_back(id_, std::move(*handle));
}

// The reference points into the held handle, so it must not be kept beyond this wrapper or past a
// move from it.
const std::shared_ptr<Connection>& PooledConnection::connection() const {
    if (!handle_) throw std::logic_error("PooledConnection already consumed");
    return handle_->connection;
}

asio::awaitable<Result<json, EventBusError>> PooledConnection::send_request(std::string method,
                                                                            json params,
                                                                            Duration timeout,
                                                                            ResultHook hook) {
    // An awaitable runs no code until it is awaited, so this exception appears at the co_await and
    // not at the call.
    if (!handle_) throw std::logic_error("PooledConnection already consumed");
    // A shared_ptr of its own keeps the connection alive through the request, even if the wrapper
    // gives its handle back meanwhile.
    auto connection = handle_->connection;
    co_return co_await connection->send_request(std::move(method), std::move(params), timeout,
                                                std::move(hook));
}

// ---------------------------------------------------------------- ConnectionPool

ConnectionPool::ConnectionPool(PoolSettings settings, StateSender state_sender,
                               std::shared_ptr<Clock> clock, asio::any_io_executor executor)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      executor_(std::move(executor)),
      state_sender_(std::move(state_sender)) {}

// The pool has to be owned by a shared_ptr from the beginning, because start(), get_connection()
// and give_back() call shared_from_this().
std::shared_ptr<ConnectionPool> ConnectionPool::create(PoolSettings settings,
                                                       StateSender state_sender,
                                                       std::shared_ptr<Clock> clock,
                                                       asio::any_io_executor executor) {
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(
        std::move(settings), std::move(state_sender), std::move(clock), std::move(executor)));
}

void ConnectionPool::start(EventSender events) {
    std::lock_guard lock(mutex_);
    if (running_) {
        pool_log()->warn("Connection pool already started, ignoring duplicate start");
        return;
    }
    pool_log()->info("🏊 Starting connection pool (max: {}, reconnection: {})", settings_.max_connections,
                settings_.auto_reconnect ? "enabled" : "disabled");
    // Keeps a copy for create_connection(); the argument itself is moved into the reconnection
    // loop below.
    event_sender_.emplace(events);
    running_ = true;
    // Each task holds the pool through a shared_ptr, so the pool cannot vanish under a task that
    // is suspended.
    auto self = shared_from_this();
    asio::co_spawn(executor_, health_check_task(self), asio::detached);
    if (settings_.auto_reconnect) {
        asio::co_spawn(executor_, reconnection_loop(self, std::move(events)), asio::detached);
    }
}

// The counts are read before the wait for the queue lock, so the figures may come from slightly
// different moments. They serve for logs and the stuck check, not for exact sums.
asio::awaitable<PoolStats> ConnectionPool::stats() {
    PoolStats out;
    out.total = total_count_.load();
    out.active = active_count_.load();
    out.max = settings_.max_connections;
    auto lock = co_await idle_mutex_.lock();
    out.idle = idle_.size();
    co_return out;
}

asio::awaitable<Result<PooledConnection, EventBusError>> ConnectionPool::get_connection() {
    pool_log()->debug("🔍 Getting pooled connection with auto-cleanup");
    auto handle = co_await get_shared_connection();
    if (!handle) co_return unexpected(std::move(handle).error());
    pool_log()->debug("✅ Got shared connection {}, wrapping in PooledConnection", handle->id);
    // Copied out first because the handle is moved into the wrapper on the next line, while the id
    // is still needed for the last log line.
    std::string id = handle->id;
    PooledConnection pooled(id, std::move(*handle), shared_from_this());
    pool_log()->debug("🔄 Created PooledConnection wrapper for {}", id);
    co_return pooled;
}

asio::awaitable<Result<ConnectionHandle, EventBusError>> ConnectionPool::get_shared_connection() {
    // Collecting the figures takes the idle lock, so it is done only when the line will be
    // written.
    if (pool_log()->should_log(spdlog::level::debug)) {
        auto s = co_await stats();
        pool_log()->debug(
            "🔍 Pool state before get_shared_connection: total={}, active={}, idle={}, max={}",
            s.total, s.active, s.idle, s.max);
    }
    if (auto handle = co_await take_idle()) {
        pool_log()->debug("✅ Got connection {} from idle pool", handle->id);
        co_return std::move(*handle);
    }
    if (total_count_.load() < settings_.max_connections) {
        // Nothing when another caller took the last place meanwhile: then wait too.
        if (auto created = co_await create_connection()) {
            // The outer optional tells whether a place was free, the inner result whether
            // connecting worked. A failed connect therefore goes back to the caller at once and
            // does not lead into the wait.
            if (*created) pool_log()->debug("✅ Created new connection {}", (*created)->id);
            co_return std::move(*created);
        }
    }
    pool_log()->debug("⏳ Pool exhausted, waiting for connection to become available");
    // From here on the caller is served only from the idle queue, which it looks at again on each
    // pass.
    for (std::uint32_t waits = 0;;) {
        if (auto handle = co_await take_idle()) co_return std::move(*handle);
        auto s = co_await stats();
        // `waits` starts at 0, so the warning can first appear on the fourth pass and the reset
        // below happens on the sixth, when `waits` is 5.
        if (waits > 2 && s.active != 0 && s.idle == 0) {
            pool_log()->warn("⚠️ Possible stuck connection pool: active={}, idle={}, total={}",
                        s.active, s.idle, s.total);
            if (waits == kStuckPass) {
                // The lent-out count no longer matches what is lent: start it afresh.
                pool_log()->error("🚨 Pool appears stuck - attempting recovery");
                if (std::size_t active = active_count_.load(); active != 0) {
                    pool_log()->warn("🔧 Forcibly resetting active count from {} to 0", active);
                    // Only the lent-out count is reset; the total and the queue stay as they are.
                    // Connections may still come back after this, which is why give_back() lowers
                    // the count with a stop at zero.
                    active_count_.store(0);
                }
            }
        }
        if (++waits == kCapacityPolls) {
            // Read again so that the message shows the state at the time of giving up, after a
            // possible reset above.
            s = co_await stats();
            co_return unexpected(EventBusError::connection_failed(
                fmt::format("Timeout waiting for available connection. Pool state: active={}, "
                            "idle={}, total={}",
                            s.active, s.idle, s.total)));
        }
        co_await clock_->sleep(settings_.capacity_poll);
    }
}

// The result is not connected yet: both callers run connect() on it themselves, with their own
// copy of the event sender.
Result<std::shared_ptr<Connection>, EventBusError> ConnectionPool::build_connection() const {
    if (settings_.auth_token) {
        return Connection::with_auth_token(settings_.url, settings_.auth_token, clock_);
    }
    return Connection::create(settings_.url, clock_);
}

asio::awaitable<std::optional<Result<ConnectionHandle, EventBusError>>>
ConnectionPool::create_connection() {
    std::optional<EventSender> events;
    {
        // The sender is copied in a short scope so that the mutex is released before the first
        // co_await; a std::mutex must not stay locked while the coroutine is suspended.
        std::lock_guard lock(mutex_);
        events = event_sender_;
    }
    if (!events) {
        co_return Result<ConnectionHandle, EventBusError>(unexpected(
            EventBusError::connection_failed("Pool not started - no event sender available")));
    }
    // The place is taken before connecting, so that callers at the same time never
    // create more than max_connections together.
    std::size_t total = total_count_.load();
    // A failed exchange reloads `total`, and the limit is tested again. With a maximum of 5 and a
    // total of 4, one of two callers moves it to 5; the other then reads 5 and gets nothing.
    do {
        if (total >= settings_.max_connections) co_return std::nullopt;
    } while (!total_count_.compare_exchange_weak(total, total + 1));
    Reservation reservation{*this};

    auto connection = build_connection();
    Result<void, EventBusError> connected;
    if (connection) {
        connected =
            co_await (*connection)->connect(settings_.connection_timeout, std::move(*events));
    } else {
        connected = unexpected(connection.error());
    }
    if (!connected) {
        pool_log()->warn("Failed to create new connection: {}",
                         zorvan::log_escaped(connected.error().user_message()));
        co_return Result<ConnectionHandle, EventBusError>(unexpected(std::move(connected).error()));
    }
    // Set only after connect() has succeeded. Nothing suspends between here and the return, so the
    // place and the connection go on together.
    reservation.kept = true;
    auto handle = ConnectionHandle::create(std::move(*connection));
    // A new connection goes straight to the caller without passing through the idle queue, so it
    // is counted as lent out here, as take_idle() does for a queued one.
    std::size_t active = active_count_.fetch_add(1) + 1;
    pool_log()->info("Created new connection (total: {}, active: {})", total_count_.load(), active);
    co_return Result<ConnectionHandle, EventBusError>(std::move(handle));
}

// Takes from the front, while returns go to the back, so the connection that has waited longest is
// tried first. Unfit ones are dropped on the way until a usable one turns up or the queue is
// empty.
asio::awaitable<std::optional<ConnectionHandle>> ConnectionPool::take_idle() {
    auto lock = co_await idle_mutex_.lock();
    pool_log()->debug("🔍 Checking idle pool: {} connections available", idle_.size());
    while (!idle_.empty()) {
        ConnectionHandle handle = std::move(idle_.front());
        idle_.pop_front();
        const auto& connection = *handle.connection;
        if (connection.is_healthy() && !connection.is_stale(settings_.idle_timeout)) {
            std::size_t active = active_count_.fetch_add(1) + 1;
            pool_log()->debug("Retrieved healthy connection from pool (active: {})", active);
            co_return handle;
        }
        pool_log()->warn("Discarding unhealthy connection {} from idle pool", handle.id);
        // Uncounted first: this connection is gone whatever happens to this task.
        std::size_t total = uncount_lost(1) - 1;
        // The idle lock is still held during this wait; a connection returned meanwhile goes
        // through the task that give_back() spawns.
        co_await handle.connection->disconnect();
        pool_log()->debug("Discarded stale/unhealthy connection from pool (total: {})", total);
    }
    co_return std::nullopt;
}

// Both numbers change under one lock, so the reconnection loop never sees the lower total without
// the loss that explains it. The total from before the drop is returned, hence the subtraction in
// take_idle().
std::size_t ConnectionPool::uncount_lost(std::size_t n) {
    std::lock_guard lock(loss_mutex_);
    losses_.fetch_add(n);
    return subtract_to_zero(total_count_, n);
}

// Runs from destructors, which cannot await, so the queue lock is only tried. If it is taken, the
// handle moves into a spawned task that can wait for it.
void ConnectionPool::give_back(std::string id, ConnectionHandle handle) {
    pool_log()->debug("🧹 Auto-returning connection {} to pool via Drop", id);
    // The count drops before the handle reaches the queue, so for a moment the connection is in
    // the total but neither active nor idle.
    std::size_t old = subtract_to_zero(active_count_);
    pool_log()->info("📉 Immediately decremented active count from {} to {} for connection {}", old,
                old == 0 ? 0 : old - 1, id);
    if (auto lock = idle_mutex_.try_lock()) {
        idle_.push_back(std::move(handle));
        pool_log()->info("✅ Synchronously returned connection {} to idle pool in Drop", id);
        return;
    }
    pool_log()->warn("⚠️ Idle pool locked in Drop, spawning async return task for connection {}",
                id);
    // Asio takes work from any thread, so the return always has a task to run in.
    asio::co_spawn(executor_,
                   pool_cleanup_task(std::move(id), std::move(handle), shared_from_this()),
                   asio::detached);
}

asio::awaitable<void> ConnectionPool::pool_cleanup_task(std::string id, ConnectionHandle handle,
                                                        std::shared_ptr<ConnectionPool> pool) {
    // Should the task never get to run (the runtime going away), the connection is
    // at least no longer counted.
    struct Uncount {
        // The reference stays good because the pool parameter lives in the coroutine frame and is
        // destroyed after this local.
        ConnectionPool& pool;
        bool returned = false;
        ~Uncount() {
            if (!returned) subtract_to_zero(pool.total_count_);
        }
    } uncount{*pool};
    pool_log()->debug("🔄 Async cleanup task START for connection {}", id);
    auto lock = co_await pool->idle_mutex_.lock();
    pool->idle_.push_back(std::move(handle));
    uncount.returned = true;
    pool_log()->info("✅ Async returned connection {} to idle pool", id);
}

// Checks the idle connections only; those lent out are not touched. Survivors are gathered in a
// second queue in the same order and put back at the end.
asio::awaitable<void> ConnectionPool::health_pass() {
    pool_log()->debug("🏥 Running connection health check");
    std::size_t removed = 0;
    {
        // Held over all the checks of this pass. Until then take_idle() and stats() wait, and
        // give_back() falls back to its task, so nothing can be added to the queue that is being
        // emptied.
        auto lock = co_await idle_mutex_.lock();
        std::deque<ConnectionHandle> checked;
        while (!idle_.empty()) {
            ConnectionHandle handle = std::move(idle_.front());
            idle_.pop_front();
            auto& connection = *handle.connection;
            // Idle for too long is enough to drop the connection, without spending a request on a
            // health check.
            if (connection.is_stale(settings_.idle_timeout)) {
                pool_log()->debug("Removing stale connection: {}", handle.id);
                co_await connection.disconnect();
                ++removed;
                continue;
            }
            auto check = co_await connection.health_check(settings_.health_check_timeout);
            if (check) {
                connection.set_healthy(true);
                checked.push_back(std::move(handle));
                continue;
            }
            connection.set_healthy(false);
            pool_log()->debug("Removing unhealthy connection {}: {}", handle.id,
                              zorvan::log_escaped(check.error().user_message()));
            co_await connection.disconnect();
            ++removed;
        }
        // Replaces a queue that is empty by now, so no returned connection is overwritten.
        idle_ = std::move(checked);
    }
    if (removed > 0) {
        // The whole batch is counted in one step: with 3 of 5 removed, the total goes to 2 and the
        // losses rise by 3, which the reconnection loop can report as one Disconnected.
        uncount_lost(removed);
        pool_log()->debug("Removed {} unhealthy connections", removed);
    }
}

asio::awaitable<void> ConnectionPool::health_check_task(std::shared_ptr<ConnectionPool> pool) {
    Duration interval = pool->settings_.health_check_interval;
    if (interval <= Duration::zero()) {
        // A period of zero would spin; one second is the shortest period used.
        interval = std::chrono::seconds(1);
        pool_log()->warn("Health check interval is zero, checking every {}", format_duration(interval));
    }
    // The first deadline is the present, so the first pass runs without a delay.
    auto next = pool->clock_->now();
    for (;;) {
        auto now = pool->clock_->now();
        // Sleeps until a deadline and not for a full period, so the length of a pass does not
        // shift the schedule: with a period of 30 s and a pass of 4 s, the sleep is 26 s.
        if (next > now) co_await pool->clock_->sleep(next - now);
        // Missed periods are caught up back to back.
        next += std::chrono::duration_cast<Clock::TimePoint::duration>(interval);
        co_await pool->health_pass();
    }
}

// Watches the total: while it is above zero the loop only polls and reports losses, and at zero it
// connects, backing off between failures. Subscribers hear of it through state changes, the event
// sender being handed to each new connection.
asio::awaitable<void> ConnectionPool::reconnection_loop(std::shared_ptr<ConnectionPool> pool,
                                                        EventSender events) {
    const PoolSettings& settings = pool->settings_;
    StateSender state = pool->state_sender_;
    // The result is ignored on purpose of the cast, so a state change that cannot be sent does not
    // hold up reconnecting.
    auto notify = [&state](ConnectionStateChange change) { (void)state.try_send(change); };
    pool_log()->info("🔄 Starting persistent reconnection loop");
    std::uint32_t attempt = 0;
    Duration delay = settings.min_backoff;
    // Losses are reported by comparing the pool's loss count with the last one
    // reported, not by what this loop happened to see between its passes: a
    // connection opened on demand may come and go while the loop connects or sleeps.
    std::uint64_t reported_losses = 0;
    bool connected_owed = false;  // a Disconnected went out that no Connected has followed
    // The count of connections and of losses, as one.
    auto counts = [&] {
        // The same lock as in uncount_lost(), so the pair belongs together.
        std::lock_guard lock(pool->loss_mutex_);
        return std::pair{pool->total_count_.load(), pool->losses_.load()};
    };
    // Compares for any difference, so several losses since the last report give a single
    // Disconnected.
    auto report_losses = [&](std::uint64_t losses) {
        if (losses == reported_losses) return;
        reported_losses = losses;
        pool_log()->info("📡 Connection lost, notifying subscribers");
        notify(ConnectionStateChange::disconnected());
        connected_owed = true;
    };
    // Connected goes out only as the answer to an earlier Disconnected; a first connect with no
    // loss before it sends none.
    auto report_connected = [&] {
        if (!connected_owed) return;
        connected_owed = false;
        notify(ConnectionStateChange::connected());
    };
    // Sleeps first and doubles afterwards, up to the maximum: starting at 1 s with a limit of 10
    // s, the waits are 1, 2, 4, 8, 10 and 10 s.
    auto back_off = [&]() -> asio::awaitable<void> {
        co_await pool->clock_->sleep(delay);
        delay = std::min(delay * 2, settings.max_backoff);
    };
    for (;;) {
        {
            // Looked at once per pass, so a stop is noticed only after the current sleep or
            // connect has ended. The scope releases the mutex before anything is awaited.
            std::lock_guard lock(pool->mutex_);
            if (!pool->running_) break;
        }
        const auto [total, losses] = counts();
        if (total != 0) {
            // A connection lost while others remain: what was made on it is restored
            // on those.
            report_losses(losses);
            report_connected();
            attempt = 0;
            delay = settings.min_backoff;
            co_await pool->clock_->sleep(settings.reconnect_poll);
            continue;
        }
        report_losses(losses);
        ++attempt;
        pool_log()->info("🔌 No healthy connection, attempting reconnect (attempt {})", attempt);
        // The delay sent along is the wait that follows should this attempt fail, not one before
        // it.
        notify(ConnectionStateChange::reconnecting(attempt, delay));

        auto connection = pool->build_connection();
        if (!connection) {
            pool_log()->warn("❌ Failed to create connection: {}",
                             zorvan::log_escaped(connection.error().user_message()));
            co_await back_off();
            continue;
        }
        auto connected = co_await (*connection)->connect(settings.connection_timeout, events);
        if (connected) {
            pool_log()->info("✅ Reconnection successful (attempt {})", attempt);
            // Counted before it can be seen in the queue, so that a discard of it
            // can never take the count below zero.
            pool->total_count_.fetch_add(1);
            {
                // The new connection goes into the idle queue for the next caller, so the lent-out
                // count is left alone.
                auto lock = co_await pool->idle_mutex_.lock();
                pool->idle_.push_back(ConnectionHandle::create(std::move(*connection)));
            }
            // Also what was lost while this attempt ran.
            report_losses(counts().second);
            // Comes after the losses, so that subscribers see Disconnected before the Connected
            // that ends it.
            report_connected();
            attempt = 0;
            delay = settings.min_backoff;
            continue;
        }
        pool_log()->warn("❌ Reconnection attempt {} failed: {}", attempt,
                         zorvan::log_escaped(connected.error().user_message()));
        // Lets go of the failed connection now instead of holding it through the back-off.
        connection->reset();
        // With a limit of 10, the tenth failed connect ends the loop without another sleep. After
        // that, new connections come only from callers through create_connection().
        if (!settings.unlimited_retries && attempt >= kReconnectAttemptLimit) {
            pool_log()->error("💥 Gave up reconnecting after {} attempts", attempt);
            notify(ConnectionStateChange::disconnected());
            break;
        }
        co_await back_off();
    }
    pool_log()->info("🛑 Reconnection loop stopped");
}

}  // namespace zorvan::event_bus_client
