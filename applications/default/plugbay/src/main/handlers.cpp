/*
 * Carries out the user's requests on the shared state and shows the outcome in the view. Records
 * are looked up by id under list_mutex; to start a child, the path is copied out, the lock
 * released and the executable checked again. Saving and disconnecting run on task threads, which
 * leave their results in a queue and do not touch the view. apply_config_results empties that
 * queue during the turn and brings the records and the view up to date.
 */
#include "main/handlers.hpp"

#include <algorithm>

#include "discovery/files.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"

namespace plugbay {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("plugbay");
    return log;
}

std::string quoted(const std::filesystem::path& path) {
    return zorvan::debug_quoted(path.string());
}

// The pointer leads into the vector, so it is good only while list_mutex is held and the list
// keeps its elements. An unknown id gives null; of two records with one id the first in the list
// is found.
IntegrationInfo* find_record(std::vector<IntegrationInfo>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const IntegrationInfo& info) { return info.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// The sections go in by address, the folder and the proxy settings by copy: a running task keeps
// the settings it was started with, but needs state to outlive it.
TaskContext task_context(AppState& state) {
    return TaskContext{&state.sections, state.user_folder, state.proxy};
}

}  // namespace

// The detail view is opened last, when its contents are in place. An unknown id leaves the view as
// it is.
void handle_select_integration(AppState& state, IntegrationsView& view, const std::string& id) {
    if (!view.exists()) return;
    std::lock_guard lock(state.list_mutex);
    IntegrationInfo* record = find_record(state.list, id);
    if (!record) return;
    view.set_selected(to_integration_item(*record));
    view.set_tools(record->tools);
    view.set_actions(action_items(record->actions));
    view.set_config_value_1(record->field_value_1);
    view.set_config_value_2(record->field_value_2);
    view.set_config_status("");
    // A save of the integration shown before may still be running. Its result will not reach this
    // view, because apply_config_results compares ids, so the mark is cleared here.
    view.set_saving(false);
    // A running action of this integration keeps its buttons disabled.
    view.set_action_status(state.children.action_running_for(id) ? "running" : "");
    // A run for this id keeps its text; otherwise the text left by another integration would stay
    // on show.
    if (!state.children.auth_running_for(id)) view.set_auth_status("");
    view.set_detail_open(true);
}

// The lock covers only the copy of the path, so the checks on disk and the start of the process do
// not hold up others who need the list.
void handle_connect(AppState& state, IntegrationsView& view, const std::string& id) {
    if (!view.exists()) return;
    std::optional<std::filesystem::path> path;
    {
        std::lock_guard lock(state.list_mutex);
        if (IntegrationInfo* record = find_record(state.list, id)) path = record->binary_path;
    }
    if (!path) {
        view.set_auth_status("Error: integration binary not found in bundle.");
        return;
    }
    // The scan accepted this path at start-up, but the file or its folders may have changed since.
    if (auto checked = check_executable(*path); !checked) {
        logger()->warn("Refusing to start {}: {}", quoted(*path), checked.error());
        view.set_auth_status("Failed to start auth: " + checked.error());
        return;
    }
    logger()->info("Spawning auth flow: {} --auth", quoted(*path));
    if (auto started = state.children.start_auth(id, *path); !started) {
        view.set_auth_status("Failed to start auth: " + started.error());
        return;
    }
    view.set_auth_status("pending");
    logger()->info("Auth process started for {}", id);
}

void handle_run_action(AppState& state, IntegrationsView& view, const std::string& id,
                       const std::string& action_id) {
    if (!view.exists()) return;
    std::optional<std::filesystem::path> path;
    std::string arg;
    {
        std::lock_guard lock(state.list_mutex);
        // path is set only when the record, its executable and the action are all there, so the
        // single test below covers all three.
        if (IntegrationInfo* record = find_record(state.list, id); record && record->binary_path) {
            auto action = std::find_if(record->actions.begin(), record->actions.end(),
                                       [&](const McpAction& a) { return a.id == action_id; });
            if (action != record->actions.end()) {
                path = record->binary_path;
                // The caller names the action by id; what the child receives is the argument
                // stored with that action in the record.
                arg = action->arg;
            }
        }
    }
    if (!path) {
        view.set_action_status("Error: action or binary not found.");
        view.set_action_ok(false);
        return;
    }
    if (auto checked = check_executable(*path); !checked) {
        logger()->warn("Refusing to start {}: {}", quoted(*path), checked.error());
        view.set_action_status("Error: failed to start action: " + checked.error());
        view.set_action_ok(false);
        return;
    }
    logger()->info("Spawning action: {} {}", quoted(*path), arg);
    if (auto started = state.children.start_action(id, *path, arg); !started) {
        view.set_action_status("Error: failed to start action: " + started.error());
        view.set_action_ok(false);
        return;
    }
    view.set_action_status("running");
    logger()->info("Action process started for {} ({})", id, arg);
}

