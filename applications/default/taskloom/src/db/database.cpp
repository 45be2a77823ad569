/*
 * Keeps workflows, their ordered steps, and the runs and step executions made from them in one
 * SQLite connection. Opening a store creates the schema, adds a missing slug column and switches
 * on foreign keys, which the later methods rely on. Single-table methods prepare a statement, bind
 * in parameter order and step it, while changes spanning several statements go through
 * in_transaction, which rolls back on an error. Step orders are unique within a workflow, so
 * deleting or moving a step renumbers its neighbours by way of values outside the 32-bit range.
 * The status 'running' marks what is unfinished, and interrupt_runs depends on it.
 */
#include "db/database.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace taskloom {

namespace {

constexpr const char* kLogTarget = "taskloom::db";

// Runs at every open, hence IF NOT EXISTS throughout. An existing table is left as it is, so a
// column added here also needs a migration, as slug has. Deleting a workflow or run cascades, but
// step_executions.step_id has no cascade: a step can't be deleted while executions refer to it.
const char* const kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS workflows (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT NOT NULL DEFAULT '',
    description TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    version INTEGER DEFAULT 1,
    is_active INTEGER DEFAULT 1
))",
    R"(CREATE TABLE IF NOT EXISTS workflow_steps (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
    step_order INTEGER NOT NULL,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    tools TEXT,
    timeout_seconds INTEGER DEFAULT 300,
    max_retries INTEGER DEFAULT 2,
    UNIQUE(workflow_id, step_order)
))",
    R"(CREATE TABLE IF NOT EXISTS workflow_runs (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    error TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS step_executions (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES workflow_runs(id) ON DELETE CASCADE,
    step_id TEXT NOT NULL REFERENCES workflow_steps(id),
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    output TEXT,
    error TEXT,
    tool_calls TEXT
))",
    "CREATE INDEX IF NOT EXISTS idx_workflow_steps_workflow_id ON workflow_steps(workflow_id)",
    "CREATE INDEX IF NOT EXISTS idx_workflow_runs_workflow_id ON workflow_runs(workflow_id)",
    "CREATE INDEX IF NOT EXISTS idx_step_executions_run_id ON step_executions(run_id)",
};

// read_workflow reads these columns by position, so the two must change together. Callers append
// their own WHERE clause.
constexpr const char* kWorkflowColumns =
    "SELECT id, name, COALESCE(slug, ''), description, created_at, updated_at, version, "
    "is_active\n             FROM workflows";

// Orders are 32-bit; during a shift the moving rows pass through values above that
// range, so no intermediate row meets the unique order of a row not yet moved.
constexpr std::int64_t kShiftOffset = std::int64_t{1} << 34;
// Tells lifted rows from real ones. Real orders end at 2^31 - 1, and a lifted order is 2^34 plus
// at most a 32-bit value and a delta of one, so it stays above 2^33.
constexpr std::int64_t kShiftFloor = std::int64_t{1} << 33;
// Lies above every lifted order, so the step being moved can wait here without being caught by
// either update in shift_orders.
constexpr std::int64_t kParked = std::int64_t{1} << 36;

