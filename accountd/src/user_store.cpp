/*
 * Keeps accounts in an SQLCipher-encrypted SQLite database and turns database errors into the
 * service's own error type. Opening prepares the path, builds a connection pool, proves the key
 * with a first read and creates the schema before the store is handed out. After that an operation
 * leases a connection, and a write to the users table then also waits for its write turn, in that
 * order. The row helpers work on a connection passed to them, so that registration can run several
 * of them in one transaction. A counter of user writes, shared by all threads, tells whether a
 * remembered user count still holds.
 */
#include "user_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "crypto.hpp"
#include "zorvan/common/logging.hpp"

namespace accountd {
namespace {

// row_to_user reads these columns by position, so the order here and the indexes there must change
// together.
constexpr std::string_view kUserColumns =
    "id, username, display_name, email, auth_provider, external_id, language, preferences, "
    "created_at, updated_at";

// This is the extended code: 19 for any constraint plus 8 * 256 for the unique kind. Plain 19
// would also stand for NOT NULL and foreign key violations.
constexpr int kConstraintUnique = 2067;  // SQLITE_CONSTRAINT_UNIQUE

// The path without its last component; empty when there is none to create.
std::string directory_part(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now, so "a/b/" counts as "a/b" and gives "a". A bare "a.db" has
    // no slash and gives the empty string, "/a.db" gives "/", and "a//b" gives "a".
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return "/";
    return std::string(dir);
}

// Like mkdir -p, but every directory made here is private to the service's user.
bool create_private_directories(const std::string& dir, int& error) {
    // Tries each prefix from the shortest on, because mkdir makes one level at a time. For
    // "/var/lib" the prefixes are "/var" and then "/var/lib"; when find returns npos, substr takes
    // the whole path and the loop ends after that round. Searching from pos + 1 steps over a
    // leading slash.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        std::string prefix = dir.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        // Creating first and looking afterwards leaves no gap in which another process could make
        // the directory and cause a failure here. A directory that already exists keeps its mode.
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) {
            error = errno;
            return false;
        }
        // EEXIST only says that the name is taken, perhaps by a plain file. stat follows symbolic
        // links, so a link to a directory is accepted.
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) {
            error = errno;
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            error = ENOTDIR;
            return false;
        }
    }
    return true;
}

// Such a name is a URI for SQLite to interpret and not a plain path, so open makes neither
// directories nor a file for it.
bool is_uri(std::string_view path) {
    return path.starts_with("file:");
}

// Creates a missing database file with mode 0600 before SQLite opens it; SQLite gives
// its journal files the mode of the database file.
void create_private_file(const std::string& path) {
    // O_EXCL makes this a no-op for an existing file, whose mode and content stay as they are. The
    // descriptor is closed at once because SQLite opens the file by path and takes an empty file
    // as a new database.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    // Any failure (the file exists, no permission) is left to SQLite to report.
}

// Reads the ten user columns; a value of the wrong type takes the field's default.
User row_to_user(const sqlite::Statement& row) {
    // The indexes follow kUserColumns. Nullable columns stay empty optionals, while the others
    // fall back to a plain value, so one odd column does not make the whole read fail.
    User user;
    user.preferences = parse_preferences(row.column_text(7));
    user.id = row.column_text(0).value_or("");
    user.username = row.column_text(1).value_or("");
    user.display_name = row.column_text(2);
    user.email = row.column_text(3);
    user.auth_provider = row.column_text(4).value_or("");
    user.external_id = row.column_text(5);
    user.language = row.column_text(6).value_or("en");
    user.created_at = row.column_int64(8).value_or(0);
    user.updated_at = row.column_int64(9).value_or(0);
    return user;
}

StoreResult<std::uint32_t> to_count(std::optional<std::int64_t> value) {
    // Refuses what a cast would silently change: 4294967296 would become 0 and -1 would become
    // 4294967295.
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        return zorvan::unexpected(UserError::storage("count out of range"));
    }
    return static_cast<std::uint32_t>(*value);
}

