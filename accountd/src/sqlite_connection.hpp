#pragma once
// A thin owner of one SQLite (SQLCipher) connection and its prepared statements.
// sqlite3.h stays in the .cpp; callers see only these types.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "database_error.hpp"
#include "zorvan/common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace accountd::sqlite {

// A parameter bound to a numbered placeholder: NULL, an integer or a borrowed text.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

inline Param optional_param(const std::optional<std::string_view>& text) {
    return text ? Param(*text) : Param(nullptr);
}

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Binds ?1, ?2, ... in order.
    zorvan::Result<void, DatabaseError> bind(std::span<const Param> params);
    zorvan::Result<void, DatabaseError> bind(std::initializer_list<Param> params) {
        return bind(std::span<const Param>(params.begin(), params.size()));
    }
    // True when a row is ready, false when the statement is done.
    zorvan::Result<bool, DatabaseError> step();
    // Runs to completion; the number of rows changed.
    zorvan::Result<std::int64_t, DatabaseError> execute();

    // Column values of the current row, only when stored with the matching type.
    std::optional<std::string> column_text(int index) const;
    std::optional<std::int64_t> column_int64(int index) const;
    bool column_is_null(int index) const;
    // Back to before the first step, with the bindings cleared, so that the statement
    // holds no read transaction open while it waits to be used again.
    void reset();

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* broken)
        : db_(db), stmt_(stmt), broken_(broken) {}
    DatabaseError last_error() const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool* broken_;  // the connection's
};

class Connection {
  public:
    // Read-write, created when missing, URI names allowed, no per-connection mutex,
    // extended result codes, 5000 ms busy time-out.
    static zorvan::Result<Connection, DatabaseError> open(const std::string& path);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    ~Connection();

    // Runs every statement of the text; the first failure ends the batch.
    zorvan::Result<void, DatabaseError> execute_batch(const std::string& sql);
    zorvan::Result<Statement, DatabaseError> prepare(std::string_view sql);
    // The same, prepared once for this connection and kept; it comes back reset and is
    // valid while the connection lives. Reset it when done.
    zorvan::Result<Statement*, DatabaseError> prepare_cached(std::string_view sql);
    // Prepares, binds and runs a statement that returns no rows; the rows changed.
    zorvan::Result<std::int64_t, DatabaseError> execute(std::string_view sql,
                                                        std::initializer_list<Param> params);
    bool in_transaction() const;
    // Whether it has reported damage, a file that is not a database, a lack of memory or
    // an I/O error. SQLCipher keeps a connection that failed to read a page failing from
    // then on, and SQLite may not recover from the others either: such a connection is
    // not to be used again.
    bool broken() const { return broken_ && *broken_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    DatabaseError last_error() const;

    sqlite3* db_ = nullptr;
    // On the heap, so that statements keep their pointer to it when the connection moves.
    std::unique_ptr<bool> broken_ = std::make_unique<bool>(false);
    std::vector<std::pair<std::string, std::unique_ptr<Statement>>> cached_;
};

// Rolls the connection's transaction back unless it was committed.
class TransactionGuard {
  public:
    explicit TransactionGuard(Connection& db) : db_(db) {}
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard() {
        if (!committed_ && db_.in_transaction()) (void)db_.execute_batch("ROLLBACK");
    }
    void committed() { committed_ = true; }

  private:
    Connection& db_;
    bool committed_ = false;
};

}  // namespace accountd::sqlite
