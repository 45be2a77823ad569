/*
 * Turns one worker answer at a time into changes of the window, its list models and the tool
 * store. handle_worker_response picks a branch by the answer's type. Load answers are first
 * checked against the current selection and the newest load number, then overlaid with edits not
 * yet saved, and only then shown. Creations, updates and deletions of directives and roles ask for
 * the tree again, and apply_tree rebuilds the rows from the selection kept in the window. Editor
 * heights come from the text and the UI scale, and apply_ui_scale recomputes them when the scale
 * is set.
 */
#include "main/response_handling.hpp"

#include <QtCore/QSet>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "zorvan/common/logging.hpp"

namespace teamhall {

namespace {

// The logger is fetched on the first call and kept for the life of the process; later calls return
// the same pointer.
const std::shared_ptr<spdlog::logger>& app_log() {
    static auto log = zorvan::log::get("teamhall");
    return log;
}

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Commas go between items only: {"a", "b"} gives "a,b", one item gives itself and an empty list
// gives "". Items are not escaped, so the result is text to show rather than to split again.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    return out;
}

// Rebuilds both row lists from the loaded trees. Selection is read from the window and expansion
// from the old rows, as the trees carry neither.
void apply_tree(crew::CrewWindow& window, CrewModels& models,
                const std::vector<mcp::DirectiveTree>& trees) {
    const std::string kind = window.selected_kind();
    const QString directive = qt(window.selected_directive_id());
    const QString role = qt(window.selected_role_id());

    // Expansion survives the reload by id; the selected directive (or the directive of
    // the selected role) is shown open.
    QSet<QString> expanded;
    // Read before update_all below replaces the rows, since the expanded flags live only in them.
    const auto& old_rows = *models.directive_rows;
    for (std::size_t i = 0; i < old_rows.row_count(); ++i) {
        auto row = old_rows.row_at(i);
        if (row && row->expanded) expanded.insert(row->id);
    }
    // A selected role also has its directive's id here, so this one insert opens the right
    // directive in both cases.
    if (!directive.isEmpty()) expanded.insert(directive);

    std::vector<crew::DirectiveRow> directive_rows;
    directive_rows.reserve(trees.size());
    // One flat list holds the roles of all directives; each row names its directive so that the
    // view can tell them apart.
    std::vector<crew::RoleRow> role_rows;
    for (const auto& tree : trees) {
        crew::DirectiveRow row;
        row.description = qt(tree.description.value_or(""));
        row.id = qt(tree.id);
        row.name = qt(tree.name);
        row.role_count = static_cast<std::int32_t>(tree.roles.size());
        row.expanded = expanded.contains(row.id);
        // The kind is checked because a selected role sets the directive id too; without it the
        // directive's row would be marked along with the role's.
        row.selected = kind == "directive" && row.id == directive;
        directive_rows.push_back(std::move(row));
        for (const auto& entry : tree.roles) {
            crew::RoleRow r;
            r.autonomy = qt(entry.autonomy.value_or(""));
            r.description = qt(entry.description.value_or(""));
            r.directive = qt(entry.directive);
            r.id = qt(entry.id);
            r.name = qt(entry.name);
            r.tools = qt(join(entry.tools));
            // Both ids must match, so a role with the same id under another directive stays
            // unmarked.
            r.selected = kind == "role" && r.id == role && r.directive == directive;
            role_rows.push_back(std::move(r));
        }
    }
    // In place: every open directive repeats over all role rows, so a reset would rebuild
    // each of those slots after every save.
    models.directive_rows->update_all(std::move(directive_rows));
    models.role_rows->update_all(std::move(role_rows));
}

// The text a loaded field shows: the edit still resting for it, else the stored one.
const std::string& shown(const std::optional<std::string>& resting, const std::string& stored) {
    return resting ? *resting : stored;
}

// Fills the role editor from a loaded role and starts the second step, the load of its tasks and
// learnings. The caller has already checked that the role is selected and its answer awaited.
void apply_role(crew::CrewWindow& window, CrewModels& models, RequestQueue& requests,
                const mcp::RoleDetail& stored, const PendingEdits& pending) {
    // Works on a copy, so that resting edits can be laid over the stored texts.
    mcp::RoleDetail detail = stored;
    // The resting edit is used only when both ids match, since it may belong to a role that was
    // open earlier. It covers name, description and body; autonomy and tools are shown as stored.
    if (const auto& r = pending.role;
        r && r->directive_id == detail.directive && r->role_id == detail.id) {
        detail.name = shown(r->name, detail.name);
        detail.description = shown(r->description, detail.description);
        detail.body = shown(r->body, detail.body);
    }
    const float scale = window.ui_scale();
    window.set_tool_picker_open(false);
    window.set_tool_search_text("");
    // These two ids mark which role the editor holds. role_still_loaded compares later task and
    // learning answers with them, so they must be set before LoadRoleFiles is sent.
    window.set_role_id(detail.id);
    window.set_role_directive_id(detail.directive);
    window.set_role_name(detail.name);
    window.set_role_description(detail.description);
    window.set_role_autonomy(detail.autonomy);
    window.set_role_body(detail.body);
    window.set_role_body_height(editor_height(detail.body, scale));
    // The previous role's tasks and learnings are removed at once. Height 0 marks them as not
    // arrived, which makes apply_ui_scale pass over them, and the loading flags stay up until
    // their own answers come.
    window.set_role_tasks("");
    window.set_role_learnings("");
    window.set_tasks_height(0.0f);
    window.set_learnings_height(0.0f);
    window.set_tasks_loading(true);
    window.set_learnings_loading(true);
    // Position in the autonomy choice: "high" is 2, "medium" is 1, and anything else, an empty
    // text included, is 0.
    std::int32_t index = 0;
    if (detail.autonomy == "high") {
        index = 2;
    } else if (detail.autonomy == "medium") {
        index = 1;
    }
    window.set_role_autonomy_index(index);
    std::vector<QString> tools;
    tools.reserve(detail.tools.size());
    for (const auto& tool : detail.tools) tools.push_back(qt(tool));
    models.role_tool_list->replace_all(std::move(tools));
    window.set_role_tools(join(detail.tools));
    // From here awaited returns false until another load raises the flag, so a second answer for
    // this role cannot overwrite what is typed.
    window.set_editor_loading(false);
    requests.send(request::LoadRoleFiles{detail.directive, detail.id});
}

// A load answer counts only while what it was asked for is still selected: a late
// answer must not fill the editor of another item, where its text would be saved. Nor
// may an older load's answer for the same item, nor any answer once the editor has
// taken keys.
bool awaited(const crew::CrewWindow& window, const EditorLoads& loads, std::uint64_t load) {
    // Both parts are needed: the flag shuts out answers once the editor is filled or in use, the
    // number shuts out answers to an earlier load while a newer one is still under way.
    return window.editor_loading() && load == loads.newest();
}
bool directive_still_selected(const crew::CrewWindow& window, const std::string& directive_id) {
    return window.selected_kind() == "directive" && window.selected_directive_id() == directive_id;
}
bool role_still_selected(const crew::CrewWindow& window, const std::string& directive_id,
                         const std::string& role_id) {
    return window.selected_kind() == "role" && window.selected_directive_id() == directive_id &&
           window.selected_role_id() == role_id;
}
// Compares with the role the editor holds, not with the selection: the selection can already have
// moved on while the editor still shows the former role.
bool role_still_loaded(const crew::CrewWindow& window, const std::string& directive_id,
                       const std::string& role_id) {
    return window.role_directive_id() == directive_id && window.role_id() == role_id;
}

// The resting edit of a role's tasks or learnings, when it is of that role.
std::optional<std::string> resting_text(const std::optional<PendingRoleText>& slot,
                                        const std::string& directive_id,
                                        const std::string& role_id) {
    if (!slot || slot->directive_id != directive_id || slot->role_id != role_id) return {};
    return slot->content;
}

}  // namespace