// SQLite's message describes the connection's most recent call, so this has to run before the
// connection is used again. A null handle means SQLite could not allocate one.
Error sqlite_error(sqlite3* db) {
    return Error(db ? sqlite3_errmsg(db) : "out of memory");
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

// Owns one prepared statement. A failed prepare is remembered, binds then do nothing, and step()
// returns the error, so a chain of binds needs no check in between. Binds fill ?1, ?2 and so on in
// call order, and there is no reset, so each execution needs a new Statement. The column readers
// may be used only after step() has returned true.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // The -1 makes SQLite read up to the terminating NUL; only the first statement in the text
        // is compiled.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            error_ = sqlite_error(db);
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    // Finalizing a null statement is a no-op, so a failed prepare needs no special case.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    const Error& error() const { return error_; }

    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so temporaries such as
    // rfc3339_text(now) may be bound. The length is passed along, so a NUL inside the text doesn't
    // cut it short.
    Statement& bind(const std::string& text) {
        ++index_;
        if (ok()) sqlite3_bind_text(stmt_, index_, text.data(), static_cast<int>(text.size()),
                                    SQLITE_TRANSIENT);
        return *this;
    }
    // No value is stored as NULL, which is distinct from an empty string. The index is advanced
    // here only on the NULL path, because the text overload advances it itself.
    Statement& bind(const std::optional<std::string>& text) {
        if (text) return bind(*text);
        ++index_;
        if (ok()) sqlite3_bind_null(stmt_, index_);
        return *this;
    }
    Statement& bind(std::int64_t value) {
        ++index_;
        if (ok()) sqlite3_bind_int64(stmt_, index_, value);
        return *this;
    }

    // SQLITE_ROW or SQLITE_DONE, or the error.
    Outcome<bool> step() {
        if (!ok()) return zorvan::unexpected(error_);
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return zorvan::unexpected(sqlite_error(db_));
    }

    // One step is enough for INSERT, UPDATE and DELETE without returned rows. Changing no row
    // counts as success, so an update with an unknown id reports no error.
    Outcome<void> run() {
        auto stepped = step();
        if (!stepped) return zorvan::unexpected(stepped.error());
        return {};
    }

    // The column reading rules: TEXT with valid UTF-8, INTEGER within 32 bits, NULL only
    // where optional.
    Outcome<std::string> text(int column) const {
        // The type is asked for before the value, because sqlite3_column_text may convert the
        // column. This way a number is reported as a type error instead of being turned into text.
        int type = sqlite3_column_type(stmt_, column);
        if (type != SQLITE_TEXT) return type_error(column, type);
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // The byte count is asked for after the text call, so that it belongs to the UTF-8 form
        // just fetched.
        std::string value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
        if (!zorvan::valid_utf8(value)) {
            return fail(fmt::format("Invalid UTF-8 in column {} ({})", column, name(column)));
        }
        return value;
    }
    Outcome<std::optional<std::string>> optional_text(int column) const {
        // Only NULL becomes an empty optional; a number or blob is still an error, through text().
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
        auto value = text(column);
        if (!value) return zorvan::unexpected(value.error());
        return std::optional<std::string>(std::move(*value));
    }
    Outcome<std::int32_t> int32(int column) const {
        int type = sqlite3_column_type(stmt_, column);
        if (type != SQLITE_INTEGER) return type_error(column, type);
        std::int64_t value = sqlite3_column_int64(stmt_, column);
        // A value such as 2147483648 is reported instead of being wrapped to a negative number by
        // the cast.
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max()) {
            return fail(fmt::format("Integer {} out of range at index {}", value, column));
        }
        return static_cast<std::int32_t>(value);
    }

  private:
    std::string name(int column) const {
        const char* n = sqlite3_column_name(stmt_, column);
        return n ? n : "";
    }
    zorvan::Unexpected<Error> type_error(int column, int type) const {
        return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                column, name(column)));
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    Error error_;
    int index_ = 0;
};

// Two levels are needed so that __LINE__ is expanded before it is pasted; with one, every use
// would declare the same name.
#define TASKLOOM_CAT2(a, b) a##b
#define TASKLOOM_CAT(a, b) TASKLOOM_CAT2(a, b)
// Returns the error from the enclosing function or lambda, or moves the value into target. It
// expands to several statements, so it can't be the body of an if without braces, and two uses
// can't share a line.
#define TRY_SET(target, expr)                                                      \
    auto TASKLOOM_CAT(read_, __LINE__) = (expr);                                   \
    if (!TASKLOOM_CAT(read_, __LINE__))                                            \
        return zorvan::unexpected(TASKLOOM_CAT(read_, __LINE__).error());          \
    target = std::move(*TASKLOOM_CAT(read_, __LINE__))

// Positions follow kWorkflowColumns. The first column that can't be read fails the whole row.
Outcome<Workflow> read_workflow(const Statement& row) {
    Workflow w;
    TRY_SET(w.id, row.text(0));
    TRY_SET(w.name, row.text(1));
    TRY_SET(w.slug, row.text(2));
    TRY_SET(w.description, row.optional_text(3));
    std::string created, updated;
    TRY_SET(created, row.text(4));
    TRY_SET(updated, row.text(5));
    // The stored times are first checked as text and then parsed, so a column of another type is
    // an error before read_time sees it.
    w.created_at = read_time(created);
    w.updated_at = read_time(updated);
    TRY_SET(w.version, row.int32(6));
    std::int32_t active = 0;
    // version and is_active may be NULL by the schema, but int32 accepts only integers, so a NULL
    // in either fails the row.
    TRY_SET(active, row.int32(7));
    w.is_active = active != 0;
    return w;
}

