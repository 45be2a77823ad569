/*
 * Drives the editing handlers against a real database file, the two list models and a plain window
 * object, and checks that all three agree afterwards. Most tests store a workflow, select it to
 * fill the models, call one handler, and then compare the stored rows with the shown ones.
 * Failures are provoked by SQL triggers that abort a chosen update, which shows whether a handler
 * rolls back and what it logs. A separate table test covers the change notices of the workflow
 * list.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <cctype>
#include <memory>
#include <thread>

#include "main/editing_callbacks.hpp"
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

constexpr auto kEditError = spdlog::level::err;
constexpr auto kEditInfo = spdlog::level::info;

// One database, both models and a window, wired to the handlers. The model testers run in Fatal
// mode, so a model that breaks the Qt model contract stops the process at that point, even in a
// test that does not look at its signals.
class Callbacks : public ::testing::Test {
  protected:
    Callbacks()
        : db(std::make_shared<Database>(open_or_fail(dir.file("workflows.db")))),
          workflows(std::make_shared<WorkflowListModel>()),
          steps(std::make_shared<StepListModel>()),
          window(std::make_shared<PlainWorkflowsWindow>()),
          callbacks(WindowRef(window), db, workflows, steps),
          workflows_tester(workflows.get(), QAbstractItemModelTester::FailureReportingMode::Fatal),
          steps_tester(steps.get(), QAbstractItemModelTester::FailureReportingMode::Fatal) {}

    // The stored side, as "S1@1" for name and order; row_names gives the shown side in the same
    // form, so the two can be compared directly.
    std::vector<std::string> step_names() {
        std::vector<std::string> out;
        auto stored = db->get_steps("w");
        for (const auto& s : *stored) out.push_back(s.name + "@" + std::to_string(s.step_order));
        return out;
    }
    std::vector<std::string> row_names() {
        std::vector<std::string> out;
        for (const auto& r : steps->rows()) out.push_back(r.name + "@" + std::to_string(r.step_order));
        return out;
    }
    // A finished run of workflow w: each (step id, status, output).
    void record_run(const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>& rows) {
        auto run = db->create_run("w");
        ASSERT_TRUE(run);
        int n = 0;
        for (const auto& [step, status, output] : rows) {
            // The running number keeps execution ids distinct within a run, even if a step is
            // listed twice.
            std::string id = run->id + "-" + std::to_string(n++);
            ASSERT_TRUE(db->insert_step_execution(id, run->id, step, now_utc()));
            // A "running" entry is left without an end, just as a step under way would be.
            if (status != "running") {
                ASSERT_TRUE(db->complete_step_execution(id, status == "completed", output, std::nullopt,
                                                        std::nullopt));
            }
        }
    }
    // Joins all flags that are set, so a row wrongly in two states shows up as "CP" instead of
    // passing for either.
    std::string flags(const StepItem& r) {
        return std::string(r.completed ? "C" : "") + (r.failed ? "F" : "") + (r.pending ? "P" : "") +
               (r.running ? "R" : "");
    }

    // The order of these members matters: each is built from ones above it, and destruction in
    // reverse takes the testers before their models and the folder last, after the database that
    // lives in it.
    TempDir dir;
    std::shared_ptr<Database> db;
    std::shared_ptr<WorkflowListModel> workflows;
    std::shared_ptr<StepListModel> steps;
    std::shared_ptr<PlainWorkflowsWindow> window;
    EditingCallbacks callbacks;
    QAbstractItemModelTester workflows_tester;
    QAbstractItemModelTester steps_tester;
};

TEST_F(Callbacks, CreateWorkflowTwiceListsTheNewerFirstAndSelected) {
    // The old date puts this workflow below anything created during the test.
    add_workflow(*db, "w", "Older One", {}, "2020-01-01T00:00:00+00:00");
    callbacks.select_workflow("w");
    EXPECT_EQ(window->selected_workflow_slug(), "older-one");
    callbacks.create_workflow();
    callbacks.create_workflow();
    ASSERT_EQ(workflows->row_count(), 3u);
    const auto& first = workflows->row(0);
    EXPECT_EQ(first.name, "New Workflow");
    EXPECT_EQ(first.slug, "new-workflow");
    // Two workflows may share a slug; only the id tells them apart.
    EXPECT_EQ(workflows->row(1).slug, "new-workflow");
    EXPECT_NE(first.id, workflows->row(1).id);
    EXPECT_EQ(first.id, window->selected_workflow_id());
    EXPECT_EQ(window->selected_workflow_name(), "New Workflow");
    EXPECT_EQ(window->selected_workflow_slug(), "older-one");  // create does not touch the slug
    EXPECT_TRUE(first.selected);
    EXPECT_FALSE(workflows->row(1).selected);
    EXPECT_FALSE(workflows->row(2).selected);
    EXPECT_EQ(steps->row_count(), 0u);
    // Checks the values a new workflow is stored with: version 1, active, and a NULL description
    // rather than an empty one.
    EXPECT_EQ(query(*db, "SELECT version, is_active, description FROM workflows WHERE id = '" + first.id + "'"),
              (std::vector<Row>{{"1", "1", std::nullopt}}));
}

TEST_F(Callbacks, MoveStepBothWaysOverFiveSteps) {
    // from and to are step orders, counted from 1, not row indexes. Moving 2 to 4 takes S3 and S4
    // down by one and gives S2 the order 4; moving 4 to 2 takes S2 and S3 up by one. A target past
    // the end is stored as given, so 1 to 7 leaves a gap after S5@4. No step has order 9, so that
    // move changes nothing and logs one error.
    struct Case {
        int from, to;
        std::vector<std::string> after;
    } cases[] = {
        {1, 5, {"S2@1", "S3@2", "S4@3", "S5@4", "S1@5"}},
        {5, 1, {"S5@1", "S1@2", "S2@3", "S3@4", "S4@5"}},
        {2, 4, {"S1@1", "S3@2", "S4@3", "S2@4", "S5@5"}},
        {4, 2, {"S1@1", "S4@2", "S2@3", "S3@4", "S5@5"}},
        {3, 3, {"S1@1", "S2@2", "S3@3", "S4@4", "S5@5"}},
        {1, 7, {"S2@1", "S3@2", "S4@3", "S5@4", "S1@7"}},
        {9, 1, {"S1@1", "S2@2", "S3@3", "S4@4", "S5@5"}},
    };
    for (const auto& c : cases) {
        // Every case starts over in the same database; rows that refer to others go first, before
        // the workflows and steps they belong to.
        exec(*db, "DELETE FROM step_executions; DELETE FROM workflow_runs; DELETE FROM workflow_steps; DELETE FROM workflows");
        add_workflow(*db, "w", "W", {1, 2, 3, 4, 5});
        callbacks.select_workflow("w");
        record_run({{"w-s1", "completed", "out"}});
        // The second selection loads the run just recorded, so that row 0 is completed and the
        // loss of that status after the move can be seen.
        callbacks.select_workflow("w");
        ASSERT_TRUE(steps->row(0).completed);
        // A fresh capture for each case, so the error count below covers this move alone.
        LogCapture log("taskloom");
        callbacks.move_step(c.from, c.to);
        EXPECT_EQ(step_names(), c.after) << c.from << "->" << c.to;
        EXPECT_EQ(row_names(), c.after) << c.from << "->" << c.to;
        for (const auto& row : steps->rows()) {
            EXPECT_EQ(flags(row), "P");  // a move shows plain rows
            EXPECT_EQ(row.output, "");
        }
        EXPECT_EQ(log.texts(kEditError, "Failed to move step: ").size(), c.from == 9 ? 1u : 0u);
    }
}

TEST_F(Callbacks, AFailedMoveLeavesEveryOrderAsItWas) {
    add_workflow(*db, "w", "W", {1, 2, 3, 4, 5});
    // Only the moved step's own final place is refused. The shifts of S2 to S4 are allowed by the
    // trigger, so they must be undone together with it.
    exec(*db, "CREATE TRIGGER refuse BEFORE UPDATE OF step_order ON workflow_steps "
              "WHEN NEW.step_order = 4 AND OLD.name = 'S1' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    callbacks.select_workflow("w");
    LogCapture log("taskloom");
    callbacks.move_step(1, 4);
    EXPECT_EQ(step_names(), (std::vector<std::string>{"S1@1", "S2@2", "S3@3", "S4@4", "S5@5"}));
    EXPECT_EQ(row_names(), step_names());
    EXPECT_EQ(log.texts(kEditError), (std::vector<std::string>{"Failed to move step: refused"}));
}

// An update notifies only what differs: rows that keep their id and place are changed in
// place, the rest between the unchanged head and tail removed and inserted.
TEST(WorkflowListUpdate, NotifiesTheFewestRowsThatLeadToTheNewList) {
    // For "abxc" the head "ab" and the tail "c" stay and only x is inserted. "cab" shares neither
    // head nor tail with "abc", so all three rows are replaced. In "aDcb" the renamed d lies
    // inside the replaced block and gets no notice of its own, whereas the renamed a in "Axc"
    // belongs to the head and is reported after the block.
    struct Case {
        std::string from, to;  // one letter a row id; a capital, the same id with another name
        std::vector<std::string> notices;
    };
    const std::vector<Case> cases = {
        {"abc", "abc", {}},
        {"abc", "Abc", {"changed 0"}},
        {"abc", "abC", {"changed 2"}},
        {"abc", "xabc", {"inserted 0-0"}},
        {"abc", "abxc", {"inserted 2-2"}},
        {"abc", "ac", {"removed 1-1"}},
        {"abc", "cab", {"removed 0-2", "inserted 0-2"}},
        {"abcd", "aDcb", {"removed 1-3", "inserted 1-3"}},
        {"abc", "", {"removed 0-2"}},
        {"", "ab", {"inserted 0-1"}},
        {"abc", "Axc", {"removed 1-1", "inserted 1-1", "changed 0"}},
    };
    // "aB" becomes the ids "a" and "b" with the names "old" and "new"; the other fields are equal
    // in all rows, so a difference can only come from the id or the name.
    auto rows_of = [](const std::string& letters) {
        std::vector<WorkflowItem> rows;
        for (char c : letters) {
            const char id = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            rows.push_back(WorkflowItem{"", std::string(1, id), std::isupper(static_cast<unsigned char>(c)) ? "new" : "old",
                                        "", 0, false});
        }
        return rows;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        WorkflowListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Filled before the signals are connected, so that only the notices of update_all are
        // recorded.
        model.replace_all(rows_of(c.from));
        std::vector<std::string> seen;
        // Makes one slot for each label; what is captured by value, since the parameter is gone by
        // the time the slot runs.
        auto range = [&](const char* what) {
            return [&seen, what](const QModelIndex&, int first, int last) {
                seen.push_back(std::string(what) + " " + std::to_string(first) + "-" + std::to_string(last));
            };
        };
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, range("inserted"));
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, range("removed"));
        // No case expects a reset, so a model that rebuilt the whole list would fail here even
        // with the right rows.
        QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { seen.push_back("reset"); });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
            // Each change notice must cover a single row, which is why one number is enough in the
            // text.
            EXPECT_EQ(a, b);
            seen.push_back("changed " + std::to_string(a.row()));
        });
        model.update_all(rows_of(c.to));
        EXPECT_EQ(seen, c.notices);
        // The notices alone would not prove the result, so the rows are compared as well.
        EXPECT_EQ(model.rows(), rows_of(c.to));
    }
}

TEST_F(Callbacks, AddStepContinuesTheStoredOrderAndCountsTheRowsShown) {
    // The gap in the orders separates two rules: the new order is the highest stored one plus one,
    // 5 + 1 = 6, while the name counts the rows shown, 3 + 1 = "Step 4".
    add_workflow(*db, "w", "W", {1, 2, 5});
    record_run({{"w-s1", "completed", "first out"}});
    callbacks.select_workflow("w");
    // One insertion and no reset mean the existing rows were not reloaded, which would have cost
    // them their run status.
    QSignalSpy inserted(steps.get(), &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(steps.get(), &QAbstractItemModel::modelReset);
    callbacks.add_step();
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(steps->row_count(), 4u);
    const StepItem& added = steps->row(3);
    EXPECT_EQ(added.name, "Step 4");
    EXPECT_EQ(added.step_order, 6);
    EXPECT_EQ(flags(added), "P");
    EXPECT_EQ(added.prompt, "");
    EXPECT_EQ(steps->row(0).output, "first out");  // the other rows keep their statuses
    EXPECT_TRUE(steps->row(0).completed);
    EXPECT_EQ(step_names(), (std::vector<std::string>{"S1@1", "S2@2", "S5@5", "Step 4@6"}));
    ASSERT_EQ(workflows->row_count(), 1u);
    EXPECT_EQ(workflows->row(0).step_count, 4);
    EXPECT_TRUE(workflows->row(0).selected);
    // A new step gets a limit of 300 seconds, 2 retries and no tools entry.
    EXPECT_EQ(query(*db, "SELECT timeout_seconds, max_retries, tools FROM workflow_steps WHERE name = 'Step 4'"),
              (std::vector<Row>{{"300", "2", std::nullopt}}));
}

TEST_F(Callbacks, DeletingTheMiddleStepClosesTheGapAndKeepsTheRun) {
    add_workflow(*db, "w", "W", {1, 2, 3});
    // Three different histories: the execution of the deleted step has to go with it, while the
    // run itself and the executions of its neighbours stay.
    record_run({{"w-s1", "completed", "one"}, {"w-s2", "completed", "two"}, {"w-s3", "running", std::nullopt}});
    callbacks.select_workflow("w");
    EXPECT_EQ(flags(steps->row(2)), "R");  // select shows a running execution as running
    LogCapture log("taskloom");
    callbacks.delete_step("w-s2");
    // S3 moves from order 3 to 2, so the orders stay without a gap.
    EXPECT_EQ(step_names(), (std::vector<std::string>{"S1@1", "S3@2"}));
    EXPECT_EQ(query(*db, "SELECT step_id FROM step_executions ORDER BY step_id"),
              (std::vector<Row>{{"w-s1"}, {"w-s3"}}));
    EXPECT_EQ(query(*db, "SELECT COUNT(*) FROM workflow_runs"), (std::vector<Row>{{"1"}}));
    ASSERT_EQ(steps->row_count(), 2u);
    EXPECT_EQ(flags(steps->row(0)), "C");
    EXPECT_EQ(steps->row(0).output, "one");
    EXPECT_EQ(flags(steps->row(1)), "P");  // the reload after a delete shows it pending
    EXPECT_EQ(workflows->row(0).step_count, 2);
    EXPECT_TRUE(workflows->row(0).selected);
    // The capture began after the selection, so this is the full list of info messages from one
    // delete, in order.
    EXPECT_EQ(log.texts(kEditInfo), (std::vector<std::string>{
                                    "Delete step callback triggered for step_id: w-s2",
                                    "Deleting step w-s2 from workflow w",
                                    "Step deleted successfully from database",
                                    "Reloaded 2 steps after delete",
                                }));
}

TEST_F(Callbacks, AFailedDeleteRollsBackAndReloads) {
    add_workflow(*db, "w", "W", {1, 2, 3});
    record_run({{"w-s2", "completed", "two"}});
    // Deleting the first step means renumbering the two after it, and the trigger refuses that, so
    // the removal itself has to be undone too.
    exec(*db, "CREATE TRIGGER refuse BEFORE UPDATE OF step_order ON workflow_steps "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    callbacks.select_workflow("w");
    LogCapture log("taskloom");
    callbacks.delete_step("w-s1");
    EXPECT_EQ(step_names(), (std::vector<std::string>{"S1@1", "S2@2", "S3@3"}));
    EXPECT_EQ(query(*db, "SELECT step_id FROM step_executions"), (std::vector<Row>{{"w-s2"}}));
    EXPECT_EQ(log.texts(kEditError), (std::vector<std::string>{"Failed to delete step from database: refused"}));
    // The rows are reloaded after a failure as well, so the list shows what is really stored.
    EXPECT_EQ(log.texts(kEditInfo, "Reloaded"), (std::vector<std::string>{"Reloaded 3 steps after delete"}));
    // An unknown id is reported under the same message, with the missing row as its cause.
    callbacks.delete_step("no-such-step");
    EXPECT_EQ(log.texts(kEditError).back(), "Failed to delete step from database: Query returned no rows");
}

TEST_F(Callbacks, UnknownAndSoftDeletedWorkflows) {
    add_workflow(*db, "w", "W", {1});
    add_workflow(*db, "v", "V", {});
    ASSERT_TRUE(load_workflows(*db, *workflows));
    // An id that is not stored leaves the selection empty and shows no steps, rather than failing.
    callbacks.select_workflow("nope");
    EXPECT_EQ(window->selected_workflow_id(), "");
    EXPECT_EQ(steps->row_count(), 0u);

    callbacks.select_workflow("w");
    callbacks.delete_workflow("v");  // another one: the selection and its highlight stay
    EXPECT_EQ(window->selected_workflow_id(), "w");
    ASSERT_EQ(workflows->row_count(), 1u);
    EXPECT_TRUE(workflows->row(0).selected);
    EXPECT_EQ(steps->row_count(), 1u);

    // Deleting the selected workflow clears all three window fields and the step rows, not just
    // the list entry.
    callbacks.delete_workflow("w");
    EXPECT_EQ(window->selected_workflow_id(), "");
    EXPECT_EQ(window->selected_workflow_name(), "");
    EXPECT_EQ(window->selected_workflow_slug(), "");
    EXPECT_EQ(workflows->row_count(), 0u);
    EXPECT_EQ(steps->row_count(), 0u);
    // The step of w is still stored: the delete hides a workflow without removing its rows.
    EXPECT_EQ(query(*db, "SELECT COUNT(*) FROM workflow_steps"), (std::vector<Row>{{"1"}}));

    callbacks.select_workflow("v");  // soft-deleted: shown like any other
    EXPECT_EQ(window->selected_workflow_id(), "v");
    EXPECT_EQ(window->selected_workflow_name(), "V");
    // An edit of a step that does not exist must not add a row.
    callbacks.edit_step("no-such-step", "x", "y");
    EXPECT_EQ(steps->row_count(), 0u);
}

TEST_F(Callbacks, RenameKeepsTheHighlightAndStoresTheNameAsGiven) {
    // The dates put V above W at first, so the rename has to lift W to the top for the check below
    // to hold.
    add_workflow(*db, "w", "W", {}, "2020-01-01T00:00:00+00:00");
    add_workflow(*db, "v", "V", {}, "2021-01-01T00:00:00+00:00");
    ASSERT_TRUE(load_workflows(*db, *workflows));
    // Without a selection there is no target, and both stored names stay as they were.
    callbacks.rename_workflow("ignored without a selection");
    EXPECT_EQ(query(*db, "SELECT name FROM workflows ORDER BY id"), (std::vector<Row>{{"V"}, {"W"}}));
    callbacks.select_workflow("w");
    callbacks.rename_workflow("  Weekly Review ");
    EXPECT_EQ(window->selected_workflow_name(), "  Weekly Review ");
    // The slug is made from the trimmed, lower-case name with a hyphen between the words, while
    // the name keeps its outer spaces.
    EXPECT_EQ(window->selected_workflow_slug(), "weekly-review");
    ASSERT_EQ(workflows->row_count(), 2u);
    EXPECT_EQ(workflows->row(0).id, "w");  // renaming touches updated_at
    EXPECT_TRUE(workflows->row(0).selected);
    EXPECT_FALSE(workflows->row(1).selected);
    // An empty name is not refused; it is stored, and its slug is empty as well.
    callbacks.rename_workflow("");
    EXPECT_EQ(query(*db, "SELECT name, slug FROM workflows WHERE id = 'w'"), (std::vector<Row>{{"", ""}}));
}

TEST_F(Callbacks, EditStepShowsOnlyWhatWasStored) {
    add_workflow(*db, "w", "W", {1, 2});
    callbacks.select_workflow("w");
    QSignalSpy changed(steps.get(), &QAbstractItemModel::dataChanged);
    callbacks.edit_step("w-s2", "Renamed", "New prompt");
    // Name and prompt arrive in a single notice for the row.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(steps->row(1).name, "Renamed");
    EXPECT_EQ(steps->row(1).prompt, "New prompt");
    EXPECT_EQ(query(*db, "SELECT name, prompt FROM workflow_steps WHERE id = 'w-s2'"),
              (std::vector<Row>{{"Renamed", "New prompt"}}));

    // From here on a change of name is refused. The row may change only after the store has
    // accepted the edit, so the count of notices stays at 1 and the earlier texts remain.
    exec(*db, "CREATE TRIGGER refuse BEFORE UPDATE OF name ON workflow_steps "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    LogCapture log("taskloom");
    callbacks.edit_step("w-s2", "Lost", "Lost prompt");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(steps->row(1).name, "Renamed");
    EXPECT_EQ(steps->row(1).prompt, "New prompt");
    EXPECT_EQ(log.texts(kEditError), (std::vector<std::string>{"Failed to save step: refused"}));
}

TEST_F(Callbacks, AHandlerWhoseWindowIsGoneOrOnAnotherThreadDoesNothing) {
    // The window exists and is usable here; it is the foreign thread alone that makes the handler
    // return without effect. The join makes sure it has finished before the query.
    std::thread([&] { callbacks.create_workflow(); }).join();
    EXPECT_EQ(query(*db, "SELECT COUNT(*) FROM workflows"), (std::vector<Row>{{"0"}}));
    // The fixture's pointer is the one that keeps the window alive: the handlers hold a reference
    // that does not own it, and notice that it is gone.
    window.reset();
    callbacks.create_workflow();
    callbacks.add_step();
    EXPECT_EQ(query(*db, "SELECT COUNT(*) FROM workflows"), (std::vector<Row>{{"0"}}));
    EXPECT_EQ(workflows->row_count(), 0u);
}

TEST_F(Callbacks, SelectShowsTheLatestRunBySteps) {
    add_workflow(*db, "w", "W", {1, 2, 3});
    // The older run has S1 failed and the newer one has it completed, so a mix-up of runs would
    // show as "F" in the first row.
    record_run({{"w-s1", "failed", std::nullopt}});
    record_run({{"w-s1", "completed", "one"}, {"w-s2", "failed", std::nullopt}});
    callbacks.select_workflow("w");
    ASSERT_EQ(steps->row_count(), 3u);
    EXPECT_EQ(flags(steps->row(0)), "C");
    EXPECT_EQ(steps->row(0).output, "one");
    EXPECT_EQ(flags(steps->row(1)), "F");
    EXPECT_EQ(steps->row(1).output, "");
    // S3 has no execution in the latest run and is shown as pending.
    EXPECT_EQ(flags(steps->row(2)), "P");
    EXPECT_EQ(window->selected_workflow_slug(), "w");
}

}  // namespace
}  // namespace taskloom
