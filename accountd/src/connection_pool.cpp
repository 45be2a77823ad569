/*
 * Keeps a set of keyed SQLCipher connections open and lends them out one at a time. build fills
 * the pool and starts the maintenance thread; get hands out a Lease, whose destructor returns the
 * connection through give_back. mutex_ guards idle_, open_ and last_error_ once that thread runs,
 * and open_ counts idle and lent connections as well as those still being opened. Opening, testing
 * and closing happen with the lock released, so slow database work does not hold up other callers.
 */
#include "connection_pool.hpp"

#include <algorithm>

#include "crypto.hpp"

namespace accountd {

using std::chrono::steady_clock;

SqlCipherInit::~SqlCipherInit() {
    wipe(key_);
}

std::string key_pragma(std::string_view key) {
    std::string sql = "PRAGMA key='";
    for (char c : key) {
        if (c == '\'') sql += '\'';
        sql += c;
    }
    sql += "'";
    return sql;
}

zorvan::Result<void, DatabaseError> SqlCipherInit::on_acquire(
    sqlite::Connection& connection) const {
    // A NUL byte would end the statement text inside the literal.
    if (key_.find('\0') != std::string::npos) {
        return zorvan::unexpected(DatabaseError{1, "the database key contains a NUL byte"});
    }
    // The passphrase form: SQLCipher derives the page key with its default KDF.
    std::string sql = key_pragma(key_);
    auto keyed = connection.execute_batch(sql);
    // Wiped before the result is looked at, so the copy of the key in the statement is cleared on
    // failure as well as on success.
    wipe(sql);
    if (!keyed) {
        // SQLite's text may quote the statement, and with it the key.
        return zorvan::unexpected(
            DatabaseError{keyed.error().code, "setting the database key failed"});
    }
    // SQLite keeps this setting per connection, so it has to be repeated for every new one. It
    // follows the key because SQLCipher wants the key before the database is used.
    return connection.execute_batch("PRAGMA foreign_keys='ON'");
}

ConnectionPool::ConnectionPool(std::string path, std::unique_ptr<SqlCipherInit> init,
                               PoolSettings settings)
    : path_(std::move(path)), init_(std::move(init)), settings_(settings) {}

ConnectionPool::~ConnectionPool() {
    // The thread uses the mutex, the list and the condition variable, so it must have ended before
    // these members are destroyed. After a failed build no thread was started and there is nothing
    // to join.
    maintenance_.request_stop();
    if (maintenance_.joinable()) maintenance_.join();
}

zorvan::Result<std::unique_ptr<ConnectionPool>, PoolError> ConnectionPool::build(
    std::string path, std::unique_ptr<SqlCipherInit> init, PoolSettings settings) {
    std::unique_ptr<ConnectionPool> pool(
        new ConnectionPool(std::move(path), std::move(init), settings));
    // One deadline covers the whole fill, not each connection. No lock is taken in this loop
    // because the maintenance thread does not exist yet.
    auto deadline = steady_clock::now() + settings.checkout_timeout;
    while (pool->idle_.size() < settings.max_size) {
        auto made = pool->connect();
        if (made) {
            pool->idle_.push_back(std::move(made).value());
            ++pool->open_;
            continue;
        }
        pool->last_error_ = made.error().message;
        auto now = steady_clock::now();
        if (now >= deadline) return zorvan::unexpected(PoolError{pool->last_error_});
        // The pause is cut to the time left: with a retry delay of 1 s and 300 ms remaining it
        // sleeps 300 ms.
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(settings.retry_delay, deadline - now));
    }
    pool->maintenance_ =
        std::jthread([p = pool.get()](std::stop_token stop) { p->maintain(stop); });
    return pool;
}

zorvan::Result<std::unique_ptr<ConnectionPool::Entry>, DatabaseError> ConnectionPool::connect()
    const {
    auto opened = sqlite::Connection::open(path_);
    if (!opened) return zorvan::unexpected(std::move(opened).error());
    if (auto keyed = init_->on_acquire(*opened); !keyed) {
        return zorvan::unexpected(std::move(keyed).error());
    }
    auto now = steady_clock::now();
    return std::make_unique<Entry>(Entry{std::move(opened).value(), now, now});
}

bool ConnectionPool::expired(const Entry& entry, steady_clock::time_point now) const {
    return now - entry.created >= settings_.max_lifetime ||
           now - entry.last_used >= settings_.idle_timeout;
}

