/*
 * Carries out the user's edits to workflows and steps, writing to the store first and then
 * bringing the window and the two list models into line. The window's selected workflow id is the
 * shared state: renaming, adding, deleting and moving steps take their workflow from it, and an
 * empty id means none is selected. Rebuilding the workflow list is followed by marking the
 * selection again. Database errors are logged, not passed to the caller. Step rows are either
 * rebuilt from the store or, for adding and text edits, changed one at a time.
 */
#include "main/editing_callbacks.hpp"

#include <map>

#include "zorvan/common/logging.hpp"

namespace taskloom {

namespace {

constexpr const char* kLogTarget = "taskloom";

// Decides how a stored "running" status appears in a step row. Selecting a workflow shows it as
// running; rebuilding the rows after a step is deleted shows it as pending.
enum class RunningShownAs { Running, Pending };

// Starts from a pending row, and a step with no entry in the map stays that way. Otherwise pending
// is cleared and exactly one of the four flags is set, with any status text not recognised here
// falling back to pending. The stored output is copied whichever flag is chosen.
StepItem status_row(const WorkflowStep& step, const std::map<std::string, StepStatus>& statuses,
                    RunningShownAs running) {
    StepItem row = plain_step_row(step);
    auto found = statuses.find(step.id);
    if (found == statuses.end()) return row;
    const StepStatus& status = found->second;
    row.output = status.output.value_or("");
    row.pending = false;
    if (status.status == "completed") {
        row.completed = true;
    } else if (status.status == "failed") {
        row.failed = true;
    } else if (status.status == "running" && running == RunningShownAs::Running) {
        row.running = true;
    } else {
        row.pending = true;
    }
    return row;
}

std::vector<StepItem> status_rows(const std::vector<WorkflowStep>& steps,
                                  const std::map<std::string, StepStatus>& statuses,
                                  RunningShownAs running) {
    std::vector<StepItem> rows;
    rows.reserve(steps.size());
    for (const auto& step : steps) rows.push_back(status_row(step, statuses, running));
    return rows;
}

}  // namespace

StepItem plain_step_row(const WorkflowStep& step) {
    StepItem row;
    row.id = step.id;
    row.name = step.name;
    row.prompt = step.prompt;
    row.step_order = step.step_order;
    row.pending = true;
    return row;
}

EditingCallbacks::EditingCallbacks(WindowRef window, std::shared_ptr<Database> db,
                                   std::shared_ptr<WorkflowListModel> workflows,
                                   std::shared_ptr<StepListModel> steps)
    : window_(std::move(window)),
      db_(std::move(db)),
      workflows_(std::move(workflows)),
      steps_(std::move(steps)) {}

// A failure is only logged, so callers go on to update the window and the selection as if the list
// had been reloaded.
void EditingCallbacks::reload_workflows() {
    if (auto loaded = load_workflows(*db_, *workflows_); !loaded) {
        zorvan::log::get(kLogTarget)->error("Failed to load workflows: {}", loaded.error().plain());
    }
}

void EditingCallbacks::create_workflow() {
    auto window = window_.lock();
    if (!window) return;
    Workflow w;
    w.id = new_id();
    w.name = "New Workflow";
    w.slug = slugify(w.name);
    w.created_at = w.updated_at = now_utc();
    // The insert comes before any change on screen, so a failure leaves the window and both lists
    // as they were.
    if (auto done = db_->insert_workflow(w); !done) {
        zorvan::log::get(kLogTarget)->error("Failed to create workflow: {}", done.error().plain());
        return;
    }
    reload_workflows();
    window->set_selected_workflow_id(w.id);
    window->set_selected_workflow_name(w.name);
    update_selected_workflow(*workflows_, w.id);
    // A workflow just created has no steps, so the list is emptied without a query.
    steps_->replace_all({});
}

void EditingCallbacks::select_workflow(const std::string& workflow_id) {
    auto window = window_.lock();
    if (!window) return;
    auto log = zorvan::log::get(kLogTarget);
    auto workflow = db_->find_workflow(workflow_id);
    if (!workflow) {
        log->error("Failed to select workflow {}: {}", workflow_id, workflow.error().plain());
        return;
    }
    window->set_selected_workflow_id(workflow->id);
    window->set_selected_workflow_name(workflow->name);
    window->set_selected_workflow_slug(workflow->slug);
    update_selected_workflow(*workflows_, workflow->id);
    // Statuses are optional here: if they can't be read, the error is logged and an empty map
    // stands in, which shows the steps as pending rather than not at all.
    auto statuses = db_->latest_run_step_statuses(workflow->id);
    if (!statuses) log->error("Failed to read step statuses: {}", statuses.error().plain());
    auto steps = db_->get_steps(workflow->id);
    if (!steps) {
        log->error("Failed to load steps: {}", steps.error().plain());
        return;
    }
    steps_->replace_all(status_rows(*steps, statuses ? *statuses : std::map<std::string, StepStatus>{},
                                    RunningShownAs::Running));
}

// Works on the selected workflow and does nothing when there is none. The slug is derived again
// from the new name, and both are stored in one call before the window shows them.
void EditingCallbacks::rename_workflow(const std::string& new_name) {
    auto window = window_.lock();
    if (!window) return;
    std::string id = window->selected_workflow_id();
    if (id.empty()) return;
    std::string slug = slugify(new_name);
    if (auto done = db_->rename_workflow(id, new_name, slug, now_utc()); !done) {
        zorvan::log::get(kLogTarget)->error("Failed to rename workflow: {}", done.error().plain());
        return;
    }
    window->set_selected_workflow_name(new_name);
    window->set_selected_workflow_slug(slug);
    reload_workflows();
    // The rebuilt list keeps showing the open workflow as selected.
    update_selected_workflow(*workflows_, id);
}

void EditingCallbacks::delete_workflow(const std::string& workflow_id) {
    auto window = window_.lock();
    if (!window) return;
    // The workflow is deactivated instead of having its row removed; find_workflow can still
    // return it by id.
    if (auto done = db_->deactivate_workflow(workflow_id); !done) {
        zorvan::log::get(kLogTarget)->error("Failed to delete workflow: {}", done.error().plain());
        return;
    }
    reload_workflows();
    // Only the loss of the open workflow clears the header and the steps. When another one was
    // deleted, the open one keeps its steps and just needs marking in the rebuilt list.
    if (window->selected_workflow_id() == workflow_id) {
        window->set_selected_workflow_id("");
        window->set_selected_workflow_name("");
        window->set_selected_workflow_slug("");
        steps_->replace_all({});
    } else {
        update_selected_workflow(*workflows_, window->selected_workflow_id());
    }
}

void EditingCallbacks::add_step() {
    auto window = window_.lock();
    if (!window) return;
    std::string workflow_id = window->selected_workflow_id();
    if (workflow_id.empty()) return;
    auto log = zorvan::log::get(kLogTarget);
    // The name counts the rows on show, whereas the order below comes from the store. With three
    // rows and a highest order of 2, the new step is called "Step 4" and gets order 3.
    std::string name = "Step " + std::to_string(steps_->row_count() + 1);
    std::string step_id = new_id();
    auto max_order = db_->max_step_order(workflow_id);
    if (!max_order) {
        log->error("Failed to add step: {}", max_order.error().plain());
        return;
    }
    std::int32_t order = *max_order + 1;
    if (auto done = db_->insert_step(step_id, workflow_id, order, name, ""); !done) {
        log->error("Failed to add step: {}", done.error().plain());
        return;
    }
    if (auto done = db_->touch_workflow(workflow_id, now_utc()); !done) {
        log->error("Failed to add step: {}", done.error().plain());
        return;
    }
    StepItem row;
    row.id = step_id;
    row.name = name;
    row.step_order = order;
    row.pending = true;
    // Appending one row leaves the others alone, so they keep the status and output they show; a
    // rebuild from plain rows would lose both.
    steps_->append(std::move(row));
    reload_workflows();
    update_selected_workflow(*workflows_, workflow_id);
}

// Stores both texts, then looks for the row by id and updates it. The row is copied before its
// texts are replaced, so its order, status flags and output survive. If the list holds no such
// row, only the store changes.
void EditingCallbacks::edit_step(const std::string& step_id, const std::string& name,
                                 const std::string& prompt) {
    if (auto done = db_->update_step_texts(step_id, name, prompt); !done) {
        // The row keeps what is stored; the next edit sends both texts again.
        zorvan::log::get(kLogTarget)->error("Failed to save step: {}", done.error().plain());
        return;
    }
    for (std::size_t i = 0; i < steps_->row_count(); ++i) {
        if (steps_->row(i).id != step_id) continue;
        StepItem row = steps_->row(i);
        row.name = name;
        row.prompt = prompt;
        steps_->set_row(i, std::move(row));
        return;
    }
}

// Reloads the steps whether or not the delete worked. After a success the later steps have new
// order numbers, so removing a single row would leave stale ones; after a failure nothing has
// changed in the store and the list shows that. Unreadable statuses leave the rows pending.
void EditingCallbacks::delete_step(const std::string& step_id) {
    auto log = zorvan::log::get(kLogTarget);
    log->info("Delete step callback triggered for step_id: {}", step_id);
    auto window = window_.lock();
    if (!window) return;
    std::string workflow_id = window->selected_workflow_id();
    log->info("Deleting step {} from workflow {}", step_id, workflow_id);
    if (auto done = db_->delete_step(step_id); done) {
        log->info("Step deleted successfully from database");
    } else {
        log->error("Failed to delete step from database: {}", done.error().plain());
    }
    auto statuses = db_->latest_run_step_statuses(workflow_id);
    auto steps = db_->get_steps(workflow_id);
    if (!steps) {
        log->error("Failed to reload steps: {}", steps.error().plain());
        return;
    }
    log->info("Reloaded {} steps after delete", steps->size());
    steps_->replace_all(status_rows(*steps, statuses ? *statuses : std::map<std::string, StepStatus>{},
                                    RunningShownAs::Pending));
    reload_workflows();
    update_selected_workflow(*workflows_, workflow_id);
}

// Both arguments are step_order values, not row indexes. Equal values skip the write, but the list
// is still reloaded, as it is after a failed move, so the rows return to the stored order. They
// are rebuilt as plain rows: each is pending with no output, whatever the latest run recorded.
void EditingCallbacks::move_step(std::int32_t from_order, std::int32_t to_order) {
    auto window = window_.lock();
    if (!window) return;
    std::string workflow_id = window->selected_workflow_id();
    if (workflow_id.empty()) return;
    auto log = zorvan::log::get(kLogTarget);
    if (from_order != to_order) {
        if (auto done = db_->move_step(workflow_id, from_order, to_order); !done) {
            log->error("Failed to move step: {}", done.error().plain());
        }
    }
    auto steps = db_->get_steps(workflow_id);
    if (!steps) {
        log->error("Failed to load steps: {}", steps.error().plain());
        return;
    }
    std::vector<StepItem> rows;
    rows.reserve(steps->size());
    for (const auto& step : *steps) rows.push_back(plain_step_row(step));
    steps_->replace_all(std::move(rows));
}

}  // namespace taskloom
