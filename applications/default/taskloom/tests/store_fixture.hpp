/*
 * Lets tests look at and change a store below the level of its own methods. Values come back from
 * query as text, with an empty optional for NULL, so one row type serves all tables and
 * comparisons. The add_workflow helper builds on exec, and both need a database that is already
 * open.
 */
#pragma once
// Raw SQL on a store's connection, for setting up and reading back rows in tests.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace taskloom::testing {

using Row = std::vector<std::optional<std::string>>;

inline std::vector<Row> query(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<Row> rows;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                row.emplace_back();
            } else {
                // SQLite converts numbers to text here, so a count of 3 is compared as "3".
                row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
}

inline std::vector<Row> query(const Database& db, const std::string& sql) {
    return query(db.handle(), sql);
}

inline void exec(Database& db, const std::string& sql) {
    auto done = db.execute(sql);
    // A failed assertion leaves just this function, and the calling test carries on.
    ASSERT_TRUE(done) << done.error().plain() << " in " << sql;
}

inline Database open_or_fail(const std::string& path) {
    auto db = Database::open(path);
    // Throws because ASSERT_TRUE cannot be used in a function that returns a value.
    if (!db) throw std::runtime_error(db.error().detailed());
    return std::move(*db);
}

// A workflow and its steps, orders as given, named after their order.
inline void add_workflow(Database& db, const std::string& id, const std::string& name,
                         const std::vector<int>& orders = {}, const std::string& updated_at =
                                                                 "2025-01-01T00:00:00+00:00") {
    // The workflow goes first, as its steps refer to it. Values are pasted into the SQL, so they
    // must not contain a single quote.
    exec(db, "INSERT INTO workflows (id, name, slug, created_at, updated_at) VALUES ('" + id + "', '" +
                 name + "', '" + slugify(name) + "', '2025-01-01T00:00:00+00:00', '" + updated_at + "')");
    for (int order : orders) {
        // For workflow "w" and order 3 the row is "w-s3", named "S3", with prompt "P3".
        std::string n = std::to_string(order);
        exec(db, "INSERT INTO workflow_steps (id, workflow_id, step_order, name, prompt) VALUES ('" + id +
                     "-s" + n + "', '" + id + "', " + n + ", 'S" + n + "', 'P" + n + "')");
    }
}

}  // namespace taskloom::testing
