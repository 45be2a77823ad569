/*
 * Turns what the user does in the crew window into changed window properties and list rows,
 * recorded edits and queued requests. The handlers are free functions that take their parts by
 * reference; wire_callbacks binds them to the window and shares those parts out. A selection marks
 * its row, puts the editor into loading, pushes the resting edits out and then queues a numbered
 * load. Text edits go through PendingEdits, while creation, deletion, autonomy and tools go
 * straight to the queue. The delete handlers share one target, filled when the dialog opens and
 * emptied on confirm or cancel.
 */
#include "main/crew_handlers.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "main/response_handling.hpp"

namespace teamhall {

using crew::Callback;
using crew::CrewWindow;

namespace {

// Rows and string lists hold QString, while window properties and requests use std::string, so ids
// and names cross here. QString::fromStdString reads the bytes as UTF-8.
QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Marks the first row the predicate picks and writes it back.
template <typename Model, typename Pick>
void mark_first(Model& model, Pick pick) {
    // Stops at the first match and takes no mark away, so callers run clear_selection beforehand.
    // When nothing matches, for instance because the row has just gone, the list stays without a
    // mark.
    const std::size_t count = model.row_count();
    for (std::size_t i = 0; i < count; ++i) {
        auto row = model.row_at(i);
        if (!row || !pick(*row)) continue;
        row->selected = true;
        model.replace_row(i, std::move(*row));
        return;
    }
}

}  // namespace

NewIds::NewIds(WallClock clock) : clock_(std::move(clock)) {}

// One counter serves every prefix, so the numbers of a directive and a role from the same NewIds
// differ too. The clock must hold a callable, since an empty std::function throws when called.
std::string NewIds::next(std::string_view prefix) {
    const auto since_epoch = clock_().time_since_epoch();
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (now < 0) now = 0;
    // Keeps the numbers rising even when the clock stands still or steps back. With last_ at -1, a
    // clock of 1000 gives 1000; a second call at 1000 gives max(1000, 1001) = 1001; a clock set
    // back to 900 then gives 1002.
    last_ = std::max(now, last_ + 1);
    return std::string(prefix) + std::to_string(last_);
}

// Used for both sides of the tool search, so query and entry are folded the same way. The text is
// taken as UTF-8, and the result may have a different byte length from the input, so offsets into
// one don't fit the other.
std::string lower_case(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Zero or a negative count gives an empty text, which leaves the dialog without the extra line. 1
// gives "This will also delete 1 role." and 3 gives "This will also delete 3 roles."
std::string delete_warning_for(std::int32_t roles) {
    if (roles < 1) return "";
    return "This will also delete " + std::to_string(roles) + " role" + (roles == 1 ? "" : "s") +
           ".";
}

void on_select_prime(const WindowHandle& handle, CrewModels& models, EditorLoads& loads,
                     PendingEdits& pending, RequestQueue& requests) {
    if (auto window = handle.lock()) {
        // Runs before the early return below, so the tree loses its marked row even when no load
        // is needed. The prime directive has no row in either model, so nothing is marked in its
        // place.
        clear_selection(*models.directive_rows, *models.role_rows);
        // A click while the editor is still loading does go on: it asks again under a newer
        // number, and the answer to the earlier load then no longer counts.
        if (window->selected_kind() == "prime" && !window->editor_loading()) return;
        window->set_selected_kind("prime");
        window->set_selected_directive_id("");
        window->set_selected_role_id("");
        window->set_editor_loading(true);
    }
    // The order matters: with the two lines swapped, the load would be queued ahead of the edits
    // and its answer could lack them. Both lines stand outside the window check, so they run even
    // when the window can't be locked.
    send_before_load(pending, requests);
    requests.send(request::GetPrimeDirective{loads.next()});
}

void on_select_directive(const WindowHandle& handle, CrewModels& models, EditorLoads& loads,
                         PendingEdits& pending, RequestQueue& requests,
                         const std::string& directive_id) {
    if (auto window = handle.lock()) {
        // The old mark is cleared and the new one set before the early return, so a repeated click
        // on the shown directive still leaves its row marked.
        clear_selection(*models.directive_rows, *models.role_rows);
        const QString id = qt(directive_id);
        mark_first(*models.directive_rows, [&](const crew::DirectiveRow& row) { return row.id == id; });
        // Two ids are compared because they can differ: selected_directive_id changes at the
        // click, while directive_id is the item the editor's edits are recorded under. With
        // "directive-7" selected and "directive-3" still in the editor, the test fails and a load
        // goes out.
        if (window->selected_kind() == "directive" &&
            window->selected_directive_id() == directive_id &&
            window->directive_id() == directive_id && !window->editor_loading()) {
            return;
        }
        window->set_selected_kind("directive");
        window->set_selected_directive_id(directive_id);
        window->set_selected_role_id("");
        // Set with the new selection and before the request, so a second click on the same item
        // doesn't pass for one that is already shown. This handler doesn't reset it.
        window->set_editor_loading(true);
    }
    send_before_load(pending, requests);
    requests.send(request::GetDirective{directive_id, loads.next()});
}

void on_select_role(const WindowHandle& handle, CrewModels& models, EditorLoads& loads,
                    PendingEdits& pending, RequestQueue& requests, const std::string& directive_id,
                    const std::string& role_id) {
    if (auto window = handle.lock()) {
        clear_selection(*models.directive_rows, *models.role_rows);
        const QString directive = qt(directive_id);
        const QString role = qt(role_id);
        // A role is named by its own id together with its directive's id, so a role of the same id
        // under another directive isn't marked.
        mark_first(*models.role_rows, [&](const crew::RoleRow& row) {
            return row.id == role && row.directive == directive;
        });
        // The same test as for a directive, over both ids: the selected pair and the pair in the
        // editor must each equal the clicked one, and no load may be under way. If a single part
        // differs, the role is loaded.
        if (window->selected_kind() == "role" && window->selected_directive_id() == directive_id &&
            window->selected_role_id() == role_id && window->role_directive_id() == directive_id &&
            window->role_id() == role_id && !window->editor_loading()) {
            return;
        }
        window->set_selected_kind("role");
        window->set_selected_directive_id(directive_id);
        window->set_selected_role_id(role_id);
        window->set_editor_loading(true);
    }
    send_before_load(pending, requests);
    requests.send(request::GetRole{directive_id, role_id, loads.next()});
}

// Expansion lives in the row alone, so nothing is sent to the worker. An id that no row has
// changes nothing.
void on_toggle_directive_expanded(crew::DirectiveListModel& directive_rows,
                                  const std::string& directive_id) {
    const QString id = qt(directive_id);
    const std::size_t count = directive_rows.row_count();
    for (std::size_t i = 0; i < count; ++i) {
        auto row = directive_rows.row_at(i);
        if (!row || row->id != id) continue;
        row->expanded = !row->expanded;
        directive_rows.replace_row(i, std::move(*row));
        return;
    }
}

// The id is made on this side and travels with the request. No row is added here and the selection
// stays where it is.
void on_create_directive(NewIds& ids, RequestQueue& requests) {
    requests.send(request::CreateDirective{ids.next("directive-"), "New Directive"});
}

void on_create_role(NewIds& ids, RequestQueue& requests, const std::string& directive_id) {
    // A row that is gone raises this with no directive; there is nothing to add to.
    if (directive_id.empty()) return;
    // The id is drawn only after the check above, so a call without a directive doesn't move the
    // counter on.
    requests.send(request::CreateRole{directive_id, ids.next("role-"), "New Role"});
}

// Only opens the dialog and remembers the item; the deletion is queued by on_confirm_delete. With
// the prime directive selected neither branch applies, so the dialog stays closed and the target
// keeps its value.
void on_request_delete(const WindowHandle& handle, crew::DirectiveListModel& directive_rows,
                       DeleteTarget& target) {
    auto window = handle.lock();
    if (!window) return;
    const std::string kind = window->selected_kind();
    if (kind == "role") {
        // The ids and the displayed name are read from the same editor properties, so the dialog
        // names the very item that the target keeps.
        target = {DeleteTarget::Kind::Role, window->role_directive_id(), window->role_id()};
        window->set_delete_target_name(window->role_name());
        window->set_delete_warning("");
        window->set_delete_dialog_visible(true);
    } else if (kind == "directive") {
        const std::string name = window->directive_name();
        const std::string directive_id = window->directive_id();
        // Stays 0 when the directive has no row in the list, and the dialog then opens without a
        // warning about roles.
        std::int32_t roles = 0;
        const QString id = qt(directive_id);
        for (std::size_t i = 0; i < directive_rows.row_count(); ++i) {
            auto row = directive_rows.row_at(i);
            if (row && row->id == id) {
                roles = row->role_count;
                break;
            }
        }
        target = {DeleteTarget::Kind::Directive, directive_id, ""};
        window->set_delete_target_name(name);
        window->set_delete_warning(delete_warning_for(roles));
        window->set_delete_dialog_visible(true);
    }
}

void on_confirm_delete(const WindowHandle& handle, RequestQueue& requests, DeleteTarget& target) {
    auto window = handle.lock();
    if (!window) return;
    window->set_delete_dialog_visible(false);
    // Takes the target and empties it in one step. A second confirmation then finds Kind::None and
    // queues nothing, so one opened dialog leads to at most one delete request.
    DeleteTarget named = std::exchange(target, DeleteTarget{});
    if (named.kind == DeleteTarget::Kind::Role) {
        // Without both ids there is no role to name, so nothing is queued, though the dialog has
        // closed already.
        if (!named.directive_id.empty() && !named.role_id.empty()) {
            requests.send(request::DeleteRole{named.directive_id, named.role_id});
        }
    } else if (named.kind == DeleteTarget::Kind::Directive) {
        if (!named.directive_id.empty()) {
            requests.send(request::DeleteDirective{named.directive_id});
        }
    }
}

void on_cancel_delete(const WindowHandle& handle, DeleteTarget& target) {
    auto window = handle.lock();
    if (!window) return;
    window->set_delete_dialog_visible(false);
    // Forgets the item, so a confirmation arriving after the cancel has nothing to delete.
    target = DeleteTarget{};
}

void on_directive_edited(const WindowHandle& handle, PendingEdits& pending,
                         RequestQueue& requests, TextField field, const std::string& text) {
    auto window = handle.lock();
    if (!window) return;
    if (field == TextField::Body) {
        // Sized before the id check, so the editor fits its text even when there is no item to
        // record under. "a", a line feed and "b" make two lines, hence three rows: 3 x 21 = 63 at
        // scale 1, or 94.5 at scale 1.5. An empty text gets the minimum of two rows, 42 at scale
        // 1.
        window->set_directive_body_height(editor_height(text, window->ui_scale()));
    }
    // The edit belongs to the item the editor holds, not to the one selected in the tree, which
    // may already be another while a load is under way.
    const std::string directive_id = window->directive_id();
    if (directive_id.empty()) return;
    pending.record_directive(directive_id, field, text, requests);
}

void on_role_edited(const WindowHandle& handle, PendingEdits& pending, RequestQueue& requests,
                    TextField field, const std::string& text) {
    auto window = handle.lock();
    if (!window) return;
    if (field == TextField::Body) {
        window->set_role_body_height(editor_height(text, window->ui_scale()));
    }
    const std::string directive_id = window->role_directive_id();
    const std::string role_id = window->role_id();
    // A role can't be addressed by half of its key, so the edit is recorded only when both ids are
    // there.
    if (directive_id.empty() || role_id.empty()) return;
    pending.record_role(directive_id, role_id, field, text, requests);
}

void on_tasks_edited(const WindowHandle& handle, PendingEdits& pending, RequestQueue& requests,
                     const std::string& text) {
    auto window = handle.lock();
    if (!window) return;
    // The height follows each keystroke at once, while the text itself waits in PendingEdits.
    window->set_tasks_height(editor_height(text, window->ui_scale()));
    const std::string directive_id = window->role_directive_id();
    const std::string role_id = window->role_id();
    if (directive_id.empty() || role_id.empty()) return;
    pending.record_tasks(directive_id, role_id, text, requests);
}

void on_learnings_edited(const WindowHandle& handle, PendingEdits& pending,
                         RequestQueue& requests, const std::string& text) {
    auto window = handle.lock();
    if (!window) return;
    window->set_learnings_height(editor_height(text, window->ui_scale()));
    const std::string directive_id = window->role_directive_id();
    const std::string role_id = window->role_id();
    if (directive_id.empty() || role_id.empty()) return;
    pending.record_learnings(directive_id, role_id, text, requests);
}

// There is just one prime directive, so no id is read or checked. The text is recorded even when
// the window is gone; only the sizing needs it.
void on_prime_directive_edited(const WindowHandle& handle, PendingEdits& pending,
                               const std::string& text) {
    if (auto window = handle.lock()) {
        window->set_prime_directive_height(editor_height(text, window->ui_scale()));
    }
    pending.record_prime(text);
}

void on_autonomy_selected(const WindowHandle& handle, RequestQueue& requests, std::int32_t index) {
    auto window = handle.lock();
    if (!window) return;
    const std::string directive_id = window->role_directive_id();
    const std::string role_id = window->role_id();
    // 2 gives "high", 1 gives "medium" and every other index "low". The index itself is stored in
    // the window as it came.
    const char* text = index == 2 ? "high" : index == 1 ? "medium" : "low";
    // The window shows the choice right away, without waiting for the service, and does so even
    // when no role is loaded and nothing will be sent.
    window->set_role_autonomy(text);
    window->set_role_autonomy_index(index);
    if (directive_id.empty() || role_id.empty()) return;
    // The empty braces leave the other parts of the update without a value, so this request
    // carries the autonomy alone.
    request::UpdateRole update{directive_id, role_id, {}, {}, {}, {}, {}};
    update.autonomy = text;
    requests.send(std::move(update));
}

void on_add_tool(const WindowHandle& handle, crew::StringListModel& role_tool_list,
                 const ToolStore& tools, RequestQueue& requests, const std::string& tool) {
    auto window = handle.lock();
    if (!window) return;
    const std::string directive_id = window->role_directive_id();
    const std::string role_id = window->role_id();
    // Checked before the list is touched, so a tool isn't shown in the window without a request to
    // go with it.
    if (tool.empty() || directive_id.empty() || role_id.empty()) return;
    // The picker raises a tool's id; a role keeps tools by name. A typed name that no
    // tool has as its id stays as it is.
    std::string name = tool;
    auto known = std::find_if(tools.begin(), tools.end(),
                              [&](const mcp::AvailableToolEntry& entry) { return entry.id == tool; });
    if (known != tools.end()) name = known->name;
    // Appended first, because the request is built from the model and carries the whole list, not
    // the single addition. With "Read" in the list and a tool named "Write" picked, the update
    // holds "Read" and "Write".
    role_tool_list.append_row(qt(name));
    request::UpdateRole update{directive_id, role_id, {}, {}, {}, {}, {}};
    update.tools = string_model_to_vec(role_tool_list);
    requests.send(std::move(update));
}

void on_remove_tool(const WindowHandle& handle, crew::StringListModel& role_tool_list,
                    RequestQueue& requests, std::int32_t index) {
    auto window = handle.lock();
    if (!window) return;
    const std::string directive_id = window->role_directive_id();
    const std::string role_id = window->role_id();
    if (directive_id.empty() || role_id.empty()) return;
    // An index outside the list removes nothing, but the update below still goes out with the list
    // as it stands.
    if (index >= 0 && static_cast<std::size_t>(index) < role_tool_list.row_count()) {
        role_tool_list.remove_row(static_cast<std::size_t>(index));
    }
    request::UpdateRole update{directive_id, role_id, {}, {}, {}, {}, {}};
    update.tools = string_model_to_vec(role_tool_list);
    requests.send(std::move(update));
}

void on_tools_search_changed(const ToolStore& tools, CrewModels& models, const std::string& query) {
    const std::string q = lower_case(query);
    std::vector<QString> names, ids, descriptions;
    for (const auto& entry : tools) {
        // Matches a piece of the name or the description, ignoring case; the id isn't searched.
        // "FILE" becomes "file" and finds "Read File". An empty query takes each tool.
        const bool taken = q.empty() || lower_case(entry.name).find(q) != std::string::npos ||
                           lower_case(entry.description).find(q) != std::string::npos;
        if (!taken) continue;
        names.push_back(qt(entry.name));
        ids.push_back(qt(entry.id));
        descriptions.push_back(qt(entry.description));
    }
    // The three lists run in parallel: position i must mean the same tool in each, as the picker
    // raises an id for a shown name. They are therefore filled in one loop and replaced together.
    // A query without a match empties all three.
    models.tool_option_names->replace_all(std::move(names));
    models.tool_option_ids->replace_all(std::move(ids));
    models.tool_option_descriptions->replace_all(std::move(descriptions));
}

void wire_callbacks(const std::shared_ptr<CrewWindow>& window, const WiringParts& parts) {
    // The window stores the callbacks, so a callback owning the window would form a cycle and keep
    // it alive for good. The handle avoids that, and is why the handlers lock it first.
    const WindowHandle handle(window);
    // These are references into parts, but the lambdas capture by value and so copy the shared
    // pointers. The handlers keep their parts alive after this function returns and parts is gone.
    const auto& requests = parts.requests;
    const auto& pending = parts.pending;
    const auto& tools = parts.tools;
    const auto& loads = parts.loads;
    const auto directive_rows = parts.models.directive_rows;
    const auto role_rows = parts.models.role_rows;
    const auto role_tool_list = parts.models.role_tool_list;
    // The selection handlers need the two row models only.
    CrewModels rows;
    // The other four models in this copy stay null, so the selection handlers must not reach for
    // them. The same goes for the three row and role models missing from options below.
    rows.directive_rows = directive_rows;
    rows.role_rows = role_rows;
    CrewModels options;
    options.tool_option_names = parts.models.tool_option_names;
    options.tool_option_ids = parts.models.tool_option_ids;
    options.tool_option_descriptions = parts.models.tool_option_descriptions;
    // Shared by both creation callbacks, so they draw from one rising counter.
    auto ids = std::make_shared<NewIds>(parts.wall_clock);
    // Shared by the request, confirm and cancel callbacks, which pass the chosen item along
    // through it.
    auto target = std::make_shared<DeleteTarget>();

    window->on(Callback::CreateDirective,
               std::function<void()>([ids, requests] { on_create_directive(*ids, *requests); }));
    window->on(Callback::CreateRole, std::function<void(std::string)>(
                                         [ids, requests](std::string directive_id) {
                                             on_create_role(*ids, *requests, directive_id);
                                         }));
    window->on(Callback::CancelDelete,
               std::function<void()>([handle, target] { on_cancel_delete(handle, *target); }));
    window->on(Callback::ConfirmDelete, std::function<void()>([handle, requests, target] {
                   on_confirm_delete(handle, *requests, *target);
               }));
    const std::pair<Callback, TextField> directive_fields[] = {
        {Callback::DirectiveBodyEdited, TextField::Body},
        {Callback::DirectiveDescriptionEdited, TextField::Description},
        {Callback::DirectiveNameEdited, TextField::Name},
    };
    for (const auto& [callback, field] : directive_fields) {
        // field = field makes a copy by name, because before C++20 a lambda can't capture a
        // structured binding directly.
        window->on(callback, std::function<void(std::string)>(
                                 [handle, pending, requests, field = field](std::string text) {
                                     on_directive_edited(handle, *pending, *requests, field, text);
                                 }));
    }
    // mutable is needed because the handler takes CrewModels by non-const reference, and captured
    // copies are const in a plain lambda. The copy shares its models with the rest of the program,
    // so marks set through it show in the window.
    window->on(Callback::SelectDirective,
               std::function<void(std::string)>(
                   [handle, rows, loads, pending, requests](std::string id) mutable {
                       on_select_directive(handle, rows, *loads, *pending, *requests, id);
                   }));
    window->on(Callback::LearningsEdited,
               std::function<void(std::string)>([handle, pending, requests](std::string text) {
                   on_learnings_edited(handle, *pending, *requests, text);
               }));
    window->on(Callback::PrimeDirectiveEdited,
               std::function<void(std::string)>([handle, pending](std::string text) {
                   on_prime_directive_edited(handle, *pending, text);
               }));
    window->on(Callback::SelectPrime,
               std::function<void()>([handle, rows, loads, pending, requests]() mutable {
                   on_select_prime(handle, rows, *loads, *pending, *requests);
               }));
    window->on(Callback::RequestDelete, std::function<void()>([handle, directive_rows, target] {
                   on_request_delete(handle, *directive_rows, *target);
               }));
    window->on(Callback::AutonomySelected,
               std::function<void(std::int32_t)>([handle, requests](std::int32_t index) {
                   on_autonomy_selected(handle, *requests, index);
               }));
    const std::pair<Callback, TextField> role_fields[] = {
        {Callback::RoleBodyEdited, TextField::Body},
        {Callback::RoleDescriptionEdited, TextField::Description},
        {Callback::RoleNameEdited, TextField::Name},
    };
    for (const auto& [callback, field] : role_fields) {
        window->on(callback, std::function<void(std::string)>(
                                 [handle, pending, requests, field = field](std::string text) {
                                     on_role_edited(handle, *pending, *requests, field, text);
                                 }));
    }
    window->on(Callback::SelectRole,
               std::function<void(std::string, std::string)>(
                   [handle, rows, loads, pending, requests](std::string directive_id,
                                                            std::string role_id) mutable {
                       on_select_role(handle, rows, *loads, *pending, *requests, directive_id,
                                      role_id);
                   }));
    window->on(Callback::AddTool, std::function<void(std::string)>(
                                      [handle, role_tool_list, tools, requests](std::string tool) {
                                          on_add_tool(handle, *role_tool_list, *tools, *requests,
                                                      tool);
                                      }));
    window->on(Callback::RemoveTool,
               std::function<void(std::int32_t)>(
                   [handle, role_tool_list, requests](std::int32_t index) {
                       on_remove_tool(handle, *role_tool_list, *requests, index);
                   }));
    window->on(Callback::TasksEdited,
               std::function<void(std::string)>([handle, pending, requests](std::string text) {
                   on_tasks_edited(handle, *pending, *requests, text);
               }));
    // The three section toggles only flip a flag in the window, so they need neither the queue nor
    // the models.
    window->on(Callback::ToggleInstructions, std::function<void()>([handle] {
                   if (auto w = handle.lock()) w->set_instructions_expanded(!w->instructions_expanded());
               }));
    window->on(Callback::ToggleDirectiveExpanded,
               std::function<void(std::string)>([directive_rows](std::string id) {
                   on_toggle_directive_expanded(*directive_rows, id);
               }));
    window->on(Callback::ToggleLearnings, std::function<void()>([handle] {
                   if (auto w = handle.lock()) w->set_learnings_expanded(!w->learnings_expanded());
               }));
    window->on(Callback::ToggleTasks, std::function<void()>([handle] {
                   if (auto w = handle.lock()) w->set_tasks_expanded(!w->tasks_expanded());
               }));
    // Captures the pointer to the tool store, not its contents, so each search runs over the tools
    // held at that moment.
    window->on(Callback::ToolsSearchChanged,
               std::function<void(std::string)>([tools, options](std::string query) mutable {
                   on_tools_search_changed(*tools, options, query);
               }));
}

}  // namespace teamhall