// Positions follow the SELECT in get_steps.
Outcome<WorkflowStep> read_step(const Statement& row) {
    WorkflowStep s;
    TRY_SET(s.id, row.text(0));
    TRY_SET(s.workflow_id, row.text(1));
    TRY_SET(s.step_order, row.int32(2));
    TRY_SET(s.name, row.text(3));
    TRY_SET(s.prompt, row.text(4));
    TRY_SET(s.tools, row.optional_text(5));
    TRY_SET(s.timeout_seconds, row.int32(6));
    TRY_SET(s.max_retries, row.int32(7));
    return s;
}

// Runs each statement in the text and discards any rows. SQLite allocates the message, so it is
// released with sqlite3_free, after the Error has been built from it.
Outcome<void> exec_batch(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Error error(message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        return zorvan::unexpected(std::move(error));
    }
    return {};
}

}  // namespace

Outcome<Database> Database::open(const std::string& path) {
    constexpr const char* kOpenFailed = "Failed to open database";
    // c_str() would end at the NUL, and SQLite would open or create a file with a shorter name.
    if (path.find('\0') != std::string::npos) {
        return zorvan::unexpected(Error("path contains a NUL byte").context(kOpenFailed));
    }
    // A plain file name. Debian's library reads names that begin with "file:" as URIs
    // whatever the open flags say; "./" in front keeps such a name a file name.
    const std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed. Without one, only the result code can be described.
        Error error = raw ? sqlite_error(raw) : Error(sqlite3_errstr(rc));
        sqlite3_close(raw);
        return zorvan::unexpected(error.context(kOpenFailed));
    }
    // From here the Database owns the handle, so the early returns below close it.
    Database db(raw);
    sqlite3_extended_result_codes(raw, 1);
    // A call that meets another connection's lock retries for up to 5000 ms before it reports
    // busy.
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) {
        return zorvan::unexpected(sqlite_error(raw).context(kOpenFailed));
    }
    // Debian's library leaves enforcement off by default.
    if (auto on = exec_batch(raw, "PRAGMA foreign_keys = ON"); !on) {
        return zorvan::unexpected(on.error().context(kOpenFailed));
    }
    for (const char* statement : kSchema) {
        if (auto done = exec_batch(raw, statement); !done) {
            return zorvan::unexpected(done.error().context("Failed to initialize database schema"));
        }
    }
    // A table just created by the schema already has the column; only a table that existed without
    // it needs migrating. The inner block finalizes the query before the migration and the journal
    // switch, since SQLite won't change to WAL while another statement is active.
    bool has_slug = false;
    {
        Statement check(raw, "SELECT COUNT(*) > 0 FROM pragma_table_info('workflows') WHERE name = 'slug'");
        auto row = check.step();
        if (row && *row) {
            auto present = check.int32(0);
            has_slug = present && *present != 0;
        }
    }
    if (!has_slug) {
        if (auto migrated = db.migrate(); !migrated) return zorvan::unexpected(migrated.error());
    }
    // A commit then costs one sync of the log instead of the journal's several, with the
    // same durability (each key typed in a workflow's name is one). Where the log can't be
    // kept (a read-only folder), the journal stays.
    (void)exec_batch(raw, "PRAGMA journal_mode = WAL");
    return db;
}

// The new column and the slugs are committed together. If any part fails, the rollback removes the
// column again, and the next open finds it missing and starts over.
Outcome<void> Database::migrate() {
    auto log = zorvan::log::get(kLogTarget);
    log->info("Migrating database: adding slug column to workflows");
    std::size_t count = 0;
    auto body = [&]() -> Outcome<void> {
        if (auto added = exec_batch(db_, "ALTER TABLE workflows ADD COLUMN slug TEXT NOT NULL DEFAULT ''");
            !added) {
            return zorvan::unexpected(added.error().context("Failed to add slug column"));
        }
        // Rows are collected first so that the SELECT is finalized before the same table is
        // updated.
        std::vector<std::pair<std::string, std::string>> rows;
        {
            Statement query(db_, "SELECT id, name FROM workflows");
            if (!query.ok()) return zorvan::unexpected(query.error());
            for (;;) {
                auto row = query.step();
                if (!row || !*row) break;
                auto id = query.text(0);
                auto name = query.text(1);
                // A row whose id or name doesn't read as text is left out and keeps the column's
                // default slug.
                if (id && name) rows.emplace_back(std::move(*id), std::move(*name));
            }
        }
        for (const auto& [id, name] : rows) {
            Statement update(db_, "UPDATE workflows SET slug = ?1 WHERE id = ?2");
            if (auto done = update.bind(slugify(name)).bind(id).run(); !done) return done;
        }
        count = rows.size();
        return {};
    };
    if (auto done = in_transaction(body); !done) return done;
    log->info("Migration complete: generated slugs for {} workflows", count);
    return {};
}

