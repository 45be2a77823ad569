#pragma once
// The account service's only persistent state: one SQLCipher-encrypted database with
// the tables users and sessions, behind a pool of keyed connections. Every operation is
// synchronous and blocks its caller; the service calls them from its blocking pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "connection_pool.hpp"
#include "error.hpp"
#include "sqlite_connection.hpp"
#include "types.hpp"
#include "zorvan/common/result.hpp"

namespace accountd {

template <typename T>
using StoreResult = zorvan::Result<T, UserError>;

struct StoreOptions {
    PoolSettings pool;
    Clock clock = system_clock_seconds;
    // How long a count of the accounts may be given again without asking the database;
    // it bounds how long a change that another writer of the file makes goes unseen.
    std::chrono::milliseconds count_lifetime{1000};
};

// The five statements of the schema, in the order they are applied.
const std::vector<std::string>& schema_statements();

// The UPDATE of update_user for the fields given: "UPDATE users SET updated_at = ?1, ...".
std::string update_user_statement(bool display_name, bool email, bool language);

// Whether a store error is the uniqueness of users.email, i.e. the address is taken.
bool is_email_conflict(const UserError& error);

// An optional text as the optional view the store takes.
inline std::optional<std::string_view> optional_view(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

// A user's stored preferences text as JSON: an object, empty when it is missing or unreadable.
nlohmann::json parse_preferences(const std::optional<std::string>& text);

// Turns at writing, handed out in the order they were asked for. SQLite's own wait for
// the write lock polls at growing intervals, so under steady writes a waiter can miss
// every chance for the whole busy time-out while newer writers get in.
class WriteTurns {
  public:
    class Turn {
      public:
        explicit Turn(WriteTurns& turns) : turns_(&turns) { turns_->wait_for_turn(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { turns_->end_turn(); }

      private:
        WriteTurns* turns_;
    };

    Turn take() { return Turn(*this); }

  private:
    void wait_for_turn();
    void end_turn();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;     // the ticket the next caller draws
    std::uint64_t serving_ = 0;  // the ticket whose turn it is
};

class UserStore {
  public:
    // Creates the data directory (0700) and the database file (0600) when missing, fills
    // the pool with keyed connections and applies the schema.
    static StoreResult<std::shared_ptr<UserStore>> open(const std::string& path,
                                                        const std::string& key,
                                                        StoreOptions options = {});

    // Users.
    StoreResult<UserPage> list_users(std::uint32_t limit, std::uint32_t offset);
    StoreResult<std::uint32_t> user_count();
    // The last count user_count() made, while it can still stand for a new one: no
    // insert or delete of an account through this store since, and younger than the
    // count lifetime. Never touches the database or waits.
    std::optional<std::uint32_t> recent_user_count() const;
    StoreResult<User> get_user_by_id(std::string_view id);
    StoreResult<User> get_user_by_username(std::string_view username);
    StoreResult<UserCredentials> get_user_credentials(std::string_view username);
    StoreResult<UserCredentials> get_user_credentials_by_id(std::string_view id);
    StoreResult<void> create_user_with_password(std::string_view id, std::string_view username,
                                                std::string_view password_hash,
                                                std::string_view auth_provider);
    // The same account with the details' profile fields and its first session, in one
    // transaction: when it fails, nothing of it is stored. Its errors are those of
    // create_user_with_password, update_user and create_session.
    StoreResult<Session> create_account(std::string_view id, std::string_view username,
                                        std::string_view password_hash,
                                        std::string_view auth_provider,
                                        const NewAccountDetails& details);
    StoreResult<User> update_user(std::string_view id, std::optional<std::string_view> display_name,
                                  std::optional<std::string_view> email,
                                  std::optional<std::string_view> language);
    StoreResult<void> update_password_hash(std::string_view id, std::string_view password_hash);
    StoreResult<void> delete_user(std::string_view id);
    StoreResult<void> upsert_external_user(std::string_view username,
                                           std::optional<std::string_view> display_name,
                                           std::optional<std::string_view> email,
                                           std::string_view external_id,
                                           std::string_view auth_provider);

    // Sessions. The table keeps the SHA-256 digest of each token, never the token.
    StoreResult<Session> create_session(std::string_view user_id, std::uint32_t ttl_days);
    StoreResult<Session> validate_session(std::string_view token);
    StoreResult<void> delete_session(std::string_view token);
    StoreResult<void> delete_user_sessions(std::string_view user_id);
    StoreResult<std::uint32_t> cleanup_expired_sessions();

    // Preferences: one JSON object per user, changed one key at a time.
    StoreResult<nlohmann::json> get_preference(std::string_view user_id, std::string_view key);
    StoreResult<nlohmann::json> set_preference(std::string_view user_id, std::string_view key,
                                               const nlohmann::json& value);

    UserStore(std::unique_ptr<ConnectionPool> pool, Clock clock,
              std::chrono::milliseconds count_lifetime = std::chrono::milliseconds(1000))
        : pool_(std::move(pool)), clock_(std::move(clock)), count_lifetime_(count_lifetime) {}

  private:
    StoreResult<ConnectionPool::Lease> connection();
    // Held by every statement or transaction that writes, from before it asks SQLite
    // for the write lock until it is done: writers of this store never wait on SQLite's
    // lock for each other.
    WriteTurns::Turn write_turn() { return write_turns_.take(); }
    StoreResult<User> get_user_where(std::string_view column, std::string_view value);
    StoreResult<UserCredentials> get_credentials_where(std::string_view column,
                                                       std::string_view value, UserError not_found);
    // The statements the writing operations share, on a connection they hold during
    // their write turn.
    StoreResult<void> insert_user(sqlite::Connection& db, std::string_view id,
                                  std::string_view username, std::string_view password_hash,
                                  std::string_view auth_provider, std::int64_t now);
    StoreResult<void> update_profile(sqlite::Connection& db, std::string_view id,
                                     std::optional<std::string_view> display_name,
                                     std::optional<std::string_view> email,
                                     std::optional<std::string_view> language, std::int64_t now);
    StoreResult<Session> insert_session(sqlite::Connection& db, std::string_view user_id,
                                        std::uint32_t ttl_days);
    // Runs `body` (which returns a StoreResult) in one transaction on `db`: committed
    // when it succeeds, rolled back otherwise. The write lock is taken at the start: a
    // read transaction that later asks for it fails at once when another connection
    // wrote meanwhile, without any busy wait.
    template <typename Body>
    static auto in_write_transaction(sqlite::Connection& db, Body&& body) -> decltype(body()) {
        if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) {
            return zorvan::unexpected(UserError::from(std::move(begun).error()));
        }
        sqlite::TransactionGuard transaction(db);
        auto result = body();
        if (!result) return result;
        if (auto done = db.execute_batch("COMMIT"); !done) {
            return zorvan::unexpected(UserError::from(std::move(done).error()));
        }
        transaction.committed();
        return result;
    }

    // Called after every statement that can change the number of accounts, whether it
    // succeeded or not.
    void users_changed();

    std::unique_ptr<ConnectionPool> pool_;
    WriteTurns write_turns_;
    Clock clock_;
    std::chrono::milliseconds count_lifetime_;
    // Bumped by users_changed(). A count is kept with the value this had before the
    // count was read, so that a change that raced with the read makes it stale.
    std::atomic<std::uint64_t> user_writes_{0};
    // (low 32 bits of user_writes_) << 32 | count; kNoCount when nothing is kept.
    static constexpr std::uint64_t kNoCount = ~std::uint64_t{0};
    std::atomic<std::uint64_t> counted_{kNoCount};
    std::atomic<std::int64_t> counted_at_ns_{0};  // steady clock
};

}  // namespace accountd