// The statement stays with the connection after this call, so each path after step resets it. Left
// in mid-query it would keep its read transaction open, and the write-ahead log could not be fully
// reset.
StoreResult<std::uint32_t> count_users(sqlite::Connection& db) {
    // Asked on every health check: prepared once per connection.
    auto prepared = db.prepare_cached("SELECT COUNT(*) FROM users");
    if (!prepared) return zorvan::unexpected(UserError::from(std::move(prepared).error()));
    sqlite::Statement& stmt = **prepared;
    auto row = stmt.step();
    if (!row) {
        auto error = UserError::from(std::move(row).error());
        stmt.reset();
        return zorvan::unexpected(std::move(error));
    }
    if (!*row) {
        stmt.reset();
        return zorvan::unexpected(UserError::storage("Query returned no rows"));
    }
    // The column must be read before the reset, which ends the current row.
    auto count = to_count(stmt.column_int64(0));
    stmt.reset();
    return count;
}

}  // namespace

// Hands out numbered tickets so that writers go in order of arrival. With tickets 5 and 6 still to
// finish, a newcomer draws 7 and sleeps until serving_ reaches 7. Each wait needs exactly one
// end_turn, or the writers behind it wait for good.
void WriteTurns::wait_for_turn() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_++;
    changed_.wait(lock, [&] { return serving_ == ticket; });
}