zorvan::Result<ConnectionPool::Lease, PoolError> ConnectionPool::get() {
    auto deadline = steady_clock::now() + settings_.checkout_timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!idle_.empty()) {
            // The most recently returned connection first: the others may age out.
            std::unique_ptr<Entry> entry = std::move(idle_.back());
            idle_.pop_back();
            bool usable = !expired(*entry, steady_clock::now());
            if (usable && settings_.test_on_checkout) {
                // The entry is already out of idle_ but still counted in open_, so nobody else can
                // take it and the size limit holds while the lock is released.
                lock.unlock();
                auto tested = entry->connection.execute_batch("");
                if (tested) return Lease(this, std::move(entry));
                lock.lock();
                last_error_ = tested.error().message;
                usable = false;
            }
            if (usable) return Lease(this, std::move(entry));
            --open_;
            lock.unlock();
            entry.reset();
            lock.lock();
        }
        if (open_ < settings_.max_size) {
            // The slot is reserved before unlocking; otherwise two callers could both see the last
            // free place and exceed max_size. A failed connect gives it back.
            ++open_;
            lock.unlock();
            auto made = connect();
            if (made) return Lease(this, std::move(made).value());
            lock.lock();
            --open_;
            last_error_ = made.error().message;
            auto now = steady_clock::now();
            if (now >= deadline) return zorvan::unexpected(PoolError{last_error_});
            auto retry_at = std::min(deadline, now + settings_.retry_delay);
            // A returned connection ends this pause early; otherwise the loop tries to connect
            // again at retry_at, which is never later than the deadline.
            returned_.wait_until(lock, retry_at, [&] { return !idle_.empty(); });
            continue;
        }
        bool ready = returned_.wait_until(
            lock, deadline, [&] { return !idle_.empty() || open_ < settings_.max_size; });
        if (!ready) return zorvan::unexpected(PoolError{last_error_});
    }
}

void ConnectionPool::give_back(std::unique_ptr<Entry> entry) {
    init_->on_release(entry->connection);
    // A caller that left a transaction open must not hand it to the next one.
    if (entry->connection.in_transaction()) {
        (void)entry->connection.execute_batch("ROLLBACK");
    }
    auto now = steady_clock::now();
    std::unique_lock lock(mutex_);
    // A broken connection would fail every caller after this one; a new one takes its place.
    if (entry->connection.broken() || now - entry->created >= settings_.max_lifetime) {
        // Giving up the slot lets a caller waiting in get open a replacement, which is why the
        // condition variable is notified here too.
        --open_;
        lock.unlock();
        entry.reset();
        returned_.notify_one();
        return;
    }
    entry->last_used = now;
    idle_.push_back(std::move(entry));
    lock.unlock();
    returned_.notify_one();
}

ConnectionPool::Lease::~Lease() {
    // A lease whose entry has been moved out returns nothing, so a connection goes back once. The
    // raw pool pointer means that a lease must not outlive its pool.
    if (pool_ != nullptr && entry_) pool_->give_back(std::move(entry_));
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void ConnectionPool::maintain(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate is always false, so the wait lasts for the full interval unless a stop is
        // requested, which ends it at once and keeps the destructor's join short.
        returned_.wait_for(lock, stop, settings_.maintenance_interval, [] { return false; });
        if (stop.stop_requested()) return;

        // Close what has aged out, then refill to the full number.
        auto now = steady_clock::now();
        // Aged entries are moved here under the lock and closed after it is released. Lent
        // connections are not in idle_; give_back checks their lifetime when they return.
        std::vector<std::unique_ptr<Entry>> closing;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (expired(**it, now)) {
                closing.push_back(std::move(*it));
                it = idle_.erase(it);
                --open_;
            } else {
                ++it;
            }
        }
        lock.unlock();
        closing.clear();
        lock.lock();
        while (open_ < settings_.max_size && !stop.stop_requested()) {
            ++open_;
            lock.unlock();
            auto made = connect();
            lock.lock();
            if (!made) {
                --open_;
                last_error_ = made.error().message;
                // A failed connect ends this round; the next attempt to refill comes after another
                // interval.
                break;
            }
            idle_.push_back(std::move(made).value());
            returned_.notify_one();
        }
    }
}

}  // namespace accountd