// IMMEDIATE takes the write lock at the start, so a body that reads and then writes can't find
// another writer in between. Transactions don't nest: calling this from inside a body makes BEGIN
// fail. Statements local to the body are finalized before COMMIT or ROLLBACK.
Outcome<void> Database::in_transaction(const std::function<Outcome<void>()>& body) {
    if (auto begun = exec_batch(db_, "BEGIN IMMEDIATE"); !begun) return begun;
    auto done = body();
    if (done) {
        auto committed = exec_batch(db_, "COMMIT");
        if (committed) return {};
        // A COMMIT that fails, for instance on a busy database, can leave the transaction open, so
        // it goes on to the rollback as well. The rollback's own result is dropped and the caller
        // sees the first error.
        done = std::move(committed);
    }
    (void)exec_batch(db_, "ROLLBACK");
    return done;
}

// The source is left null, and closing a null handle does nothing, so the connection is closed
// once.
Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // The connection held so far is closed before the new one is taken over; the
        // self-assignment check keeps that from closing the handle being kept.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() {
    sqlite3_close_v2(db_);
}

// The returned run carries the id and start time written to the row. With foreign keys on, an
// unknown workflow makes the insert fail.
Outcome<WorkflowRun> Database::create_run(const std::string& workflow_id) {
    WorkflowRun run{new_id(), workflow_id, now_utc(), std::nullopt, "running", std::nullopt};
    Statement insert(db_,
                     "INSERT INTO workflow_runs (id, workflow_id, started_at, status) VALUES (?1, ?2, ?3, 'running')");
    if (auto done = insert.bind(run.id).bind(workflow_id).bind(rfc3339_text(run.started_at)).run(); !done) {
        return zorvan::unexpected(done.error());
    }
    return run;
}

// A workflow with no steps, or an unknown id, gives an empty list and no error, while one
// unreadable row fails the whole call.
Outcome<std::vector<WorkflowStep>> Database::get_steps(const std::string& workflow_id) {
    Statement query(db_,
                    "SELECT id, workflow_id, step_order, name, prompt, tools, timeout_seconds, max_retries\n"
                    "FROM workflow_steps WHERE workflow_id = ?1 ORDER BY step_order");
    query.bind(workflow_id);
    std::vector<WorkflowStep> steps;
    for (;;) {
        auto row = query.step();
        if (!row) return zorvan::unexpected(row.error());
        if (!*row) break;
        auto step = read_step(query);
        if (!step) return zorvan::unexpected(step.error());
        steps.push_back(std::move(*step));
    }
    return steps;
}

Outcome<void> Database::complete_step_execution(const std::string& execution_id, bool success,
                                                const std::optional<std::string>& output,
                                                const std::optional<std::string>& error,
                                                const std::optional<std::string>& tool_calls) {
    Statement update(db_,
                     "UPDATE step_executions SET completed_at = ?1, status = ?2, output = ?3, error = ?4, tool_calls = ?5 WHERE id = ?6");
    // Binds follow ?1 to ?6, with the id last. Output, error and tool calls are replaced even when
    // no value is given, in which case they become NULL.
    return update.bind(rfc3339_text(now_utc()))
        .bind(std::string(success ? "completed" : "failed"))
        .bind(output)
        .bind(error)
        .bind(tool_calls)
        .bind(execution_id)
        .run();
}

Outcome<void> Database::complete_run(const std::string& run_id, bool success,
                                     const std::optional<std::string>& error) {
    Statement update(db_, "UPDATE workflow_runs SET completed_at = ?1, status = ?2, error = ?3 WHERE id = ?4");
    // The status leaves 'running' here, which takes the run out of reach of interrupt_runs.
    // Without an error text the column is set to NULL.
    return update.bind(rfc3339_text(now_utc()))
        .bind(std::string(success ? "completed" : "failed"))
        .bind(error)
        .bind(run_id)
        .run();
}

