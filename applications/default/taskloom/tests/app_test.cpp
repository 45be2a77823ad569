// The application's turn against an in-process host: run updates applied to the row
// they are about, the run indicator's pace on an injected clock, a real run through
// the stand-in AI service, and the runs the program's exit cuts short.
#include <QtCore/QVariant>

#include <sqlite3.h>

#include "app_fixture.hpp"

namespace taskloom {
namespace {

using namespace testsupport;
using namespace run_update;

// Reads the shown state as plain strings, so that a whole list of rows can be compared at once and
// a mismatch prints readably.
class AppTest : public TaskloomAppTest {
  protected:
    std::string indicator() { return app->window().indicator_text(); }
    std::vector<std::string> flags() {
        std::vector<std::string> out;
        for (const StepItem& row : app->steps().rows()) {
            // Yields entries such as "failed:boom". If several flags were set, completed would win
            // over failed, and failed over running.
            std::string f = row.completed ? "completed" : row.failed ? "failed" : row.running ? "running" : "pending";
            out.push_back(f + ":" + row.output);
        }
        return out;
    }
};

TEST_F(AppTest, UpdatesApplyOnlyToTheRowOfTheirStep) {
    start();
    make_workflow(3);
    const std::string s0 = app->steps().row(0).id;
    const std::string s1 = app->steps().row(1).id;
    struct Case {
        RunUpdate update;
        std::vector<std::string> expected;
    };
    // The cases build on each other: each is applied to the rows the one before left, so an
    // ignored update repeats the previous expectation. An update needs both a valid index and the
    // id of the row there: {1, s0} names row 1 with the id of row 0, and index 7 lies beyond the
    // three rows. The markup in the output has to come through as it was sent.
    const std::vector<Case> cases = {
        {StepStarted{0, s0}, {"running:Running...", "pending:", "pending:"}},
        {StepCompleted{0, s0, "out <b>0</b>"}, {"completed:out <b>0</b>", "pending:", "pending:"}},
        {StepStarted{1, s0}, {"completed:out <b>0</b>", "pending:", "pending:"}},  // not that row's step
        {StepFailed{1, s1, "boom"}, {"completed:out <b>0</b>", "failed:boom", "pending:"}},
        {StepCompleted{7, s1, "beyond"}, {"completed:out <b>0</b>", "failed:boom", "pending:"}},
    };
    for (const Case& c : cases) {
        app->apply(c.update);
        EXPECT_EQ(flags(), c.expected);
    }
    // No run "r" was ever started, and each of the three endings still clears the flag.
    for (const RunUpdate& end : std::vector<RunUpdate>{RunCompleted{"r"}, RunFailed{"r", "x"}, RunCancelled{"r"}}) {
        app->window().set_is_running(true);
        app->apply(end);
        EXPECT_FALSE(app->window().is_running());
    }
}

TEST_F(AppTest, TheIndicatorAdvancesEvery80msAndKeepsItsPlaceAcrossRuns) {
    start();
    make_workflow(1);
    EXPECT_EQ(indicator(), "Running...");
    turn();
    EXPECT_EQ(indicator(), "Running...");  // not while nothing runs
    // The first turn of a run advances at once, without waiting 80 ms, which is why the bar is
    // already at its second place.
    app->window().set_is_running(true);
    turn();
    EXPECT_EQ(indicator(), "[ =    ] Running");
    struct Step {
        int advance_ms;
        const char* expected;
    };
    // 79 ms is just too short and 1 ms more completes the interval. A turn after 200 ms moves the
    // bar one place, not two, and at the right end it turns back instead of wrapping.
    const std::vector<Step> steps = {
        {79, "[ =    ] Running"}, {1, "[  =   ] Running"}, {80, "[   =  ] Running"},
        {200, "[    = ] Running"}, {80, "[     =] Running"}, {80, "[    = ] Running"},
    };
    for (const Step& s : steps) {
        now += std::chrono::milliseconds(s.advance_ms);
        turn();
        EXPECT_EQ(indicator(), s.expected) << s.advance_ms;
    }
    app->window().set_is_running(false);
    now += 1s;
    turn();
    EXPECT_EQ(indicator(), "[    = ] Running");  // the last frame stays
    app->window().set_is_running(true);
    turn();
    // The second run goes on leftwards from the frame the first one stopped at.
    EXPECT_EQ(indicator(), "[   =  ] Running");
    for (int i = 0; i < 3; ++i) {
        now += 80ms;
        turn();
    }
    // One advance when the first run started, five in the table, one at the second start and three
    // in the loop make ten, which brings the bar back to the left end.
    EXPECT_EQ(indicator(), "[=     ] Running");  // the tenth advance
    EXPECT_EQ(item("run_indicator_text")->property("text").toString(), "[=     ] Running");
}

TEST_F(AppTest, ARunTurnsTheRowsGreenWithTheirOutputs) {
    start();
    make_workflow(2);
    // The replies are queued before the click and used in order, one for each step.
    fake.script_reply(R"({"output":"first <i>out</i>","success":true})");
    fake.script_reply(R"({"output":"second out","success":true})");
    click_on("run_button");
    // Already set when the click returns, before any update of the run has been applied.
    EXPECT_TRUE(app->window().is_running());
    ASSERT_TRUE(wait_until([&] { return !app->window().is_running(); }));
    EXPECT_EQ(flags(), (std::vector<std::string>{"completed:first <i>out</i>", "completed:second out"}));
    EXPECT_EQ(item("run_label")->property("text").toString(), "Run");
    const auto params = fake.params_of("tools/call");
    ASSERT_EQ(params.size(), 2u);
    // The fixture set no client id here, and the call then carries "app".
    EXPECT_EQ(params[0]["arguments"]["client_id"], "app");
}

TEST_F(AppTest, AnotherWorkflowSelectedDuringARunKeepsItsRows) {
    start();
    // The run belongs to the second workflow, with three steps, while the first, with two, is
    // shown. Indexes 0 and 1 exist in both, so only the step ids keep the updates off the shown
    // rows.
    const std::string other = make_workflow(2);
    make_workflow(3);
    click_on("run_button");
    // Before the first update is drained.
    app->window().select_workflow(QString::fromStdString(other));
    EXPECT_TRUE(app->window().is_running());
    ASSERT_TRUE(wait_until([&] { return !app->window().is_running(); }));
    // Three calls show that the run stayed with the workflow it was started for.
    EXPECT_EQ(fake.params_of("tools/call").size(), 3u);
    EXPECT_EQ(flags(), (std::vector<std::string>{"pending:", "pending:"}));
}

TEST_F(AppTest, RunsCutShortAreRecordedInterruptedOnceTheWorkersStop) {
    start({.client_id = std::string("")});
    EXPECT_EQ(app->client_id(), "");  // an empty id is used as sent
    const std::string workflow = make_workflow(2);
    // The service never answers, which keeps the run inside its first step until the runtime is
    // destroyed.
    fake.script_silence();
    click_on("run_button");
    ASSERT_TRUE(fake.wait_for_attempts(1));
    // The workers have to be gone before the runs are recorded; a live one could still write its
    // own result to the same rows.
    net.reset();
    app->record_interrupted_runs();
    auto count = [&](const std::string& sql) {
        // Stays -1 when the query yields no row, which no expected count equals.
        int n = -1;
        auto db = Database::open(app->database_path());
        EXPECT_TRUE(db);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        return n;
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_runs WHERE status = 'failed' AND error = 'Interrupted' "
                    "AND completed_at IS NOT NULL"),
              1);
    // One row, not two: the second step was never started, so it has no execution to mark.
    EXPECT_EQ(count("SELECT COUNT(*) FROM step_executions WHERE status = 'failed' AND error = 'Interrupted'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM step_executions WHERE status = 'running'"), 0);
}

}  // namespace
}  // namespace taskloom
