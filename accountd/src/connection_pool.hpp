#pragma once
// A small pool of keyed SQLCipher connections. Each connection is lent to one caller at
// a time; every new connection runs the initialisation hook before it is first lent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "database_error.hpp"
#include "sqlite_connection.hpp"
#include "zorvan/common/result.hpp"

namespace accountd {

struct PoolSettings {
    std::size_t max_size = 4;  // also the number kept open
    std::chrono::milliseconds checkout_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds maintenance_interval{30'000};
    std::chrono::milliseconds retry_delay{250};  // between failed connection attempts
    bool test_on_checkout = true;
};

// Keys each new connection with the database passphrase and turns foreign keys on.
class SqlCipherInit {
  public:
    explicit SqlCipherInit(std::string key) : key_(std::move(key)) {}
    SqlCipherInit(const SqlCipherInit&) = delete;
    SqlCipherInit& operator=(const SqlCipherInit&) = delete;
    ~SqlCipherInit();

    zorvan::Result<void, DatabaseError> on_acquire(sqlite::Connection& connection) const;
    void on_release(sqlite::Connection&) const {}

    // Shows the hook without its key.
    std::string debug() const { return "SqlCipherInit { key: \"[REDACTED]\" }"; }

  private:
    std::string key_;
};

// The key pragma's text for a passphrase: a single-quoted literal with quotes doubled.
std::string key_pragma(std::string_view key);

class ConnectionPool {
    struct Entry {
        sqlite::Connection connection;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point last_used;
    };

  public:
    // A connection on loan; it goes back to the pool when the lease ends.
    class Lease {
      public:
        Lease(Lease&& other) noexcept : pool_(other.pool_), entry_(std::move(other.entry_)) {
            other.pool_ = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        sqlite::Connection& operator*() { return entry_->connection; }
        sqlite::Connection* operator->() { return &entry_->connection; }

      private:
        friend class ConnectionPool;
        Lease(ConnectionPool* pool, std::unique_ptr<Entry> entry)
            : pool_(pool), entry_(std::move(entry)) {}
        ConnectionPool* pool_;
        std::unique_ptr<Entry> entry_;
    };

    // Opens max_size connections, waiting at most the check-out time-out for all of them.
    static zorvan::Result<std::unique_ptr<ConnectionPool>, PoolError> build(
        std::string path, std::unique_ptr<SqlCipherInit> init, PoolSettings settings);

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    // Every lease must have ended before the pool goes.
    ~ConnectionPool();

    // Waits at most the check-out time-out for a connection.
    zorvan::Result<Lease, PoolError> get();

    const SqlCipherInit& init() const { return *init_; }
    std::size_t idle_count() const;

  private:
    ConnectionPool(std::string path, std::unique_ptr<SqlCipherInit> init, PoolSettings settings);
    zorvan::Result<std::unique_ptr<Entry>, DatabaseError> connect() const;
    void give_back(std::unique_ptr<Entry> entry);
    bool expired(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    void maintain(std::stop_token stop);

    std::string path_;
    std::unique_ptr<SqlCipherInit> init_;
    PoolSettings settings_;

    mutable std::mutex mutex_;
    std::condition_variable_any returned_;
    std::vector<std::unique_ptr<Entry>> idle_;
    std::size_t open_ = 0;  // idle, lent, and being opened
    std::string last_error_;
    std::jthread maintenance_;
};

}  // namespace accountd
