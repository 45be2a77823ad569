/*
 * Checks the SQLite store on real files: the schema it creates, the upgrade of an older table, the
 * constraints it enforces and how it reads stored values. The tests open a Database on a path in a
 * fresh directory and compare its results with rows read through query. Where a file must be
 * prepared or inspected without the store's own opening work, the plain sqlite3 interface is used,
 * since Database::open would migrate it. Tests that open the same file repeatedly rely on each
 * opening to leave it ready for the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "db/database.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace taskloom {
namespace {

using testing::add_workflow;
using testing::exec;
using testing::open_or_fail;
using testing::query;
using testing::Row;
using testing::TempDir;
using zorvan::testing::LogCapture;

constexpr auto kInfo = spdlog::level::info;

// Includes the SQL text of each object, so two equal results mean equal definitions and not just
// equal names.
std::vector<Row> schema(const Database& db) {
    return query(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

TEST(Store, NewFileGetsTheSchemaAndReopeningChangesNothing) {
    TempDir dir;
    LogCapture log("taskloom::db");
    const std::string path = dir.file("workflows.db");
    // Declared outside the block so that the schema outlives the first connection, which must be
    // closed before the file is opened again.
    std::vector<Row> first;
    {
        Database db = open_or_fail(path);
        first = schema(db);
        // Sorting by rowid gives the order of creation. Names starting with sqlite_ are left out
        // because SQLite makes those itself, for instance the indexes behind primary keys.
        std::vector<Row> names = query(db,
                                       "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                       "ORDER BY rowid");
        std::vector<Row> expected = {
            {"table", "workflows"},
            {"table", "workflow_steps"},
            {"table", "workflow_runs"},
            {"table", "step_executions"},
            {"index", "idx_workflow_steps_workflow_id"},
            {"index", "idx_workflow_runs_workflow_id"},
            {"index", "idx_step_executions_run_id"},
        };
        EXPECT_EQ(names, expected);
        // "notnull" needs its quotes because it is also an SQLite keyword. The id column reports 0
        // there although it is the primary key, since SQLite does not imply NOT NULL for a TEXT
        // key.
        auto columns = query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('workflows')");
        std::vector<Row> workflow_columns = {
            {"id", "TEXT", "0", std::nullopt, "1"},
            {"name", "TEXT", "1", std::nullopt, "0"},
            {"slug", "TEXT", "1", "''", "0"},
            {"description", "TEXT", "0", std::nullopt, "0"},
            {"created_at", "TEXT", "1", "datetime('now')", "0"},
            {"updated_at", "TEXT", "1", "datetime('now')", "0"},
            {"version", "INTEGER", "0", "1", "0"},
            {"is_active", "INTEGER", "0", "1", "0"},
        };
        EXPECT_EQ(columns, workflow_columns);
        // SQLite keeps this setting per connection and not in the file, so it has to be turned on
        // at each opening.
        EXPECT_EQ(query(db, "PRAGMA foreign_keys"), (std::vector<Row>{{"1"}}));
        add_workflow(db, "w1", "Kept", {1, 2});
    }
    // Opens the file, reads it and closes it again. SQLite raises schema_version with each schema
    // change, so an equal number also rules out a table that was dropped and created again with
    // the same text.
    auto version = [&] {
        Database db = open_or_fail(path);
        return std::pair(schema(db), query(db, "PRAGMA schema_version"));
    };
    auto [second, schema_version] = version();
    auto [third, schema_version_again] = version();
    EXPECT_EQ(first, second);
    EXPECT_EQ(second, third);
    EXPECT_EQ(schema_version, schema_version_again);
    Database db = open_or_fail(path);
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM workflow_steps"), (std::vector<Row>{{"2"}}));
    // A new file gets the slug column from the start, so none of these openings may report a
    // migration.
    EXPECT_TRUE(log.texts(kInfo, "Migrat").empty());
}

// Writes a file whose workflows table has no slug column. Rows get the ids id0, id1 and so on in
// the order given, and the int is the is_active flag.
void make_legacy(const std::string& path, const std::vector<std::pair<std::string, int>>& rows,
                 const std::string& extra = "") {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::string sql =
        "CREATE TABLE workflows (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, "
        "created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT "
        "(datetime('now')), version INTEGER DEFAULT 1, is_active INTEGER DEFAULT 1);";
    int n = 0;
    for (const auto& [name, active] : rows) {
        sql += "INSERT INTO workflows (id, name, is_active) VALUES ('id" + std::to_string(n++) + "', '" + name +
               "', " + std::to_string(active) + ");";
    }
    // Appended after the inserts, so a trigger passed in extra is created once the rows are in
    // place.
    sql += extra;
    char* message = nullptr;
    // SQLite sets message just on an error. It is still null after success, which the text handles
    // and sqlite3_free accepts.
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(raw);
}

// The inactive row gets a slug like the others and counts towards the 3 in the log line. An empty
// table is migrated as well and reports 0.
TEST(Store, MigratesALegacyTableDeletedRowsToo) {
    struct Case {
        std::vector<std::pair<std::string, int>> rows;
        // Expected id and slug pairs. "Old Thing!" loses its final mark without leaving a hyphen,
        // and "ÉTÉ 2024" shows that lower case is applied beyond ASCII.
        std::vector<Row> slugs;
        const char* done;
    } cases[] = {
        {{{"Daily Report", 1}, {"Old Thing!", 0}, {"ÉTÉ 2024", 1}},
         {{"id0", "daily-report"}, {"id1", "old-thing"}, {"id2", "été-2024"}},
         "Migration complete: generated slugs for 3 workflows"},
        {{}, {}, "Migration complete: generated slugs for 0 workflows"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("legacy.db");
        make_legacy(path, c.rows);
        LogCapture log("taskloom::db");
        {
            Database db = open_or_fail(path);
            EXPECT_EQ(query(db, "SELECT id, slug FROM workflows ORDER BY id"), c.slugs);
        }
        EXPECT_EQ(log.texts(kInfo, "Migrat"),
                  (std::vector<std::string>{"Migrating database: adding slug column to workflows", c.done}));
        // The column is there by now, so this opening must add nothing to the two lines already
        // captured.
        Database again = open_or_fail(path);
        EXPECT_EQ(log.texts(kInfo, "Migrat").size(), 2u);
    }
}

TEST(Store, AFailedMigrationLeavesTheTableAsItWasAndIsRetried) {
    TempDir dir;
    const std::string path = dir.file("legacy.db");
    // The trigger refuses the slug of "Boom" as long as guard holds 1. That makes the migration
    // fail among its rows, and the failure can be switched off later without touching the
    // workflows table.
    make_legacy(path, {{"First", 1}, {"Boom", 1}},
                "CREATE TABLE guard (on_off INTEGER); INSERT INTO guard VALUES (1);"
                "CREATE TRIGGER refuse BEFORE UPDATE OF slug ON workflows "
                "WHEN NEW.name = 'Boom' AND (SELECT on_off FROM guard) = 1 "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    LogCapture log("taskloom::db");
    auto failed = Database::open(path);
    ASSERT_FALSE(failed);
    // The text given to RAISE comes through as the plain error.
    EXPECT_EQ(failed.error().plain(), "refused");
    EXPECT_TRUE(log.texts(kInfo, "Migration complete").empty());
    {
        // Opened with plain sqlite3 because Database::open would start the migration again before
        // the table could be looked at.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        // Not just the slugs but the new column itself must be gone, which works because SQLite
        // can roll back ALTER TABLE within a transaction.
        EXPECT_EQ(query(raw, "SELECT COUNT(*) FROM pragma_table_info('workflows') WHERE name = 'slug'"),
                  (std::vector<Row>{{"0"}}));
        ASSERT_EQ(sqlite3_exec(raw, "UPDATE guard SET on_off = 0", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    // The second attempt starts from the untouched table and gives both rows their slugs. The log
    // capture covers both attempts, so the single completion line belongs to this one.
    Database db = open_or_fail(path);
    EXPECT_EQ(query(db, "SELECT slug FROM workflows ORDER BY id"), (std::vector<Row>{{"first"}, {"boom"}}));
    EXPECT_EQ(log.texts(kInfo, "Migration complete"),
              (std::vector<std::string>{"Migration complete: generated slugs for 2 workflows"}));
}

TEST(Store, ForeignKeysAreEnforced) {
    TempDir dir;
    Database db = open_or_fail(dir.file("w.db"));
    auto run = db.create_run("no-such-workflow");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().plain(), "FOREIGN KEY constraint failed");
    EXPECT_FALSE(db.insert_step("s", "no-such-workflow", 1, "n", "p"));

    add_workflow(db, "w", "W", {1});
    auto real = db.create_run("w");
    ASSERT_TRUE(real);
    // The run exists here, so it is the unknown step alone that causes the refusal.
    EXPECT_FALSE(db.insert_step_execution("e0", real->id, "no-such-step", now_utc()));
    ASSERT_TRUE(db.insert_step_execution("e1", real->id, "w-s1", now_utc()));
    // Deleting a step does not take its executions along: it is refused while one refers to the
    // step and works once that row is gone.
    auto refused = db.execute("DELETE FROM workflow_steps WHERE id = 'w-s1'");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().plain(), "FOREIGN KEY constraint failed");
    exec(db, "DELETE FROM step_executions WHERE step_id = 'w-s1'");
    EXPECT_TRUE(db.execute("DELETE FROM workflow_steps WHERE id = 'w-s1'"));
    // This first insert succeeds, and order 7 need not follow on from other steps. The clash comes
    // with the second insert, because an order may be used once per workflow.
    auto duplicate = db.insert_step("s2", "w", 7, "a", "b");
    ASSERT_TRUE(duplicate);
    auto clash = db.insert_step("s3", "w", 7, "a", "b");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().plain(), "UNIQUE constraint failed: workflow_steps.workflow_id, workflow_steps.step_order");
}

TEST(Store, RunsAndExecutionsAreRecordedAndOnlyTheLatestRunCounts) {
    TempDir dir;
    Database db = open_or_fail(dir.file("w.db"));
    // Stored out of order, so the ids checked below show that get_steps sorts by step_order and
    // not by insertion.
    add_workflow(db, "w", "W", {3, 1, 2});
    auto steps = db.get_steps("w");
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), 3u);
    EXPECT_EQ((*steps)[0].id, "w-s1");
    EXPECT_EQ((*steps)[2].id, "w-s3");
    // add_workflow does not name these columns, so 300 and 2 are the defaults of the table.
    EXPECT_EQ((*steps)[0].timeout_seconds, 300);
    EXPECT_EQ((*steps)[0].max_retries, 2);
    EXPECT_EQ((*steps)[0].tools, std::nullopt);
    // A workflow without steps or runs gives an empty result and not an error.
    EXPECT_TRUE(db.get_steps("other")->empty());
    EXPECT_TRUE(db.latest_run_step_statuses("w")->empty());

    auto old_run = db.create_run("w");
    ASSERT_TRUE(old_run);
    EXPECT_EQ(old_run->status, "running");
    ASSERT_TRUE(db.insert_step_execution("old1", old_run->id, "w-s1", now_utc()));
    // This execution is never completed. It is there to show that finishing the run leaves it
    // alone and that it does not show up in the statuses of the next run.
    ASSERT_TRUE(db.insert_step_execution("old2", old_run->id, "w-s2", now_utc()));
    ASSERT_TRUE(db.complete_step_execution("old1", true, "first", std::nullopt, "[]"));
    ASSERT_TRUE(db.complete_run(old_run->id, true, std::nullopt));

    auto new_run = db.create_run("w");
    ASSERT_TRUE(new_run);
    EXPECT_TRUE(db.latest_run_step_statuses("w")->empty());  // the latest run has no executions yet
    ASSERT_TRUE(db.insert_step_execution("new1", new_run->id, "w-s1", now_utc()));
    ASSERT_TRUE(db.complete_step_execution("new1", false, std::nullopt, "bad", std::nullopt));
    auto statuses = db.latest_run_step_statuses("w");
    ASSERT_TRUE(statuses);
    // Statuses are not merged across runs: the old run also touched w-s2, yet just the new run's
    // w-s1 is reported, and without the old output "first".
    ASSERT_EQ(statuses->size(), 1u);
    EXPECT_EQ(statuses->at("w-s1").status, "failed");
    EXPECT_EQ(statuses->at("w-s1").output, std::nullopt);

    EXPECT_EQ(query(db, "SELECT status, error, completed_at IS NOT NULL FROM workflow_runs WHERE id = '" +
                            old_run->id + "'"),
              (std::vector<Row>{{"completed", std::nullopt, "1"}}));
    // Sorted by id, the rows are new1, old1 and old2. The last is still 'running' although
    // complete_run has closed its run.
    EXPECT_EQ(query(db, "SELECT status, output, error, tool_calls FROM step_executions ORDER BY id"),
              (std::vector<Row>{{"failed", std::nullopt, "bad", std::nullopt},
                                {"completed", "first", std::nullopt, "[]"},
                                {"running", std::nullopt, std::nullopt, std::nullopt}}));
    // Unknown ids change nothing and are no failure.
    EXPECT_TRUE(db.complete_run("nope", false, std::string("x")));
    EXPECT_TRUE(db.complete_step_execution("nope", true, std::nullopt, std::nullopt, std::nullopt));
    auto started = query(db, "SELECT started_at FROM workflow_runs WHERE id = '" + new_run->id + "'");
    // The time returned by create_run must equal the one read back from the text column, so no
    // precision may be lost in storing it.
    EXPECT_EQ(parse_rfc3339(*started.at(0).at(0)), new_run->started_at);
}

// One unreadable column makes get_steps fail as a whole. Whole numbers must fit 32 bits, so
// 2147483647 reads and 2147483648 does not, and 1.5 stays a REAL value and is refused.
TEST(Store, ColumnReadingRules) {
    // Text must be stored as TEXT and be valid UTF-8. X'C328' remains a blob even in a TEXT
    // column; the CAST turns the same bytes into text, but 28 cannot follow C3 in UTF-8, so that
    // fails too. E282AC is a well-formed three-byte sequence.
    struct Case {
        const char* assignment;  // applied to the one step's row
        bool reads;
    } cases[] = {
        {"tools = NULL", true},
        {"tools = 'a,b'", true},
        {"timeout_seconds = 2147483647", true},
        {"timeout_seconds = -2147483648", true},
        {"timeout_seconds = 2147483648", false},
        {"timeout_seconds = 1.5", false},
        {"timeout_seconds = '10'", true},  // INTEGER affinity stores the text as a number
        {"timeout_seconds = 'ten'", false},
        {"timeout_seconds = NULL", false},
        {"name = 42", true},  // TEXT affinity: stored as the text '42'
        {"name = X'C328'", false},
        {"name = CAST(X'C328' AS TEXT)", false},
        {"prompt = CAST(X'E282AC' AS TEXT)", true},
        {"tools = X'00'", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Database db = open_or_fail(dir.file("w.db"));
        add_workflow(db, "w", "W", {1});
        // Needs no WHERE, as the new database holds a single step.
        exec(db, std::string("UPDATE workflow_steps SET ") + c.assignment);
        auto steps = db.get_steps("w");
        EXPECT_EQ(steps.has_value(), c.reads) << c.assignment << ": " << (steps ? "" : steps.error().plain());
    }
}

TEST(Store, WorkflowRowsReadTimesLeniently) {
    TempDir dir;
    Database db = open_or_fail(dir.file("w.db"));
    // Leaves both times to the column default. datetime('now') writes a space between date and
    // time and no offset, which is not RFC 3339, so they read as UtcTime{} and the row as a whole
    // still loads.
    exec(db, "INSERT INTO workflows (id, name, description) VALUES ('a', 'Defaults', NULL)");
    exec(db, "INSERT INTO workflows (id, name, description, created_at, updated_at, version, is_active) "
             "VALUES ('b', 'Given', 'd', '2025-01-31T10:05:07.250+01:00', '2025-02-01T00:00:00Z', 3, 1)");
    auto a = db.find_workflow("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->created_at, UtcTime{});
    EXPECT_EQ(a->updated_at, UtcTime{});
    EXPECT_EQ(a->description, std::nullopt);
    EXPECT_EQ(a->slug, "");
    auto b = db.find_workflow("b");
    ASSERT_TRUE(b);
    // Times are converted to UTC: 10:05:07.250 at +01:00 is 09:05:07.250.
    EXPECT_EQ(rfc3339_text(b->created_at), "2025-01-31T09:05:07.250+00:00");
    EXPECT_EQ(b->version, 3);
    EXPECT_TRUE(b->is_active);
    EXPECT_EQ(b->description, std::optional<std::string>("d"));
    EXPECT_FALSE(db.find_workflow("c"));
}

TEST(Store, OpensThePathAsAFileNameAndReportsUnusablePaths) {
    TempDir dir;
    // The name must start with "file:" to make its point, so it has to be relative. The working
    // directory is moved for that and put back before the checks.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        Database db = open_or_fail("file:plain.db?mode=ro");
        exec(db, "INSERT INTO workflows (id, name) VALUES ('x', 'y')");
    }
    std::filesystem::current_path(previous);
    // SQLite can take such a name as a URI, which would open plain.db read-only. A file with the
    // literal name shows that it was used as it stands.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:plain.db?mode=ro"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "plain.db"));

    // A directory, a path whose parent is missing and a name with a zero byte inside. The length 3
    // keeps that byte in the string, which would otherwise end after "a".
    for (const std::string& path : {dir.path().string(), dir.file("missing/dir/w.db"), std::string("a\0b", 3)}) {
        auto failed = Database::open(path);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().plain(), "Failed to open database");
        // The plain text is the same for all three, and the particular reason is kept as the
        // single cause.
        EXPECT_EQ(failed.error().causes.size(), 1u);
    }
}

}  // namespace
}  // namespace taskloom