Outcome<void> Database::interrupt_runs(const std::string& workflow_id, const std::string& error) {
    return in_transaction([&]() -> Outcome<void> {
        const std::string now = rfc3339_text(now_utc());
        // Steps go before runs because the subquery finds the runs by their 'running' status. The
        // other way round, the runs would already be 'failed' and their steps would stay
        // 'running'. Both updates use the same time, and finished rows are untouched.
        Statement steps(db_,
                        "UPDATE step_executions SET completed_at = ?1, status = 'failed', error = ?2 "
                        "WHERE status = 'running' AND run_id IN "
                        "(SELECT id FROM workflow_runs WHERE workflow_id = ?3 AND status = 'running')");
        if (auto done = steps.bind(now).bind(error).bind(workflow_id).run(); !done) return done;
        Statement runs(db_,
                       "UPDATE workflow_runs SET completed_at = ?1, status = 'failed', error = ?2 "
                       "WHERE workflow_id = ?3 AND status = 'running'");
        return runs.bind(now).bind(error).bind(workflow_id).run();
    });
}

// Finds the run with the latest start, then maps its step ids to status and output. A workflow
// that has never run gives an empty map, and a step the run has not reached has no entry.
Outcome<std::map<std::string, StepStatus>> Database::latest_run_step_statuses(
    const std::string& workflow_id) {
    std::map<std::string, StepStatus> statuses;
    std::string run_id;
    {
        Statement latest(db_,
                         "SELECT id FROM workflow_runs WHERE workflow_id = ?1 ORDER BY started_at DESC LIMIT 1");
        if (!latest.ok()) return zorvan::unexpected(latest.error());
        latest.bind(workflow_id);
        auto row = latest.step();
        if (!row || !*row) return statuses;
        auto id = latest.text(0);
        if (!id) return statuses;
        run_id = std::move(*id);
    }
    // Executions are selected by run alone, so results of earlier runs don't mix in.
    Statement query(db_, "SELECT step_id, status, output FROM step_executions WHERE run_id = ?1");
    query.bind(run_id);
    for (;;) {
        auto row = query.step();
        if (!row) return zorvan::unexpected(row.error());
        if (!*row) break;
        auto step_id = query.text(0);
        if (!step_id) return zorvan::unexpected(step_id.error());
        auto status = query.text(1);
        if (!status) return zorvan::unexpected(status.error());
        auto output = query.optional_text(2);
        if (!output) return zorvan::unexpected(output.error());
        statuses[*step_id] = StepStatus{std::move(*status), std::move(*output)};
    }
    return statuses;
}

// Most recently updated first, so renaming or touching a workflow moves it towards the front.
// Deactivated workflows are left out.
Outcome<std::vector<Workflow>> Database::active_workflows() {
    std::string sql = std::string(kWorkflowColumns) + " WHERE is_active = 1 ORDER BY updated_at DESC";
    Statement query(db_, sql.c_str());
    std::vector<Workflow> out;
    for (;;) {
        auto row = query.step();
        if (!row) return zorvan::unexpected(row.error());
        if (!*row) break;
        auto workflow = read_workflow(query);
        if (!workflow) return zorvan::unexpected(workflow.error());
        out.push_back(std::move(*workflow));
    }
    return out;
}

// A workflow without steps forms no group and is missing from the map, so a missing entry means
// zero. Deactivated workflows are counted too.
Outcome<std::map<std::string, std::int32_t>> Database::step_counts() {
    Statement query(db_, "SELECT workflow_id, COUNT(*) FROM workflow_steps GROUP BY workflow_id");
    std::map<std::string, std::int32_t> out;
    for (;;) {
        auto row = query.step();
        if (!row) return zorvan::unexpected(row.error());
        if (!*row) break;
        auto id = query.text(0);
        auto count = query.int32(1);
        if (!id) return zorvan::unexpected(id.error());
        if (!count) return zorvan::unexpected(count.error());
        out.emplace(std::move(*id), *count);
    }
    return out;
}

// Finds deactivated workflows as well, unlike active_workflows. An unknown id is an error, not an
// empty result.
Outcome<Workflow> Database::find_workflow(const std::string& id) {
    std::string sql = std::string(kWorkflowColumns) + " WHERE id = ?1";
    Statement query(db_, sql.c_str());
    query.bind(id);
    auto row = query.step();
    if (!row) return zorvan::unexpected(row.error());
    if (!*row) return fail("Query returned no rows");
    return read_workflow(query);
}

