/*
 * Opens SQLite connections, prepares and runs statements on them, and turns SQLite's result codes
 * into DatabaseError values. A connection gives its statements its raw handle and a pointer to one
 * flag that they all share. Errors built by last_error or execute_batch pass through noted, which
 * sets that flag for serious codes. A statement is bound first, then stepped, and its columns are
 * read while a row is current. Cached statements belong to the connection and are finalized before
 * it closes.
 */
#include "sqlite_connection.hpp"

#include <sqlite3.h>

#include <cstdint>

namespace accountd::sqlite {
namespace {

// SQLITE_TRANSIENT without its C-style cast: SQLite copies the bound text.
const sqlite3_destructor_type kTransient =
    reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

// With a handle, the code and message are those of the latest call on the connection, so this must
// run before another SQLite call replaces them. Without one, rc is all there is to report.
DatabaseError error_of(sqlite3* db, int rc) {
    if (db == nullptr) return {rc, sqlite3_errstr(rc)};
    return {sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// Marks the connection broken when the error is one it may not recover from.
DatabaseError noted(DatabaseError error, bool* broken) {
    // The low byte of an extended code is its primary code. SQLITE_IOERR_READ is 266, and 266 &
    // 0xFF is 10, which is SQLITE_IOERR, so the refined I/O errors match as well.
    switch (error.code & 0xFF) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_NOMEM:
        case SQLITE_IOERR:
            *broken = true;
            break;
        default:
            break;
    }
    return error;
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), broken_(other.broken_) {
    // Leaves the source with nothing to finalize, so the SQLite statement is released once.
    other.stmt_ = nullptr;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::reset() {
    // The return value would only repeat the failure of the last step, which step has already
    // reported. Resetting does not drop bound values, hence the second call.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

DatabaseError Statement::last_error() const {
    return noted(error_of(db_, sqlite3_errcode(db_)), broken_);
}

zorvan::Result<void, DatabaseError> Statement::bind(std::span<const Param> params) {
    int index = 1;
    // Placeholders count from 1. SQLite refuses a parameter beyond the last placeholder, and also
    // a bind on a statement that has been stepped and not reset; a placeholder left out reads as
    // NULL.
    for (const Param& p : params) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(p)) {
            rc = sqlite3_bind_null(stmt_, index);
        } else if (const auto* i = std::get_if<std::int64_t>(&p)) {
            rc = sqlite3_bind_int64(stmt_, index, *i);
        } else {
            std::string_view text = std::get<std::string_view>(p);
            // The length is passed along, so the view needs no terminator, and its text may go
            // away once bind returns.
            rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), kTransient,
                                     SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return zorvan::unexpected(last_error());
        ++index;
    }
    return {};
}

zorvan::Result<bool, DatabaseError> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return zorvan::unexpected(last_error());
}

// Rows the statement yields are dropped. SQLite's count belongs to the latest INSERT, UPDATE or
// DELETE on the connection, so after another kind of statement it is still the older number.
zorvan::Result<std::int64_t, DatabaseError> Statement::execute() {
    for (;;) {
        auto row = step();
        if (!row) return zorvan::unexpected(std::move(row).error());
        if (!*row) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

std::optional<std::string> Statement::column_text(int index) const {
    // The type is tested before the text is fetched, because SQLite would otherwise convert: an
    // integer 7 would come back as "7" instead of no value.
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
    const auto* text = sqlite3_column_text(stmt_, index);
    // Asked for after the text, so that it is the size of the UTF-8 form. The copy below is needed
    // because SQLite's buffer lasts only until the next step, reset or conversion.
    int size = sqlite3_column_bytes(stmt_, index);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_int64(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

zorvan::Result<Connection, DatabaseError> Connection::open(const std::string& path) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves locking to the callers: two threads must not use the connection or its
    // statements at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which has to be closed. The error is taken
        // first because its message lives in that handle; closing a null handle does nothing.
        DatabaseError error = error_of(db, rc);
        sqlite3_close_v2(db);
        return zorvan::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return Connection(db);
}

// Statements keep working after the move, since the handle and the flag they point to stay at the
// same addresses. The source is left without a handle, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), broken_(std::move(other.broken_)), cached_(std::move(other.cached_)) {
    other.db_ = nullptr;
    other.cached_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The old statements go first, while the handle and the flag they refer to still exist.
        cached_.clear();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = other.db_;
        broken_ = std::move(other.broken_);
        cached_ = std::move(other.cached_);
        other.db_ = nullptr;
        other.cached_.clear();
    }
    return *this;
}

Connection::~Connection() {
    cached_.clear();  // finalized before the connection closes
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

zorvan::Result<Statement*, DatabaseError> Connection::prepare_cached(std::string_view sql) {
    // A linear search for the exact text, so SQL that differs by a single space is a separate
    // entry. Asking again for the same text resets the one shared statement, which ends any use
    // still in progress.
    for (auto& [text, statement] : cached_) {
        if (text == sql) {
            statement->reset();
            return statement.get();
        }
    }
    auto prepared = prepare(sql);
    if (!prepared) return zorvan::unexpected(std::move(prepared).error());
    // The vector may move its entries as it grows, but each statement has its own heap object, so
    // pointers handed out earlier stay valid.
    cached_.emplace_back(std::string(sql), std::make_unique<Statement>(std::move(*prepared)));
    return cached_.back().second.get();
}

DatabaseError Connection::last_error() const {
    return noted(error_of(db_, sqlite3_errcode(db_)), broken_.get());
}

zorvan::Result<void, DatabaseError> Connection::execute_batch(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message is copied into the error before SQLite's buffer is freed. Statements that
        // ran before the failing one are not undone here.
        DatabaseError error{sqlite3_extended_errcode(db_),
                            message != nullptr ? message : sqlite3_errstr(rc)};
        sqlite3_free(message);
        return zorvan::unexpected(noted(std::move(error), broken_.get()));
    }
    return {};
}

zorvan::Result<Statement, DatabaseError> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // No tail pointer is passed, so only the first statement of the text is compiled;
    // execute_batch is for several.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return zorvan::unexpected(last_error());
    }
    return Statement(db_, stmt, broken_.get());
}

zorvan::Result<std::int64_t, DatabaseError> Connection::execute(
    std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = prepare(sql);
    if (!stmt) return zorvan::unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(params); !bound)
        return zorvan::unexpected(std::move(bound).error());
    return stmt->execute();
}

bool Connection::in_transaction() const {
    // Autocommit is off between BEGIN and the end of the transaction. SQLite rolls back by itself
    // after some errors, and this then returns false, which spares TransactionGuard a ROLLBACK
    // that would fail.
    return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace accountd::sqlite
