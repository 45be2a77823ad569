// Sessions and preferences of UserStore, on the same pool as the user operations.

#include <array>
#include <limits>

#include "crypto.hpp"
#include "user_store.hpp"

namespace accountd {
namespace {

// Turns a lifetime in days into the seconds that clock_() counts: 30 days are 2592000.
constexpr std::int64_t kSecondsPerDay = 86400;

// Reads the preferences text of one user on the given connection.
StoreResult<std::optional<std::string>> read_preferences(sqlite::Connection& db,
                                                         std::string_view user_id) {
    auto stmt = db.prepare("SELECT preferences FROM users WHERE id = ?1");
    if (!stmt) return zorvan::unexpected(UserError::from(std::move(stmt).error()));
    if (auto b = stmt->bind({user_id}); !b) {
        return zorvan::unexpected(UserError::from(std::move(b).error()));
    }
    auto row = stmt->step();
    if (!row) return zorvan::unexpected(UserError::from(std::move(row).error()));
    // An absent row is an error, while a row whose column yields no text comes back as an empty
    // optional, which parse_preferences turns into an empty object.
    if (!*row) return zorvan::unexpected(UserError::user_not_found(std::string(user_id)));
    return stmt->column_text(0);
}

}  // namespace

// Runs on a connection the caller already holds, during the caller's write turn, so it can stand
// alone in create_session or be one step of a larger transaction. The token is 32 random bytes
// written as 64 hex digits, and the returned Session is where the caller gets it in plain.
StoreResult<Session> UserStore::insert_session(sqlite::Connection& db, std::string_view user_id,
                                               std::uint32_t ttl_days) {
    std::int64_t created_at = clock_();
    // A created_at of 1000 and one day give 87400. Even the largest ttl_days, 4294967295, adds
    // only about 3.7e14 seconds, far within 64 bits.
    std::int64_t expires_at = created_at + static_cast<std::int64_t>(ttl_days) * kSecondsPerDay;
    std::array<std::uint8_t, 32> bytes{};
    // Leaving here keeps an array that was not properly filled from becoming a token; nothing has
    // been written yet.
    if (!fill_random(bytes)) {
        return zorvan::unexpected(UserError::internal("random generator unavailable"));
    }
    std::string token = to_hex(bytes);
    // Only the digest is stored: a copy of the database does not yield usable tokens.
    std::string digest = sha256_hex(token);
    auto done = db.execute(
        "INSERT INTO sessions (token, user_id, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)",
        {std::string_view(digest), user_id, created_at, expires_at});
    if (!done) return zorvan::unexpected(UserError::from(std::move(done).error()));
    return Session{std::move(token), std::string(user_id), created_at, expires_at};
}

StoreResult<Session> UserStore::create_session(std::string_view user_id, std::uint32_t ttl_days) {
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    // The turn comes after the connection, so a caller still without a connection does not hold up
    // writers that have one. Being declared later, it also ends first, before the lease is given
    // up.
    auto turn = write_turn();
    return insert_session(**lease, user_id, ttl_days);
}

// Looks the session up by the digest of the given token. A valid session costs one SELECT and no
// write turn; only an expired one goes on to write.
StoreResult<Session> UserStore::validate_session(std::string_view token) {
    std::int64_t now = clock_();
    std::string digest = sha256_hex(token);
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    sqlite::Connection& db = **lease;
    Session session;
    {
        // The enclosing block ends this statement before the DELETE below: the connection should
        // not sit in an open read while it waits for its write turn and then asks for the write
        // lock.
        auto stmt = db.prepare(
            "SELECT token, user_id, created_at, expires_at FROM sessions WHERE token = ?1");
        if (!stmt) return zorvan::unexpected(UserError::from(std::move(stmt).error()));
        if (auto b = stmt->bind({std::string_view(digest)}); !b) {
            return zorvan::unexpected(UserError::from(std::move(b).error()));
        }
        auto row = stmt->step();
        if (!row) return zorvan::unexpected(UserError::from(std::move(row).error()));
        if (!*row) return zorvan::unexpected(UserError::invalid_session());
        auto stored = stmt->column_text(0);
        auto user_id = stmt->column_text(1);
        auto created_at = stmt->column_int64(2);
        auto expires_at = stmt->column_int64(3);
        // The stored digest is read only for this type check. The Session built below carries the
        // caller's plain token instead, since the digest would be of no use to a client.
        if (!stored || !user_id || !created_at || !expires_at) {
            return zorvan::unexpected(UserError::storage("Invalid column type in session row"));
        }
        session = Session{std::string(token), std::move(*user_id), *created_at, *expires_at};
    }
    // The last second still counts: with expires_at 1000 the session passes at 1000 and is expired
    // at 1001. cleanup_expired_sessions uses the same strict comparison, so it does not remove a
    // session that would pass here.
    if (session.expires_at < now) {
        // A failed delete leaves the row for the clean-up task; the answer is the same.
        auto turn = write_turn();
        (void)db.execute("DELETE FROM sessions WHERE token = ?1", {std::string_view(digest)});
        return zorvan::unexpected(UserError::session_expired());
    }
    return session;
}

StoreResult<void> UserStore::delete_session(std::string_view token) {
    std::string digest = sha256_hex(token);
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto turn = write_turn();
    // The number of deleted rows is not looked at, so logging out with an unknown or already
    // deleted token succeeds.
    auto done =
        (*lease)->execute("DELETE FROM sessions WHERE token = ?1", {std::string_view(digest)});
    if (!done) return zorvan::unexpected(UserError::from(std::move(done).error()));
    return {};
}

StoreResult<void> UserStore::delete_user_sessions(std::string_view user_id) {
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto turn = write_turn();
    // A user without sessions is no error either, and an unknown user_id gives the same success.
    auto done = (*lease)->execute("DELETE FROM sessions WHERE user_id = ?1", {user_id});
    if (!done) return zorvan::unexpected(UserError::from(std::move(done).error()));
    return {};
}

StoreResult<std::uint32_t> UserStore::cleanup_expired_sessions() {
    std::int64_t now = clock_();
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto turn = write_turn();
    auto done = (*lease)->execute("DELETE FROM sessions WHERE expires_at < ?1", {now});
    if (!done) return zorvan::unexpected(UserError::from(std::move(done).error()));
    std::int64_t count = *done;
    // The row count is 64 bits wide; a count of 5000000000 is reported as 4294967295 instead of
    // wrapping to 705032704.
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(count);
}

StoreResult<nlohmann::json> UserStore::get_preference(std::string_view user_id,
                                                      std::string_view key) {
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    auto text = read_preferences(**lease, user_id);
    if (!text) return zorvan::unexpected(std::move(text).error());
    nlohmann::json preferences = parse_preferences(*text);
    if (preferences.is_object()) {
        auto it = preferences.find(key);
        if (it != preferences.end()) return *it;
    }
    // An absent key gives JSON null, so a caller cannot tell it from a key stored as null. An
    // absent user is an error from read_preferences.
    return nlohmann::json(nullptr);
}

StoreResult<nlohmann::json> UserStore::set_preference(std::string_view user_id,
                                                      std::string_view key,
                                                      const nlohmann::json& value) {
    std::int64_t now = clock_();
    auto lease = connection();
    if (!lease) return zorvan::unexpected(std::move(lease).error());
    sqlite::Connection& db = **lease;
    auto turn = write_turn();
    // The read belongs inside the transaction: two callers setting different keys of one user
    // would otherwise start from the same text, and the later write would drop the earlier key. An
    // error returned from the body rolls back.
    return in_write_transaction(db, [&]() -> StoreResult<nlohmann::json> {
        auto text = read_preferences(db, user_id);
        if (!text) return zorvan::unexpected(std::move(text).error());
        nlohmann::json preferences = parse_preferences(*text);
        // Valid JSON of another kind than an object goes on unchanged.
        if (preferences.is_object()) preferences[std::string(key)] = value;
        std::string written;
        try {
            // Strict handling throws on strings that are not valid UTF-8. The exception becomes a
            // serialization error here, and the stored text stays as it was.
            written = preferences.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception& e) {
            return zorvan::unexpected(UserError::serialization(JsonError{e.what()}));
        }
        auto updated =
            db.execute("UPDATE users SET preferences = ?1, updated_at = ?2 WHERE id = ?3",
                       {std::string_view(written), now, user_id});
        if (!updated) return zorvan::unexpected(UserError::from(std::move(updated).error()));
        // The result is the whole document, not just the new value: setting b to 2 in {"a":1}
        // returns {"a":1,"b":2}.
        return preferences;
    });
}

}  // namespace accountd