Outcome<void> Database::insert_workflow(const Workflow& w) {
    Statement insert(db_,
                     "INSERT INTO workflows (id, name, slug, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    // version and is_active are not written, so the row gets the schema's defaults of 1 whatever w
    // holds.
    return insert.bind(w.id)
        .bind(w.name)
        .bind(w.slug)
        .bind(w.description)
        .bind(rfc3339_text(w.created_at))
        .bind(rfc3339_text(w.updated_at))
        .run();
}

// The slug is stored as passed and not derived here, so the caller has to supply one that goes
// with the name.
Outcome<void> Database::rename_workflow(const std::string& id, const std::string& name,
                                        const std::string& slug, UtcTime now) {
    Statement update(db_, "UPDATE workflows SET name = ?1, slug = ?2, updated_at = ?3 WHERE id = ?4");
    return update.bind(name).bind(slug).bind(rfc3339_text(now)).bind(id).run();
}

// The row stays, and so do its steps and runs: no DELETE happens, so no cascade starts.
// active_workflows merely stops listing it.
Outcome<void> Database::deactivate_workflow(const std::string& id) {
    Statement update(db_, "UPDATE workflows SET is_active = 0 WHERE id = ?1");
    return update.bind(id).run();
}

Outcome<std::int32_t> Database::max_step_order(const std::string& workflow_id) {
    // An aggregate without GROUP BY yields a row even when nothing matches, and COALESCE turns its
    // NULL into 0 for a workflow without steps.
    Statement query(db_, "SELECT COALESCE(MAX(step_order), 0) FROM workflow_steps WHERE workflow_id = ?1");
    query.bind(workflow_id);
    auto row = query.step();
    if (!row) return zorvan::unexpected(row.error());
    if (!*row) return fail("Query returned no rows");
    return query.int32(0);
}

Outcome<void> Database::insert_step(const std::string& id, const std::string& workflow_id,
                                    std::int32_t step_order, const std::string& name,
                                    const std::string& prompt) {
    // An order already used in the workflow violates the unique constraint and fails. Timeout and
    // retries take the defaults of 300 and 2, and tools stays NULL.
    Statement insert(db_,
                     "INSERT INTO workflow_steps (id, workflow_id, step_order, name, prompt) VALUES (?1, ?2, ?3, ?4, ?5)");
    return insert.bind(id).bind(workflow_id).bind(std::int64_t{step_order}).bind(name).bind(prompt).run();
}

Outcome<void> Database::touch_workflow(const std::string& id, UtcTime now) {
    Statement update(db_, "UPDATE workflows SET updated_at = ?1 WHERE id = ?2");
    return update.bind(rfc3339_text(now)).bind(id).run();
}

Outcome<void> Database::update_step_texts(const std::string& id, const std::string& name,
                                          const std::string& prompt) {
    // Leaves the workflow's updated_at alone; touch_workflow is the separate call for that.
    Statement update(db_, "UPDATE workflow_steps SET name = ?1, prompt = ?2 WHERE id = ?3");
    return update.bind(name).bind(prompt).bind(id).run();
}

namespace {

// Adds delta to the orders of the workflow's steps in [low, high], through values outside
// every real order so that no row meets another on the way.
Outcome<void> shift_orders(sqlite3* db, const std::string& workflow_id, std::int64_t low,
                           std::int64_t high, std::int64_t delta) {
    // SQLite checks uniqueness row by row, so adding 1 directly to orders 1, 2, 3 could collide at
    // 2. With a delta of -1, order 3 is lifted to 17179869186, which is 2^34 + 2. A range whose
    // low exceeds its high changes nothing.
    Statement lift(db,
                   "UPDATE workflow_steps SET step_order = step_order + ?4\n"
                   "             WHERE workflow_id = ?1 AND step_order >= ?2 AND step_order <= ?3");
    if (auto done = lift.bind(workflow_id).bind(low).bind(high).bind(delta + kShiftOffset).run(); !done) {
        return done;
    }
    // Subtracting 2^34 turns 17179869186 into the final 2. The bounds select the rows just lifted,
    // leaving out real orders below and a parked step at the top.
    Statement settle(db,
                     "UPDATE workflow_steps SET step_order = step_order - ?2\n"
                     "             WHERE workflow_id = ?1 AND step_order >= ?3 AND step_order < ?4");
    return settle.bind(workflow_id).bind(kShiftOffset).bind(kShiftFloor).bind(kParked).run();
}

}  // namespace

// Closes the gap the step leaves: with orders 1 to 4, deleting 2 turns 3 into 2 and 4 into 3. An
// unknown id is an error and nothing changes.
Outcome<void> Database::delete_step(const std::string& step_id) {
    return in_transaction([&]() -> Outcome<void> {
        std::string workflow_id;
        std::int32_t order = 0;
        {
            Statement query(db_, "SELECT workflow_id, step_order FROM workflow_steps WHERE id = ?1");
            query.bind(step_id);
            auto row = query.step();
            if (!row) return zorvan::unexpected(row.error());
            if (!*row) return fail("Query returned no rows");
            TRY_SET(workflow_id, query.text(0));
            TRY_SET(order, query.int32(1));
        }
        // Executions go first, since their reference to the step has no cascade and would block
        // its deletion. The step's history in past runs goes with them.
        Statement executions(db_, "DELETE FROM step_executions WHERE step_id = ?1");
        if (auto done = executions.bind(step_id).run(); !done) return done;
        Statement step(db_, "DELETE FROM workflow_steps WHERE id = ?1");
        if (auto done = step.bind(step_id).run(); !done) return done;
        // Widened to 64 bits before the addition, so a step at the largest 32-bit order doesn't
        // overflow.
        return shift_orders(db_, workflow_id, std::int64_t{order} + 1,
                            std::numeric_limits<std::int32_t>::max(), -1);
    });
}

// With A, B, C, D at 1 to 4, moving 4 to 2 shifts B and C up to 3 and 4 and puts D at 2; moving 1
// to 3 shifts B and C down to 1 and 2 and puts A at 3. Equal orders give an empty range, and the
// step returns to its place. to_order has to lie within the existing orders for them to stay
// without gaps.
Outcome<void> Database::move_step(const std::string& workflow_id, std::int32_t from_order,
                                  std::int32_t to_order) {
    return in_transaction([&]() -> Outcome<void> {
        std::string moved;
        {
            Statement query(db_, "SELECT id FROM workflow_steps WHERE workflow_id = ?1 AND step_order = ?2");
            query.bind(workflow_id).bind(std::int64_t{from_order});
            auto row = query.step();
            if (!row) return zorvan::unexpected(row.error());
            if (!*row) return fail("Query returned no rows");
            TRY_SET(moved, query.text(0));
        }
        // Frees from_order, which a neighbour is about to take. The id was read beforehand because
        // the order no longer identifies the step.
        Statement park(db_, "UPDATE workflow_steps SET step_order = ?1 WHERE id = ?2");
        if (auto done = park.bind(kParked).bind(moved).run(); !done) return done;
        Outcome<void> shifted;
        if (from_order > to_order) {
            shifted = shift_orders(db_, workflow_id, to_order, std::int64_t{from_order} - 1, +1);
        } else {
            shifted = shift_orders(db_, workflow_id, std::int64_t{from_order} + 1, to_order, -1);
        }
        if (!shifted) return shifted;
        Statement place(db_, "UPDATE workflow_steps SET step_order = ?1 WHERE id = ?2");
        return place.bind(std::int64_t{to_order}).bind(moved).run();
    });
}

// Both the run and the step must exist, or the foreign keys reject the row. It stays 'running'
// until complete_step_execution or interrupt_runs changes it.
Outcome<void> Database::insert_step_execution(const std::string& id, const std::string& run_id,
                                              const std::string& step_id, UtcTime now) {
    Statement insert(db_,
                     "INSERT INTO step_executions (id, run_id, step_id, started_at, status) VALUES (?1, ?2, ?3, ?4, 'running')");
    return insert.bind(id).bind(run_id).bind(step_id).bind(rfc3339_text(now)).run();
}

// Takes finished SQL text, possibly several statements, with nothing bound and any result rows
// dropped. It opens no transaction of its own, so earlier statements may stay in effect when a
// later one fails.
Outcome<void> Database::execute(const std::string& sql) {
    return exec_batch(db_, sql.c_str());
}

}  // namespace taskloom
