/*
 * Drives workflow runs against a scripted fake AI service and checks the updates they send, the
 * rows they leave in the SQLite store and the lines they log. Runner spawns run_workflow_task
 * directly on the runtime, while RunWindow goes through RunCallbacks, which leaves the update
 * receiver in the shared RunSlots. On both paths drain reads the channel until its sender is gone,
 * and the expected rows of that run are compared after that. Replies are scripted before the run
 * starts, since an unscripted request is answered with "Done: " and the step's description.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "main/run_callbacks.hpp"
#include "runner/runner.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace taskloom {
namespace {

namespace asio = boost::asio;
namespace net = zorvan::net;
using nlohmann::json;
using testing::add_workflow;
using testing::exec;
using testing::open_or_fail;
using testing::query;
using testing::Row;
using testing::TempDir;
using zorvan::net::testing::eventually;
using zorvan::testing::FakeAiService;
using zorvan::testing::FakeAiStep;
using zorvan::testing::LogCapture;

// Flattens an update into one line so that a whole run can be compared as a list of strings.
std::string describe(const RunUpdate& update) {
    using namespace run_update;
    return std::visit(
        [](const auto& u) -> std::string {
            using T = std::decay_t<decltype(u)>;
            // The branches are chosen at compile time for each alternative, so a branch may read
            // u.index or u.output even though other alternatives lack those fields. An alternative
            // with no branch here comes out as "?".
            if constexpr (std::is_same_v<T, RunStarted>) return "RunStarted";
            if constexpr (std::is_same_v<T, StepStarted>) return "StepStarted " + std::to_string(u.index);
            if constexpr (std::is_same_v<T, StepCompleted>) {
                return "StepCompleted " + std::to_string(u.index) + " " + u.output;
            }
            if constexpr (std::is_same_v<T, StepFailed>) return "StepFailed " + std::to_string(u.index) + " " + u.error;
            if constexpr (std::is_same_v<T, RunCompleted>) return "RunCompleted";
            // The brackets stay empty because run ids differ from run to run and could not be
            // compared with a fixed text. What is kept is whether the update carried an id: an
            // empty run_id adds " (no run)".
            if constexpr (std::is_same_v<T, RunFailed>) return "RunFailed [" + u.run_id.substr(0, 0) + "] " + u.error +
                                                                 (u.run_id.empty() ? " (no run)" : "");
            if constexpr (std::is_same_v<T, RunCancelled>) return "RunCancelled";
            return "?";
        },
        update);
}

// Every update until the run's sender is gone.
std::vector<std::string> drain(net::Receiver<RunUpdate>& updates) {
    std::vector<std::string> out;
    // The inner loop takes whatever is waiting and returns false when the channel is merely empty,
    // so eventually calls it again later. Just a disconnected sender gives true, and out keeps
    // growing across the calls.
    bool closed = eventually([&] {
        for (;;) {
            auto next = updates.try_recv();
            if (next) {
                out.push_back(describe(*next));
                continue;
            }
            return next.error() == net::TryRecvError::Disconnected;
        }
    });
    // A run that never lets go of its sender fails here, but the updates gathered so far are still
    // returned and show up in the caller's comparison.
    EXPECT_TRUE(closed);
    return out;
}

// Builds the JSON text of a successful step reply. Both arguments are pasted in unescaped, so
// output must be valid inside a JSON string and extra must start with a comma, as in
// ,"next_context":"ctx1". The round trip through parse throws on a malformed reply at once, before
// it can look like a runner error.
std::string reply(const std::string& output, const std::string& extra = "") {
    return json::parse(R"({"output":")" + output + R"(","success":true)" + extra + "}").dump();
}

class Runner : public ::testing::Test {
  protected:
    // Depends on the declaration order of the fields: dir must exist before path is formed, and
    // path before db is opened.
    Runner() : path(dir.file("workflows.db")), db(open_or_fail(path)) {
        add_workflow(db, "w", "W", {1, 2, 3});
        // An empty prompt on the middle step makes its description plain "S2", where the others
        // read "S1: P1" and "S3: P3".
        exec(db, "UPDATE workflow_steps SET prompt = '' WHERE id = 'w-s2'");
    }

    // Runs a workflow without any window and returns its updates once it has ended. An empty
    // endpoint stands for the fake service.
    std::vector<std::string> run_directly(const std::string& workflow = "w", std::string endpoint = "") {
        auto [tx, rx] = net::make_channel<RunUpdate>(kUpdateCapacity);
        // cancel_tx is never used but stays alive until drain has returned, so the run sees an
        // open cancel channel with nothing in it.
        auto [cancel_tx, cancel_rx] = net::make_channel<CancelSignal>(kCancelCapacity);
        RunConfig config{path, workflow, "app", endpoint.empty() ? fake.endpoint() : endpoint};
        // The sender is moved into the task, so no copy stays behind in this function. If one did,
        // the channel would not disconnect and drain would wait in vain.
        asio::co_spawn(runtime.io_context(), run_workflow_task(config, std::move(tx), std::move(cancel_rx)),
                       asio::detached);
        return drain(rx);
    }

    // The column order matters to callers: index 4 of a row is tool_calls.
    std::vector<Row> executions() {
        return query(db, "SELECT step_id, status, output, error, tool_calls FROM step_executions ORDER BY started_at");
    }
    std::vector<Row> runs() { return query(db, "SELECT status, error FROM workflow_runs ORDER BY started_at"); }

    // Destruction runs from the bottom up: the fake and the runtime go first, then the database is
    // closed, and the directory is deleted last.
    TempDir dir;
    std::string path;
    Database db;
    net::Runtime runtime;
    FakeAiService fake;
};

TEST_F(Runner, ThreeStepsSucceed) {
    LogCapture log("taskloom::runner");
    auto updates = run_directly();
    EXPECT_EQ(updates, (std::vector<std::string>{"RunStarted", "StepStarted 0", "StepCompleted 0 Done: S1: P1",
                                                 "StepStarted 1", "StepCompleted 1 Done: S2", "StepStarted 2",
                                                 "StepCompleted 2 Done: S3: P3", "RunCompleted"}));
    EXPECT_EQ(runs(), (std::vector<Row>{{"completed", std::nullopt}}));
    EXPECT_EQ(executions(), (std::vector<Row>{{"w-s1", "completed", "Done: S1: P1", std::nullopt, "[]"},
                                              {"w-s2", "completed", "Done: S2", std::nullopt, "[]"},
                                              {"w-s3", "completed", "Done: S3: P3", std::nullopt, "[]"}}));
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM workflow_runs WHERE completed_at IS NULL"), (std::vector<Row>{{"0"}}));
    // Each of the three steps opens a connection of its own. Closing happens on the service's side
    // of the socket at its own pace, so the live count is polled and not read once.
    EXPECT_EQ(fake.connections(), 3u);
    EXPECT_TRUE(eventually([&] { return fake.live_connections() == 0; }));
    // The length is that of the first output, "Done: S1: P1", which has 12 characters.
    EXPECT_EQ(log.texts(spdlog::level::info, "Got response").front(), "Got response from MCP - success: true, output_len: 12");
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
}

// The replies differ on purpose: the first gives a context and tool calls, the second neither, so
// the requests show what is carried on and what is dropped.
TEST_F(Runner, EachRequestCarriesTheRunSoFar) {
    fake.script_reply(reply("out1", R"(,"next_context":"ctx1","tool_calls":["a","b"])"));
    fake.script_reply(reply("out2"));
    fake.script_reply(reply("out3", R"(,"next_context":"ctx3")"));
    auto updates = run_directly();
    ASSERT_EQ(updates.back(), "RunCompleted");
    auto params = fake.params_of("tools/call");
    ASSERT_EQ(params.size(), 3u);
    // Reduces a request's task list to entries such as "S2=current", in the order sent.
    auto statuses = [](const json& p) {
        std::vector<std::string> out;
        for (const auto& t : p["arguments"]["automation_payload"]["task_list"]) {
            out.push_back(t["description"].get<std::string>() + "=" + t["status"].get<std::string>());
        }
        return out;
    };
    EXPECT_EQ(statuses(params[0]), (std::vector<std::string>{"S1: P1=current", "S2=pending", "S3: P3=pending"}));
    EXPECT_EQ(statuses(params[1]), (std::vector<std::string>{"S1: P1=completed", "S2=current", "S3: P3=pending"}));
    const json& second = params[1]["arguments"];
    EXPECT_EQ(second["automation_payload"]["previous_outputs"], json::array({"out1"}));
    EXPECT_EQ(second["automation_payload"]["previous_context"], "ctx1");
    // The user message holds the step's prompt alone, without its name, so the second step sends
    // an empty content.
    EXPECT_EQ(second["messages"], json::parse(R"([{"content":"","role":"user"}])"));
    EXPECT_EQ(second["client_id"], "app");
    const json& third = params[2]["arguments"]["automation_payload"];
    EXPECT_EQ(third["previous_outputs"], json::array({"out1", "out2"}));
    // The context comes from the step just before and is not remembered longer: the second reply
    // had no next_context, so the third request carries null and not "ctx1". Outputs, by contrast,
    // add up.
    EXPECT_TRUE(third["previous_context"].is_null());
    // Tool calls are stored as JSON text. A reply without them is stored as "[]", while a failed
    // step leaves the column NULL.
    EXPECT_EQ(executions()[0][4], std::optional<std::string>(R"(["a","b"])"));
}

TEST_F(Runner, AFailedStepEndsTheRun) {
    // Leaving the block destroys this second service, so the endpoint is well formed but nobody
    // answers there.
    std::string dead;
    {
        FakeAiService gone;
        dead = gone.endpoint();
    }
    // The cases cover three kinds of failure, told apart by the log line. A reply with success
    // false logs "Step S1 failed: ", a broken exchange logs "Step S1 failed with error: ", and a
    // failed connection logs its own text without naming the step.
    struct Case {
        std::optional<FakeAiStep> step;  // none: the service is unreachable
        std::string error;
        std::string log;
    } cases[] = {
        {FakeAiStep::reply(R"({"output":"partial","success":false,"error":"nope"})"), "nope", "Step S1 failed: nope"},
        {FakeAiStep::reply(R"({"output":"","success":false})"), "Unknown error", "Step S1 failed: Unknown error"},
        {FakeAiStep::error(-32000, "M"), "MCP error: M", "Step S1 failed with error: MCP error: M"},
        {FakeAiStep::raw(R"({"id":{id},"result":{"content":[]}})"), "Invalid response format",
         "Step S1 failed with error: Invalid response format"},
        {FakeAiStep::reply("not json"), "Failed to parse automation step response",
         "Step S1 failed with error: Failed to parse automation step response"},
        {FakeAiStep::drop(), "MCP connection closed", "Step S1 failed with error: MCP connection closed"},
        {std::nullopt, "Failed to connect to MCP: Failed to connect to MCP WebSocket",
         "Failed to connect to MCP: Failed to connect to MCP WebSocket"},
    };
    for (const auto& c : cases) {
        // Executions go before runs because they refer to them and foreign keys are enforced.
        // Without the cleanup, later cases would find the rows of earlier ones.
        exec(db, "DELETE FROM step_executions; DELETE FROM workflow_runs");
        if (c.step) fake.script(*c.step);
        LogCapture log("taskloom::runner");
        auto updates = run_directly("w", c.step ? "" : dead);
        // The same error text appears in both updates. There is no "(no run)" here, so the
        // RunFailed update carries the run's id.
        EXPECT_EQ(updates, (std::vector<std::string>{"RunStarted", "StepStarted 0", "StepFailed 0 " + c.error,
                                                     "RunFailed [] " + c.error}))
            << c.error;
        EXPECT_EQ(runs(), (std::vector<Row>{{"failed", c.error}}));
        // The output column is NULL even in the first case, where the service sent "partial" along
        // with its failure.
        EXPECT_EQ(executions(), (std::vector<Row>{{"w-s1", "failed", std::nullopt, c.error, std::nullopt}}));
        EXPECT_EQ(log.texts(spdlog::level::err), (std::vector<std::string>{c.log}));
    }
}

TEST_F(Runner, RunnerErrorsReachOnlyRunFailedAndTheLog) {
    add_workflow(db, "empty", "Empty");
    LogCapture log("taskloom::runner");
    // A workflow without steps is refused before a run row is created, so not even RunStarted is
    // sent.
    EXPECT_EQ(run_directly("empty"), (std::vector<std::string>{"RunFailed [] Workflow has no steps (no run)"}));
    EXPECT_EQ(runs(), std::vector<Row>{});
    EXPECT_EQ(log.texts(spdlog::level::err), (std::vector<std::string>{"Workflow run failed: Workflow has no steps"}));

    // A store failure after the run row exists still finishes the run and its execution.
    exec(db, "CREATE TRIGGER refuse BEFORE UPDATE OF status ON step_executions WHEN NEW.status = 'completed' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // No StepFailed is sent, since the step itself succeeded. The "(no run)" says that the update
    // has no id, although the next check finds a run row.
    EXPECT_EQ(run_directly(), (std::vector<std::string>{"RunStarted", "StepStarted 0", "RunFailed [] refused (no run)"}));
    EXPECT_EQ(runs(), (std::vector<Row>{{"failed", "refused"}}));
    EXPECT_EQ(executions(), (std::vector<Row>{{"w-s1", "failed", std::nullopt, "refused", std::nullopt}}));
    // The capture spans both runs, so the newest error is the last one.
    EXPECT_EQ(log.texts(spdlog::level::err).back(), "Workflow run failed: refused");
}

TEST_F(Runner, ASilentServiceTimesTheStepOut) {
    exec(db, "UPDATE workflow_steps SET timeout_seconds = 1 WHERE id = 'w-s1'");
    fake.script_silence();
    // Taken before the run starts, so the measured time includes the whole timeout. Just a lower
    // bound is checked, because a busy machine may take longer.
    auto started = std::chrono::steady_clock::now();
    auto updates = run_directly();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(updates, (std::vector<std::string>{"RunStarted", "StepStarted 0",
                                                 "StepFailed 0 Step timed out after 1 seconds",
                                                 "RunFailed [] Step timed out after 1 seconds"}));
    EXPECT_EQ(runs(), (std::vector<Row>{{"failed", "Step timed out after 1 seconds"}}));
    // Timing out must also let go of the connection, or the silent service would keep it open.
    EXPECT_TRUE(eventually([&] { return fake.live_connections() == 0; }));
}

class RunWindow : public Runner {
  protected:
    RunWindow()
        : window(std::make_shared<PlainWorkflowsWindow>()),
          steps(std::make_shared<StepListModel>()),
          run_slots(std::make_shared<RunSlots>()),
          callbacks(runtime, path, "app", fake.endpoint(), WindowRef(window), steps, run_slots) {
        // The rows are made to look like the leftovers of an earlier run, so a test can tell which
        // fields start_run resets and which it leaves alone.
        auto stored = db.get_steps("w");
        for (const auto& step : *stored) {
            StepItem row;
            row.id = step.id;
            row.name = step.name;
            row.output = "old";
            row.completed = true;
            row.note = "kept";
            steps->append(row);
        }
    }

    std::shared_ptr<PlainWorkflowsWindow> window;
    std::shared_ptr<StepListModel> steps;
    std::shared_ptr<RunSlots> run_slots;
    // Declared last because it is built from the three objects above it, which the test shares in
    // order to see what the callbacks did.
    RunCallbacks callbacks;
};

TEST_F(RunWindow, StartRunNeedsASelectionAndResetsTheRows) {
    // Without a selected workflow nothing starts: the flag stays down and no receiver is put in
    // the slots.
    callbacks.start_run();
    EXPECT_FALSE(window->is_running());
    EXPECT_FALSE(run_slots->updates.has_value());
    callbacks.stop_run();  // no run ever started: only the flag
    EXPECT_FALSE(window->is_running());

    window->set_selected_workflow_id("w");
    callbacks.start_run();
    EXPECT_TRUE(window->is_running());
    // The run's updates are still unread in the slots, so what the rows show here is the work of
    // start_run itself.
    for (const auto& row : steps->rows()) {
        EXPECT_EQ(row.output, "");
        EXPECT_TRUE(row.pending);
        EXPECT_FALSE(row.completed);
        EXPECT_EQ(row.note, "kept");
    }
    ASSERT_TRUE(run_slots->updates.has_value());
    EXPECT_EQ(drain(*run_slots->updates).back(), "RunCompleted");
}

TEST_F(RunWindow, StopDuringTheFirstStepCancelsBeforeTheSecond) {
    window->set_selected_workflow_id("w");
    // The delay keeps the first step open long enough for the stop to arrive while it is in
    // progress.
    fake.script(FakeAiStep::reply(reply("first")).after(std::chrono::milliseconds(300)));
    callbacks.start_run();
    // Waits until the request has reached the service. A stop sent earlier could be seen before
    // the first step, and the expected updates would differ.
    ASSERT_TRUE(fake.wait_for_received(1));
    callbacks.stop_run();
    // The flag drops at once, although the run goes on until its current step is finished.
    EXPECT_FALSE(window->is_running());
    EXPECT_EQ(drain(*run_slots->updates),
              (std::vector<std::string>{"RunStarted", "StepStarted 0", "StepCompleted 0 first", "RunCancelled"}));
    // The runs table records a cancelled run as 'failed' with a fixed error text. The step that
    // was under way keeps its result, and the second step gets no execution row.
    EXPECT_EQ(runs(), (std::vector<Row>{{"failed", "Cancelled by user"}}));
    EXPECT_EQ(executions(), (std::vector<Row>{{"w-s1", "completed", "first", std::nullopt, "[]"}}));
}

// Cancelling takes effect between steps, and after the third step there is no further one to hold
// back, so the run completes normally.
TEST_F(RunWindow, StopDuringTheLastStepIsNeverLookedAt) {
    window->set_selected_workflow_id("w");
    fake.script_reply(reply("1"));
    fake.script_reply(reply("2"));
    fake.script(FakeAiStep::reply(reply("3")).after(std::chrono::milliseconds(300)));
    callbacks.start_run();
    ASSERT_TRUE(fake.wait_for_received(3));
    callbacks.stop_run();
    auto updates = drain(*run_slots->updates);
    EXPECT_EQ(updates.back(), "RunCompleted");
    // RunStarted, a StepStarted and a StepCompleted for each of the three steps, and RunCompleted:
    // 1 + 3 * 2 + 1 = 8.
    EXPECT_EQ(updates.size(), 8u);
    EXPECT_EQ(runs(), (std::vector<Row>{{"completed", std::nullopt}}));
}

TEST_F(RunWindow, ASecondStartRunTakesTheSlots) {
    window->set_selected_workflow_id("w");
    fake.script(FakeAiStep::reply(reply("slow")).after(std::chrono::milliseconds(300)));
    callbacks.start_run();
    // Makes sure that the first run has taken the scripted slow reply before the second starts.
    // The second then gets the default answers.
    ASSERT_TRUE(fake.wait_for_received(1));
    callbacks.start_run();
    auto updates = drain(*run_slots->updates);
    EXPECT_EQ(updates.front(), "RunStarted");
    EXPECT_EQ(updates.back(), "RunCompleted");
    // "slow" belongs to the first run, so its absence shows that the slots now hold the receiver
    // of the second.
    EXPECT_EQ(std::count(updates.begin(), updates.end(), "StepCompleted 0 slow"), 0);
    // The first run goes on to its end in the background; stopping reaches the second only.
    EXPECT_TRUE(eventually([&] {
        return query(db, "SELECT COUNT(*) FROM workflow_runs WHERE status = 'completed'") == std::vector<Row>{{"2"}};
    }));
}

}  // namespace
}  // namespace taskloom