// The response is taken by value and visited by non-const reference, so the branches can move its
// contents out. The branch chain ends without an else, so a new WorkerResponse alternative
// compiles without a branch and does nothing until it gets one.
void handle_worker_response(crew::CrewWindow& window, CrewModels& models, ToolStore& tools,
                            EditorLoads& loads, const PendingEdits& pending, RequestQueue& requests,
                            WorkerResponse response) {
    const auto& log = app_log();
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, response::TreeLoaded>) {
                apply_tree(window, models, r.directives);
            } else if constexpr (std::is_same_v<T, response::DirectiveLoaded>) {
                // The selection is checked before the load number; an answer that fails either is
                // dropped without touching the window, and the loading flag stays as it is for the
                // answer still to come.
                if (!directive_still_selected(window, r.directive_id)) return;
                if (!awaited(window, loads, r.load)) return;
                mcp::DirectiveDetail detail = std::move(r.detail);
                // Matched by id, as the resting edit can be of a directive that was open before
                // this one.
                if (const auto& d = pending.directive; d && d->directive_id == detail.id) {
                    detail.name = shown(d->name, detail.name);
                    detail.description = shown(d->description, detail.description);
                    detail.body = shown(d->body, detail.body);
                }
                const float scale = window.ui_scale();
                window.set_directive_id(detail.id);
                window.set_directive_name(detail.name);
                window.set_directive_description(detail.description);
                window.set_directive_body(detail.body);
                window.set_directive_body_height(editor_height(detail.body, scale));
                window.set_editor_loading(false);
            } else if constexpr (std::is_same_v<T, response::DirectiveCreated>) {
                log->info("Directive '{}' created, reloading tree", r.id);
                requests.send(request::LoadTree{});
                // The load number travels with the request and returns in the answer, where
                // awaited compares it with loads.newest().
                requests.send(request::GetDirective{r.id, loads.next()});
                // The new directive is selected before its row exists. The TreeLoaded answer is
                // handled in a later call, where apply_tree reads this selection and marks and
                // opens the new row.
                window.set_selected_kind("directive");
                window.set_selected_directive_id(r.id);
                window.set_selected_role_id("");
                window.set_editor_loading(true);
            } else if constexpr (std::is_same_v<T, response::DirectiveUpdated>) {
                log->info("Directive updated");
                // The rows show name and description, so they are loaded again after a save.
                requests.send(request::LoadTree{});
            } else if constexpr (std::is_same_v<T, response::DirectiveDeleted>) {
                log->info("Directive deleted");
                // With the kind at "none", a load answer for the deleted directive that is still
                // on its way fails directive_still_selected.
                window.set_selected_kind("none");
                window.set_selected_directive_id("");
                requests.send(request::LoadTree{});
            } else if constexpr (std::is_same_v<T, response::RoleLoaded>) {
                if (!role_still_selected(window, r.directive_id, r.role_id)) return;
                if (!awaited(window, loads, r.load)) return;
                apply_role(window, models, requests, r.detail, pending);
            } else if constexpr (std::is_same_v<T, response::RoleCreated>) {
                log->info("Role '{}/{}' created, reloading tree", r.directive_id, r.role_id);
                requests.send(request::LoadTree{});
                requests.send(request::GetRole{r.directive_id, r.role_id, loads.next()});
                // Same order as for a new directive, but the role needs both ids set, as
                // role_still_selected and apply_tree compare the pair.
                window.set_selected_kind("role");
                window.set_selected_directive_id(r.directive_id);
                window.set_selected_role_id(r.role_id);
                window.set_editor_loading(true);
            } else if constexpr (std::is_same_v<T, response::RoleUpdated>) {
                log->info("Role updated");
                requests.send(request::LoadTree{});
            } else if constexpr (std::is_same_v<T, response::RoleDeleted>) {
                log->info("Role deleted");
                window.set_selected_kind("none");
                window.set_selected_directive_id("");
                window.set_selected_role_id("");
                requests.send(request::LoadTree{});
            } else if constexpr (std::is_same_v<T, response::PrimeDirectiveLoaded>) {
                // Shown, it waits for its newest load; a load of the start-up's or the
                // worker's own (0) serves as well, but only while the editor waits.
                const bool in_view = window.selected_kind() == "prime";
                // A load of 0 is replaced by the newest number, so the number test in awaited
                // passes and only the loading flag decides.
                const std::uint64_t load = r.load == 0 ? loads.newest() : r.load;
                // Out of view, the text is taken whatever its load number, so the editor already
                // has it when it is opened.
                if (in_view && !awaited(window, loads, load)) return;
                const std::string& text = shown(pending.prime, r.text);
                const float scale = window.ui_scale();
                window.set_prime_directive(text);
                window.set_prime_directive_height(editor_height(text, scale));
                // Out of view, the loading flag belongs to whichever editor is selected and must
                // not be lowered here.
                if (in_view) window.set_editor_loading(false);
            } else if constexpr (std::is_same_v<T, response::PrimeDirectiveUpdated>) {
                log->info("Prime directive updated");
            } else if constexpr (std::is_same_v<T, response::AvailableToolsLoaded>) {
                log->info("Loaded {} available tools from Graph Service", r.tools.size());
                // The count is logged first because this move takes the list out of the answer.
                tools = std::move(r.tools);
                // Three parallel lists: index i means the same tool in each of them and in the
                // tool store, so they must be filled in one loop and replaced together.
                std::vector<QString> names, ids, descriptions;
                names.reserve(tools.size());
                ids.reserve(tools.size());
                descriptions.reserve(tools.size());
                for (const auto& tool : tools) {
                    names.push_back(qt(tool.name));
                    ids.push_back(qt(tool.id));
                    descriptions.push_back(qt(tool.description));
                }
                models.tool_option_names->replace_all(std::move(names));
                models.tool_option_ids->replace_all(std::move(ids));
                models.tool_option_descriptions->replace_all(std::move(descriptions));
            } else if constexpr (std::is_same_v<T, response::TasksLoaded>) {
                // No load number here: the answer is accepted when the editor still holds the role
                // it was asked for.
                if (!role_still_loaded(window, r.directive_id, r.role_id)) return;
                // Copied, not bound by reference: resting_text returns a temporary, and shown may
                // refer into it, which ends with this statement.
                const std::string text =
                    shown(resting_text(pending.tasks, r.directive_id, r.role_id), r.text);
                const float scale = window.ui_scale();
                window.set_role_tasks(text);
                window.set_tasks_height(editor_height(text, scale));
                window.set_tasks_loading(false);
            } else if constexpr (std::is_same_v<T, response::LearningsLoaded>) {
                if (!role_still_loaded(window, r.directive_id, r.role_id)) return;
                const std::string text =
                    shown(resting_text(pending.learnings, r.directive_id, r.role_id), r.text);
                const float scale = window.ui_scale();
                window.set_role_learnings(text);
                window.set_learnings_height(editor_height(text, scale));
                window.set_learnings_loading(false);
            } else if constexpr (std::is_same_v<T, response::TasksUpdated>) {
                // No tree reload follows, since the rows hold neither tasks nor learnings.
                log->info("Tasks updated");
            } else if constexpr (std::is_same_v<T, response::LearningsUpdated>) {
                log->info("Learnings updated");
            } else if constexpr (std::is_same_v<T, response::Error>) {
                log->error("MCP error: {}", r.message);
            }
        },
        response);
}