void WriteTurns::end_turn() {
    {
        // The lock is dropped before the notification, so a woken thread does not run straight
        // into a held mutex.
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    // Each waiter waits for a different number. Waking just one could pick the wrong thread, which
    // would sleep again while the one whose turn it is stays asleep.
    changed_.notify_all();
}

// Does not throw on bad text: with exceptions turned off the parser returns a discarded value,
// which becomes an empty object, as does a missing column. Valid JSON of another kind, such as 5
// or null, is returned as it is, so callers cannot count on an object.
nlohmann::json parse_preferences(const std::optional<std::string>& text) {
    if (!text) return nlohmann::json::object();
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return nlohmann::json::object();
    return value;
}

// open runs these in order at every start, and IF NOT EXISTS makes the repeat harmless. For the
// same reason a column added to a CREATE TABLE here does not reach a database that already has the
// table. Sessions go with their user through ON DELETE CASCADE, which SQLite carries out only on
// connections with foreign keys enabled. The last index is partial, and upsert_external_user has
// to repeat its columns and its WHERE.
const std::vector<std::string>& schema_statements() {
    static const std::vector<std::string> statements{
        "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, username TEXT UNIQUE NOT NULL, "
        "display_name TEXT, email TEXT UNIQUE, password_hash TEXT, auth_provider TEXT NOT NULL "
        "DEFAULT 'local', external_id TEXT, language TEXT NOT NULL DEFAULT 'en', preferences "
        "TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS sessions (token TEXT PRIMARY KEY, user_id TEXT NOT NULL "
        "REFERENCES users(id) ON DELETE CASCADE, created_at INTEGER NOT NULL, expires_at "
        "INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS idx_sessions_user_id ON sessions(user_id)",
        "CREATE INDEX IF NOT EXISTS idx_sessions_expires_at ON sessions(expires_at)",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_external ON users(auth_provider, "
        "external_id) WHERE external_id IS NOT NULL",
    };
    return statements;
}

// Numbers the placeholders as fields are added, so the id's number depends on how many were given.
// With only an email the text is "UPDATE users SET updated_at = ?1, email = ?2 WHERE id = ?3";
// with no field the id is ?2 and just the time changes. update_profile must bind its values in
// this same order.
std::string update_user_statement(bool display_name, bool email, bool language) {
    std::string assignments = "updated_at = ?1";
    int next = 2;
    auto add = [&](bool given, std::string_view column) {
        if (!given) return;
        assignments += ", ";
        assignments += column;
        assignments += " = ?" + std::to_string(next++);
    };
    add(display_name, "display_name");
    add(email, "email");
    add(language, "language");
    return "UPDATE users SET " + assignments + " WHERE id = ?" + std::to_string(next);
}

StoreResult<std::shared_ptr<UserStore>> UserStore::open(const std::string& path,
                                                        const std::string& key,
                                                        StoreOptions options) {
    // An empty passphrase would leave the file unencrypted.
    if (key.empty()) {
        return zorvan::unexpected(UserError::storage("the database key must not be empty"));
    }
    if (!is_uri(path)) {
        std::string dir = directory_part(path);
        int error = 0;
        if (!dir.empty() && !create_private_directories(dir, error)) {
            return zorvan::unexpected(
                UserError::storage("Failed to create data directory: " + os_error_text(error)));
        }
        // This has to come before the pool is built, since SQLite would otherwise create the file
        // itself with its own default mode.
        create_private_file(path);
    }

    auto pool = ConnectionPool::build(path, std::make_unique<SqlCipherInit>(key), options.pool);
    if (!pool) return zorvan::unexpected(UserError::from(pool.error()));
    auto store = std::make_shared<UserStore>(std::move(pool).value(), std::move(options.clock),
                                             options.count_lifetime);
    {
        // The block gives the lease back to the pool before the store is returned. No write turn
        // is needed here, as nobody else holds the store yet.
        auto lease = store->connection();
        if (!lease) return zorvan::unexpected(std::move(lease).error());
        // A database written with another key fails at its first read. Reading the schema
        // table first gets SQLCipher's "file is not a database"; a CREATE as the first
        // read reports the same failure as "out of memory".
        if (auto keyed = (*lease)->execute_batch("SELECT count(*) FROM sqlite_master"); !keyed) {
            return zorvan::unexpected(UserError::from(std::move(keyed).error()));
        }
        // With a write-ahead log readers never wait for a writer, nor a writer for
        // readers. The mode is kept in the file, so every connection follows it.
        if (auto wal = (*lease)->execute_batch("PRAGMA journal_mode=WAL"); !wal) {
            return zorvan::unexpected(UserError::from(std::move(wal).error()));
        }
        for (const std::string& statement : schema_statements()) {
            if (auto done = (*lease)->execute_batch(statement); !done) {
                return zorvan::unexpected(UserError::from(std::move(done).error()));
            }
        }
        zorvan::log::get("accountd::store")->info("User store initialized at {}", path);
    }
    return store;
}

// Callers that write take the lease first and the write turn second. Keep that order everywhere: a
// writer holding the turn while waiting for a connection could face a pool whose connections are
// all held by writers waiting for the turn.
StoreResult<ConnectionPool::Lease> UserStore::connection() {
    auto lease = pool_->get();
    if (!lease) return zorvan::unexpected(UserError::from(lease.error()));
    return std::move(lease).value();
}

StoreResult<UserPage> UserStore::list_users(std::uint32_t limit, std::uint32_t offset) {
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    sqlite::Connection& db = **lease;
    UserPage page;
    auto total = count_users(db);
    if (!total) return zorvan::unexpected(std::move(total).error());
    // The total covers all users whatever the limit and offset, so a page past the end is empty
    // but still carries it.
    page.total = *total;

    auto stmt = db.prepare("SELECT " + std::string(kUserColumns) +
                           " FROM users ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
    if (!stmt) return zorvan::unexpected(UserError::from(std::move(stmt).error()));
    // Widening keeps large values positive. A limit of 4294967295 squeezed into 32 signed bits
    // would be -1, which SQLite reads as no limit.
    if (auto b = stmt->bind({std::int64_t{limit}, std::int64_t{offset}}); !b) {
        return zorvan::unexpected(UserError::from(std::move(b).error()));
    }
    // A step yields an error, the end or a row. An error partway discards the rows already read,
    // so a short page is never passed off as a full one.
    for (;;) {
        auto row = stmt->step();
        if (!row) return zorvan::unexpected(UserError::from(std::move(row).error()));
        if (!*row) break;
        page.users.push_back(row_to_user(*stmt));
    }
    return page;
}

StoreResult<std::uint32_t> UserStore::user_count() {
    // The write counter is read before counting. If a user is added or removed meanwhile, the
    // count is stored under the old number and recent_user_count rejects it once the counter has
    // moved.
    const std::uint64_t writes = user_writes_.load();
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto count = count_users(**lease);
    if (count) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        // The low half of the write counter and the count share one atomic value, so a reader
        // cannot pair one with the wrong other. After 3 writes and with 10 users it is 3 * 2^32 +
        // 10 = 12884901898.
        const std::uint64_t packed = (writes & 0xFFFF'FFFFu) << 32 | *count;
        // The time is stored before the count, so a reader that sees the new count also sees its
        // time or a later one. A packed value that happens to equal kNoCount is not stored, as it
        // would read as no count at all.
        counted_at_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
        if (packed != kNoCount) counted_.store(packed);
    }
    return count;
}

// Answers from memory without a connection. An empty result means that the caller has to ask
// user_count.
std::optional<std::uint32_t> UserStore::recent_user_count() const {
    const std::uint64_t counted = counted_.load();
    if (counted == kNoCount) return std::nullopt;
    if ((counted >> 32) != (user_writes_.load() & 0xFFFF'FFFFu)) return std::nullopt;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto age = std::chrono::nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - counted_at_ns_.load());
    // The age can be negative when another thread stores a newer time after `now` was taken here;
    // that counts as no answer. With a lifetime of zero no count is ever recent.
    if (age < std::chrono::nanoseconds::zero() || age >= count_lifetime_) return std::nullopt;
    return static_cast<std::uint32_t>(counted & 0xFFFF'FFFFu);
}

// Call this after the write has ended. If it came earlier, a count taken before the commit could
// carry the new number and pass as current. Callers also run it when the write failed, which costs
// no more than a recount. Profile and password updates leave it out because they do not change the
// number of users.
void UserStore::users_changed() {
    user_writes_.fetch_add(1);
}

// A column name cannot be a bound parameter, so it is put into the text, while the value is bound.
// Both columns used are unique, so one step is enough.
StoreResult<User> UserStore::get_user_where(std::string_view column, std::string_view value) {
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    // column is one of two fixed names, never outside input.
    auto stmt = (*lease)->prepare("SELECT " + std::string(kUserColumns) + " FROM users WHERE " +
                                  std::string(column) + " = ?1");
    if (!stmt) return zorvan::unexpected(UserError::from(std::move(stmt).error()));
    if (auto b = stmt->bind({value}); !b)
        return zorvan::unexpected(UserError::from(std::move(b).error()));
    auto row = stmt->step();
    if (!row) return zorvan::unexpected(UserError::from(std::move(row).error()));
    if (!*row) return zorvan::unexpected(UserError::user_not_found(std::string(value)));
    return row_to_user(*stmt);
}

StoreResult<User> UserStore::get_user_by_id(std::string_view id) {
    return get_user_where("id", id);
}

StoreResult<User> UserStore::get_user_by_username(std::string_view username) {
    return get_user_where("username", username);
}

// The caller supplies the error for a missing row, because the two lookups must answer
// differently.
StoreResult<UserCredentials> UserStore::get_credentials_where(std::string_view column,
                                                              std::string_view value,
                                                              UserError not_found) {
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto stmt = (*lease)->prepare("SELECT id, password_hash FROM users WHERE " +
                                  std::string(column) + " = ?1");
    if (!stmt) return zorvan::unexpected(UserError::from(std::move(stmt).error()));
    if (auto b = stmt->bind({value}); !b)
        return zorvan::unexpected(UserError::from(std::move(b).error()));
    auto row = stmt->step();
    if (!row) return zorvan::unexpected(UserError::from(std::move(row).error()));
    if (!*row) return zorvan::unexpected(std::move(not_found));
    auto id = stmt->column_text(0);
    // A NULL hash is valid and means an account without a password, as imported users have. A hash
    // of another type also gives no text, so without this check a damaged row would look like such
    // an account.
    if (!id || (!stmt->column_is_null(1) && !stmt->column_text(1))) {
        return zorvan::unexpected(UserError::storage("Invalid column type in credential row"));
    }
    return UserCredentials{std::move(*id), stmt->column_text(1)};
}

StoreResult<UserCredentials> UserStore::get_user_credentials(std::string_view username) {
    // The login path does not reveal whether a name exists.
    return get_credentials_where("username", username, UserError::invalid_credentials());
}

StoreResult<UserCredentials> UserStore::get_user_credentials_by_id(std::string_view id) {
    return get_credentials_where("id", id, UserError::user_not_found(std::string(id)));
}

// Takes no lease or turn and does not touch the write counter; the caller does all three. This
// lets create_account run it inside its transaction. Both timestamps come from the one parameter
// ?5, so they start out equal.
StoreResult<void> UserStore::insert_user(sqlite::Connection& db, std::string_view id,
                                         std::string_view username, std::string_view password_hash,
                                         std::string_view auth_provider, std::int64_t now) {
    auto done = db.execute(
        "INSERT INTO users (id, username, password_hash, auth_provider, language, preferences, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'en', '{}', ?5, ?5)",
        {id, username, password_hash, auth_provider, now});
    if (!done) {
        const DatabaseError& error = done.error();
        // The code alone does not name the column, so the message is searched as well. Other
        // failures go on as general database errors.
        if (error.code == kConstraintUnique &&
            error.message.find("username") != std::string::npos) {
            return zorvan::unexpected(UserError::username_exists(std::string(username)));
        }
        return zorvan::unexpected(UserError::from(std::move(done).error()));
    }
    return {};
}

StoreResult<void> UserStore::update_profile(sqlite::Connection& db, std::string_view id,
                                            std::optional<std::string_view> display_name,
                                            std::optional<std::string_view> email,
                                            std::optional<std::string_view> language,
                                            std::int64_t now) {
    auto stmt = db.prepare(
        update_user_statement(display_name.has_value(), email.has_value(), language.has_value()));
    if (!stmt) return zorvan::unexpected(UserError::from(std::move(stmt).error()));
    // Parameters in statement order: the time, the fields given, then the id.
    std::vector<sqlite::Param> params{now};
    // Same order as in update_user_statement; swapping two fields in only one place would write
    // values into the wrong columns. With only a language the parameters are the time, the
    // language and the id, for ?1 to ?3. An absent field keeps its stored value.
    for (const auto& field : {display_name, email, language}) {
        if (field) params.emplace_back(*field);
    }
    params.emplace_back(id);
    auto bound = stmt->bind(params);
    if (!bound) return zorvan::unexpected(UserError::from(std::move(bound).error()));
    auto changed = stmt->execute();
    if (!changed) return zorvan::unexpected(UserError::from(std::move(changed).error()));
    // SQLite counts matched rows even when the values stay the same, so zero means that the id
    // does not exist.
    if (*changed == 0) return zorvan::unexpected(UserError::user_not_found(std::string(id)));
    return {};
}

StoreResult<void> UserStore::create_user_with_password(std::string_view id,
                                                       std::string_view username,
                                                       std::string_view password_hash,
                                                       std::string_view auth_provider) {
    // Taken before waiting for a connection and a turn, so the row carries the time of the call
    // and not that of the write.
    std::int64_t now = clock_();
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto turn = write_turn();
    auto done = insert_user(**lease, id, username, password_hash, auth_provider, now);
    users_changed();
    return done;
}

StoreResult<Session> UserStore::create_account(std::string_view id, std::string_view username,
                                               std::string_view password_hash,
                                               std::string_view auth_provider,
                                               const NewAccountDetails& details) {
    std::int64_t now = clock_();
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    sqlite::Connection& db = **lease;
    auto turn = write_turn();
    // The user row has to come first, since the session refers to it. The first failing step
    // returns its error and the later ones are not run.
    auto created = in_write_transaction(db, [&]() -> StoreResult<Session> {
        auto inserted = insert_user(db, id, username, password_hash, auth_provider, now);
        if (!inserted) return zorvan::unexpected(std::move(inserted).error());
        // insert_user has stored 'en' as the language, which a given one replaces here. Passing
        // the same `now` keeps updated_at equal to created_at for a new account.
        if (details.display_name || details.email || details.language) {
            auto updated =
                update_profile(db, id, optional_view(details.display_name),
                               optional_view(details.email), optional_view(details.language), now);
            if (!updated) return zorvan::unexpected(std::move(updated).error());
        }
        return insert_session(db, id, details.session_ttl_days);
    });
    users_changed();
    return created;
}

StoreResult<User> UserStore::update_user(std::string_view id,
                                         std::optional<std::string_view> display_name,
                                         std::optional<std::string_view> email,
                                         std::optional<std::string_view> language) {
    std::int64_t now = clock_();
    {
        // The block ends the turn as well as the lease, so the user returned is the row as it
        // stands at the read-back. A write by another thread in between shows up in it, and a
        // deletion gives user_not_found.
        auto lease = connection();
        if (!lease) return zorvan::unexpected(std::move(lease).error());
        auto turn = write_turn();
        auto updated = update_profile(**lease, id, display_name, email, language, now);
        if (!updated) return zorvan::unexpected(std::move(updated).error());
    }
    // The connection is back in the pool before the read-back takes one.
    return get_user_by_id(id);
}

StoreResult<void> UserStore::update_password_hash(std::string_view id,
                                                  std::string_view password_hash) {
    std::int64_t now = clock_();
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto turn = write_turn();
    auto changed =
        (*lease)->execute("UPDATE users SET password_hash = ?1, updated_at = ?2 WHERE id = ?3",
                          {password_hash, now, id});
    if (!changed) return zorvan::unexpected(UserError::from(std::move(changed).error()));
    if (*changed == 0) return zorvan::unexpected(UserError::user_not_found(std::string(id)));
    return {};
}

StoreResult<void> UserStore::delete_user(std::string_view id) {
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto turn = write_turn();
    // Only the user row is named here; its sessions are left to the cascade declared in the
    // schema.
    auto changed = (*lease)->execute("DELETE FROM users WHERE id = ?1", {id});
    users_changed();
    if (!changed) return zorvan::unexpected(UserError::from(std::move(changed).error()));
    if (*changed == 0) return zorvan::unexpected(UserError::user_not_found(std::string(id)));
    return {};
}

StoreResult<void> UserStore::upsert_external_user(std::string_view username,
                                                  std::optional<std::string_view> display_name,
                                                  std::optional<std::string_view> email,
                                                  std::string_view external_id,
                                                  std::string_view auth_provider) {
    std::int64_t now = clock_();
    // Used only when the row is new. For a user imported before, the fresh id is dropped and the
    // stored id, language, preferences and creation time stay.
    std::string id = new_uuid_v4();
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto turn = write_turn();
    // The conflict target repeats the WHERE of the partial index, without which SQLite finds no
    // matching unique index and rejects the statement. `excluded` is the row that would have been
    // inserted. The target covers only the provider and external id pair, so a username or email
    // held by another account still fails as an error.
    auto done = (*lease)->execute(
        "INSERT INTO users (id, username, display_name, email, auth_provider, external_id, "
        "language, preferences, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'en', "
        "'{}', ?7, ?7) ON CONFLICT(auth_provider, external_id) WHERE external_id IS NOT NULL "
        "DO UPDATE SET username = excluded.username, display_name = excluded.display_name, "
        "email = excluded.email, updated_at = excluded.updated_at",
        {std::string_view(id), username, sqlite::optional_param(display_name),
         sqlite::optional_param(email), auth_provider, external_id, now});
    users_changed();
    if (!done) return zorvan::unexpected(UserError::from(std::move(done).error()));
    return {};
}

}  // namespace accountd

namespace accountd {

// Lets a caller tell a taken email from other storage failures. It depends on SQLite's
// table.column wording, so renaming the table or the column means changing this text too.
bool is_email_conflict(const UserError& error) {
    // SQLite names the violated column in its message; the store hands that text on.
    return error.kind() == UserError::Kind::StorageError &&
           error.text().find("UNIQUE constraint failed: users.email") != std::string::npos;
}

}  // namespace accountd
