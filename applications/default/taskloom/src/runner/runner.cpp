/*
 * Runs the steps of one workflow in order and records progress in the database while sending the
 * same events over a channel. The step list is read once at the start, so later edits to the
 * workflow do not reach a run in progress. Each pass opens an execution row, connects, makes one
 * call, closes the row and then hands the step's output and context to the next pass. The first
 * failed step ends the run. Rows are written before the matching update is sent, so a receiver
 * that reads the database on an update finds the new state.
 */
#include "runner/runner.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "mcp/mcp_client.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/async.hpp"

namespace taskloom {

namespace asio = boost::asio;
namespace net = zorvan::net;

namespace {

constexpr const char* kLogTarget = "taskloom::runner";

// Callers build the update before the co_await: GCC 12 destroys an aggregate temporary
// inside a co_await expression twice.
asio::awaitable<void> send(net::Sender<RunUpdate>& updates, RunUpdate update) {
    // A receiver that is gone (a newer run took the slot) is not the run's concern.
    (void)co_await net::async_send(updates, std::move(update));
}

// A step named "Fetch" with prompt "get it" becomes "Fetch: get it"; an empty prompt gives "Fetch"
// alone, without a trailing colon.
std::string describe(const WorkflowStep& step) {
    return step.prompt.empty() ? step.name : step.name + ": " + step.prompt;
}

// The one text of a failed step, whichever way it failed; it goes unchanged into the execution
// row, StepFailed, the run row and RunFailed.
struct StepFailure {
    std::string text;
};

}  // namespace

asio::awaitable<Outcome<void>> run_workflow(RunConfig config, net::Sender<RunUpdate> updates,
                                            net::Receiver<CancelSignal> cancel) {
    using namespace run_update;
    auto log = zorvan::log::get(kLogTarget);
    auto opened = Database::open(config.database_path);
    if (!opened) co_return zorvan::unexpected(opened.error());
    Database db = std::move(*opened);
    auto read = db.get_steps(config.workflow_id);
    if (!read) co_return zorvan::unexpected(read.error());
    const std::vector<WorkflowStep> steps = std::move(*read);
    // Checked before create_run, so a workflow without steps leaves no run row and sends no
    // RunStarted.
    if (steps.empty()) co_return fail("Workflow has no steps");
    auto run = db.create_run(config.workflow_id);
    if (!run) co_return zorvan::unexpected(run.error());
    const std::string run_id = run->id;
    log->info("Starting workflow run {}", run_id);
    {
            RunUpdate update = RunStarted{run_id};
            co_await send(updates, std::move(update));
        }

    // Once the run row exists a failure of the store still finishes what it can, so
    // that neither the run nor its open execution is left "running".
    std::optional<std::string> open_execution;
    // Results of the two writes are dropped on purpose: the store has already failed once, and the
    // caller should get that first error. With no open execution only the run row is closed.
    auto abandon = [&](const Error& error) {
        if (open_execution) {
            (void)db.complete_step_execution(*open_execution, false, std::nullopt, error.plain(),
                                             std::nullopt);
        }
        (void)db.complete_run(run_id, false, error.plain());
        return zorvan::unexpected(error);
    };

    std::vector<TaskItem> base;
    base.reserve(steps.size());
    // The descriptions are built once here; each pass copies the list and sets only the statuses.
    for (const auto& step : steps) base.push_back(TaskItem{describe(step), TaskStatus::Pending});
    std::optional<std::string> previous_context;
    std::vector<std::string> previous_outputs;

    for (std::size_t index = 0; index < steps.size(); ++index) {
        const WorkflowStep& step = steps[index];
        // The signal is polled here only, so a step already under way runs to its end first. One
        // that arrives during the last step is not read, and the run ends by that step's result.
        if (cancel.try_recv()) {
            log->info("Workflow run {} cancelled by user", run_id);
            if (auto done = db.complete_run(run_id, false, std::string("Cancelled by user")); !done) {
                co_return abandon(done.error());
            }
            {
            RunUpdate update = RunCancelled{run_id};
            co_await send(updates, std::move(update));
        }
            co_return Outcome<void>{};
        }
        std::vector<TaskItem> tasks = base;
        // With three steps and index 1 this gives Completed, Current, Pending.
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            tasks[i].status = i < index    ? TaskStatus::Completed
                              : i == index ? TaskStatus::Current
                                           : TaskStatus::Pending;
        }
        std::string execution_id = new_id();
        if (auto done = db.insert_step_execution(execution_id, run_id, step.id, now_utc()); !done) {
            co_return abandon(done.error());
        }
        // Set only after the insert succeeded, so abandon does not try to close a row that was
        // never written.
        open_execution = execution_id;
        {
            RunUpdate update = StepStarted{index, step.id};
            co_await send(updates, std::move(update));
        }

        // Each path below sets exactly one of these two, so past the failure branch response holds
        // a value.
        std::optional<StepFailure> failure;
        std::optional<AutomationStepResponse> response;
        auto client = co_await McpClient::connect(config.client_id, config.endpoint);
        if (!client) {
            failure = StepFailure{"Failed to connect to MCP: " + client.error().plain()};
            log->error("{}", zorvan::log_escaped(failure->text));
        } else {
            log->info("Calling execute_automation_step for step: {}", step.name);
            // A timeout of zero or less leaves the limit empty instead of passing a limit of no
            // time at all.
            std::optional<std::chrono::nanoseconds> limit;
            if (step.timeout_seconds > 0) limit = std::chrono::seconds(step.timeout_seconds);
            // previous_outputs carries the output of every step done so far, previous_context only
            // what the last one handed on.
            auto answer = co_await client->execute_automation_step(step.prompt, tasks, previous_outputs,
                                                                   previous_context, limit);
            // One connection per step, closed whatever the outcome.
            co_await client->close();
            if (!answer) {
                // A timeout is recognised by its error text and reworded with the step's own
                // limit, such as "Step timed out after 300 seconds"; other errors keep their text.
                std::string text = answer.error().plain() == kMcpRequestTimedOut
                                       ? fmt::format("Step timed out after {} seconds", step.timeout_seconds)
                                       : answer.error().plain();
                log->error("Step {} failed with error: {}", step.name, zorvan::log_escaped(text));
                failure = StepFailure{std::move(text)};
            } else {
                log->info("Got response from MCP - success: {}, output_len: {}", answer->success,
                          answer->output.size());
                if (!answer->success) {
                    failure = StepFailure{answer->error.value_or("Unknown error")};
                    log->error("Step {} failed: {}", step.name, zorvan::log_escaped(failure->text));
                } else {
                    response = std::move(*answer);
                }
            }
        }

        if (failure) {
            if (auto done = db.complete_step_execution(execution_id, false, std::nullopt, failure->text,
                                                       std::nullopt);
                !done) {
                co_return abandon(done.error());
            }
            // Must come before complete_run: should that fail, abandon would otherwise write this
            // execution a second time.
            open_execution.reset();
            {
            RunUpdate update = StepFailed{index, step.id, failure->text};
            co_await send(updates, std::move(update));
        }
            if (auto done = db.complete_run(run_id, false, failure->text); !done) {
                co_return abandon(done.error());
            }
            {
            RunUpdate update = RunFailed{run_id, failure->text};
            co_await send(updates, std::move(update));
        }
            co_return Outcome<void>{};
        }

        log->info("Step {} completed successfully", step.name);
        // Stored as JSON text; a step without tool calls stores "[]" rather than NULL.
        std::string tool_calls = nlohmann::json(response->tool_calls).dump();
        if (auto done = db.complete_step_execution(execution_id, true, response->output, std::nullopt,
                                                   tool_calls);
            !done) {
            co_return abandon(done.error());
        }
        open_execution.reset();
        // An answer without next_context clears the earlier one, so context never skips over a
        // step.
        previous_context = std::move(response->next_context);
        // Copied here, because the update below moves the output out of response.
        previous_outputs.push_back(response->output);
        {
            RunUpdate update = StepCompleted{index, step.id, std::move(response->output)};
            co_await send(updates, std::move(update));
        }
    }

    if (auto done = db.complete_run(run_id, true, std::nullopt); !done) co_return abandon(done.error());
    log->info("Workflow run {} completed successfully", run_id);
    {
            RunUpdate update = RunCompleted{run_id};
            co_await send(updates, std::move(update));
        }
    co_return Outcome<void>{};
}

asio::awaitable<void> run_workflow_task(RunConfig config, net::Sender<RunUpdate> updates,
                                        net::Receiver<CancelSignal> cancel) {
    // updates is passed as a copy, which leaves this coroutine a sender for the RunFailed below;
    // config and cancel are handed over for good.
    auto done = co_await run_workflow(std::move(config), updates, std::move(cancel));
    if (!done) {
        zorvan::log::get(kLogTarget)->error("Workflow run failed: {}", done.error().plain());
        {
            RunUpdate update = run_update::RunFailed{"", done.error().plain()};
            co_await send(updates, std::move(update));
        }
    }
}

asio::awaitable<void> send_cancel(net::Sender<CancelSignal> cancel) {
    CancelSignal signal;
    (void)co_await net::async_send(cancel, signal);
}

}  // namespace taskloom