void clear_selection(crew::DirectiveListModel& directive_rows, crew::RoleListModel& role_rows) {
    const std::size_t directives = directive_rows.row_count();
    for (std::size_t i = 0; i < directives; ++i) {
        auto row = directive_rows.row_at(i);
        // Rows without the flag are passed over, so the model reports no change for them.
        if (!row || !row->selected) continue;
        row->selected = false;
        directive_rows.replace_row(i, std::move(*row));
    }
    const std::size_t roles = role_rows.row_count();
    for (std::size_t i = 0; i < roles; ++i) {
        auto row = role_rows.row_at(i);
        if (!row || !row->selected) continue;
        row->selected = false;
        role_rows.replace_row(i, std::move(*row));
    }
}

std::vector<std::string> string_model_to_vec(const crew::StringListModel& model) {
    std::vector<std::string> out;
    const std::size_t count = model.row_count();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A row that yields nothing becomes "", which keeps the indexes of the result equal to
        // those of the model.
        out.push_back(model.row_at(i).value_or(QString()).toStdString());
    }
    return out;
}

void apply_ui_scale(crew::CrewWindow& window, float ui_scale) {
    // The framework window may have set the root's scale already; the heights are
    // computed from the texts, so doing it again changes nothing.
    window.set_ui_scale(ui_scale);
    using Window = crew::CrewWindow;
    // Pairs each multi-line editor's text with its height getter and setter, so that one loop
    // serves them all. A new editor sized by editor_height needs an entry here to follow the
    // scale.
    struct Editor {
        std::string (Window::*text)() const;
        float (Window::*height)() const;
        void (Window::*set_height)(float);
    };
    static constexpr Editor editors[] = {
        {&Window::directive_body, &Window::directive_body_height,
         &Window::set_directive_body_height},
        {&Window::role_body, &Window::role_body_height, &Window::set_role_body_height},
        {&Window::role_tasks, &Window::tasks_height, &Window::set_tasks_height},
        {&Window::role_learnings, &Window::learnings_height, &Window::set_learnings_height},
        {&Window::prime_directive, &Window::prime_directive_height,
         &Window::set_prime_directive_height},
    };
    for (const Editor& e : editors) {
        // Height 0 means the text has not arrived. A loaded but empty text is not mistaken for
        // that: at scale 1 editor_height gives it 42.
        if ((window.*e.height)() <= 0.0f) continue;
        (window.*e.set_height)(editor_height((window.*e.text)(), ui_scale));
    }
}

// The values fill the members in declaration order. The last four have the same type, so a changed
// order of members would still compile.
CrewModels CrewModels::make() {
    return {std::make_shared<crew::DirectiveListModel>(), std::make_shared<crew::RoleListModel>(),
            std::make_shared<crew::StringListModel>(), std::make_shared<crew::StringListModel>(),
            std::make_shared<crew::StringListModel>(), std::make_shared<crew::StringListModel>()};
}

// A last line without a line feed still counts: "a\nb" and "a\nb\n" both give 2, "\n" gives 1 and
// an empty text gives 0.
std::size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (text.back() != '\n' ? 1 : 0);
}

// Room for the lines, at least one, plus a spare row, at 21 units a row before scaling. "a\nb" at
// scale 1.5 is 3 rows: 3 * 21 * 1.5 = 94.5. The spare row also covers the empty line after a
// closing line feed, which count_lines leaves out.
float editor_height(std::string_view text, float ui_scale) {
    const std::size_t rows = std::max<std::size_t>(count_lines(text), 1) + 1;
    return (static_cast<float>(rows) * 21.0f) * ui_scale;
}

}  // namespace teamhall
