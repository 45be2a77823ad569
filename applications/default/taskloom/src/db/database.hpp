#pragma once
// The workflow store: one SQLite connection over workflows.db, used by one thread at a
// time. The UI opens one at start-up; every run opens its own.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/text_forms.hpp"

struct sqlite3;

namespace taskloom {

struct Workflow {
    std::string id;
    std::string name;
    std::string slug;
    std::optional<std::string> description;
    UtcTime created_at;
    UtcTime updated_at;
    std::int32_t version = 1;
    bool is_active = true;
};

struct WorkflowStep {
    std::string id;
    std::string workflow_id;
    std::string name;
    std::string prompt;
    std::optional<std::string> tools;
    std::int32_t step_order = 0;
    std::int32_t timeout_seconds = 300;
    std::int32_t max_retries = 2;
};

struct WorkflowRun {
    std::string id;
    std::string workflow_id;
    UtcTime started_at;
    std::optional<UtcTime> completed_at;
    std::string status;
    std::optional<std::string> error;
};

struct StepStatus {
    std::string status;
    std::optional<std::string> output;
};

class Database {
  public:
    // Opens (creating) the file at path, a plain file name, and brings its schema up
    // to date; foreign keys are enforced on the connection.
    static Outcome<Database> open(const std::string& path);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Outcome<WorkflowRun> create_run(const std::string& workflow_id);
    Outcome<std::vector<WorkflowStep>> get_steps(const std::string& workflow_id);
    Outcome<void> complete_step_execution(const std::string& execution_id, bool success,
                                          const std::optional<std::string>& output,
                                          const std::optional<std::string>& error,
                                          const std::optional<std::string>& tool_calls);
    Outcome<void> complete_run(const std::string& run_id, bool success,
                               const std::optional<std::string>& error);
    // One transaction: every run of the workflow still "running" fails with error, and
    // so do its executions still running. For runs whose runner is gone.
    Outcome<void> interrupt_runs(const std::string& workflow_id, const std::string& error);
    Outcome<std::map<std::string, StepStatus>> latest_run_step_statuses(
        const std::string& workflow_id);

    // The statements of the editing callbacks and the runner.
    Outcome<std::vector<Workflow>> active_workflows();
    // The number of steps of every workflow that has any, in one query.
    Outcome<std::map<std::string, std::int32_t>> step_counts();
    // Active or not; an error when no row has the id.
    Outcome<Workflow> find_workflow(const std::string& id);
    Outcome<void> insert_workflow(const Workflow& workflow);
    Outcome<void> rename_workflow(const std::string& id, const std::string& name,
                                  const std::string& slug, UtcTime now);
    Outcome<void> deactivate_workflow(const std::string& id);
    Outcome<std::int32_t> max_step_order(const std::string& workflow_id);
    Outcome<void> insert_step(const std::string& id, const std::string& workflow_id,
                              std::int32_t step_order, const std::string& name,
                              const std::string& prompt);
    Outcome<void> touch_workflow(const std::string& id, UtcTime now);
    Outcome<void> update_step_texts(const std::string& id, const std::string& name,
                                    const std::string& prompt);
    // One transaction: the step's executions and the step go, the later steps close
    // the gap. On failure nothing has changed.
    Outcome<void> delete_step(const std::string& step_id);
    // One transaction: the step at from_order moves to to_order, the steps between
    // shift by one. On failure nothing has changed.
    Outcome<void> move_step(const std::string& workflow_id, std::int32_t from_order,
                            std::int32_t to_order);
    Outcome<void> insert_step_execution(const std::string& id, const std::string& run_id,
                                        const std::string& step_id, UtcTime now);

    // Runs SQL text of one or more statements, for tools and tests.
    Outcome<void> execute(const std::string& sql);
    sqlite3* handle() const { return db_; }

  private:
    explicit Database(sqlite3* db) : db_(db) {}
    Outcome<void> migrate();
    Outcome<void> in_transaction(const std::function<Outcome<void>()>& body);

    sqlite3* db_ = nullptr;
};

}  // namespace taskloom