// The list on disk decides the direction, not the record's own flag. With "a" and "b" disabled,
// toggling "b" writes "a" alone, and toggling it again puts "b" at the end.
void handle_toggle_enabled(AppState& state, IntegrationsView& view, const std::string& id) {
    if (!view.exists()) return;
    auto current = read_disabled_list(state.user_folder);
    bool disable = std::find(current.begin(), current.end(), id) == current.end();
    auto ids = read_disabled_list(state.user_folder);
    if (disable) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    } else {
        // remove moves the ids that stay to the front and erase cuts off the rest, so repeated
        // entries of the id go as well.
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
    // The file is written before the record changes: after a failed write, record and view still
    // show the old state.
    if (auto written = write_disabled_list(state.user_folder, ids); !written) {
        logger()->info("Failed to toggle disabled state for {}: {}", id, written.error());
        return;
    }
    std::lock_guard lock(state.list_mutex);
    if (IntegrationInfo* record = find_record(state.list, id)) {
        record->disabled = disable;
        refresh_status(*record, state.sections, state.user_folder);
        view.set_selected(to_integration_item(*record));
        view.set_tools(record->tools);
    }
    update_integration_lists(view, state.list);
}

// Returns at once, with the work left to a task thread. The id and values are copied into the
// closure, because the references may end with this call, while state is held by reference.
// AppState declares its threads last, so they are joined before the members they use are
// destroyed.
void handle_save_config(AppState& state, IntegrationsView& view, const std::string& id,
                        const std::string& value_1, const std::string& value_2) {
    if (!view.exists()) return;
    view.set_saving(true);
    view.set_config_status("");
    state.tasks.start([&state, context = task_context(state), id, value_1, value_2] {
        state.results.push(save_config_task(context, id, value_1, value_2));
    });
}

void handle_disconnect(AppState& state, const std::string& id) {
    state.tasks.start([&state, context = task_context(state), id] {
        state.results.push(disconnect_task(context, id));
    });
}

// Only the view changes: an authorisation run that is under way goes on.
void handle_close_detail(IntegrationsView& view) {
    if (!view.exists()) return;
    view.set_detail_open(false);
    view.set_auth_status("");
}

// Takes results until the queue is empty, so one that a task pushes during the loop is handled in
// the same call.
void apply_config_results(AppState& state, IntegrationsView& view) {
    while (auto result = state.results.pop()) {
        // A result speaks only in the detail view of its own integration: another one's
        // "Saving..." and status text are not its to end.
        const bool shown = view.detail_open() && view.selected().id == result->id;
        if (shown) {
            view.set_saving(false);
            view.set_config_ok(result->ok);
            view.set_config_status(result->message);
        } else {
            logger()->debug("Result for {} while it is not shown: {}", result->id, result->message);
        }
        // After a failure the record and the lists stay as they were; at most the message has been
        // shown.
        if (!result->ok) continue;
        std::lock_guard lock(state.list_mutex);
        if (IntegrationInfo* record = find_record(state.list, result->id)) {
            // The values are read back from the file, not taken from what was typed. This happens
            // for a hidden integration too, so that selecting it later shows the new state.
            refresh_status(*record, state.sections, state.user_folder);
            if (shown) {
                view.set_selected(to_integration_item(*record));
                view.set_tools(record->tools);
                view.set_config_value_1(record->field_value_1);
                view.set_config_value_2(record->field_value_2);
            }
        }
        update_integration_lists(view, state.list);
    }
    // Reached on every call, with or without a result.
    view.request_redraw();
}

}  // namespace plugbay
