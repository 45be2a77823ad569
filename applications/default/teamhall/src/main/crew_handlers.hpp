#pragma once
// The handlers of the crew window's 25 callbacks. Each keeps only what it needs, reaches
// the window through a weak handle, and hands everything that needs the tool service to
// the worker as one request. Main thread only; none of them waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "main/crew_state.hpp"
#include "main/pending_edits.hpp"
#include "main/request_queue.hpp"
#include "main/window_handle.hpp"

namespace teamhall {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Ids of new items: the prefix and the wall clock in milliseconds since 1970 (0 before
// it), raised past the last id given so that two clicks in one millisecond differ.
class NewIds {
  public:
    explicit NewIds(WallClock clock);
    std::string next(std::string_view prefix);

  private:
    WallClock clock_;
    std::int64_t last_ = -1;
};

// The item the delete dialog names, kept from the moment it opens: the tree stays
// clickable beside the dialog, so the selection may have moved by the confirmation.
struct DeleteTarget {
    enum class Kind { None, Directive, Role };
    Kind kind = Kind::None;
    std::string directive_id;
    std::string role_id;
};

// Full Unicode lower-casing (a character may become several).
std::string lower_case(std::string_view text);

// The delete dialog's extra line for a directive with n roles.
std::string delete_warning_for(std::int32_t roles);

// Selection, creation and deletion. A selection asks for a new load of the editor,
// except of the item it shows already and takes keys for: that answer would put back
// what the service holds over what was typed and not yet sent. Before a load, the edits
// still resting go out, so the answer already holds them.
void on_select_prime(const WindowHandle& handle, CrewModels& models, EditorLoads& loads,
                     PendingEdits& pending, RequestQueue& requests);
void on_select_directive(const WindowHandle& handle, CrewModels& models, EditorLoads& loads,
                         PendingEdits& pending, RequestQueue& requests,
                         const std::string& directive_id);
void on_select_role(const WindowHandle& handle, CrewModels& models, EditorLoads& loads,
                    PendingEdits& pending, RequestQueue& requests, const std::string& directive_id,
                    const std::string& role_id);
void on_toggle_directive_expanded(crew::DirectiveListModel& directive_rows,
                                  const std::string& directive_id);
void on_create_directive(NewIds& ids, RequestQueue& requests);
void on_create_role(NewIds& ids, RequestQueue& requests, const std::string& directive_id);
void on_request_delete(const WindowHandle& handle, crew::DirectiveListModel& directive_rows,
                       DeleteTarget& target);
void on_confirm_delete(const WindowHandle& handle, RequestQueue& requests, DeleteTarget& target);
void on_cancel_delete(const WindowHandle& handle, DeleteTarget& target);

// Text edits: recorded to rest; the multi-line editors are sized from their text.
void on_directive_edited(const WindowHandle& handle, PendingEdits& pending,
                         RequestQueue& requests, TextField field, const std::string& text);
void on_role_edited(const WindowHandle& handle, PendingEdits& pending, RequestQueue& requests,
                    TextField field, const std::string& text);
void on_tasks_edited(const WindowHandle& handle, PendingEdits& pending, RequestQueue& requests,
                     const std::string& text);
void on_learnings_edited(const WindowHandle& handle, PendingEdits& pending,
                         RequestQueue& requests, const std::string& text);
void on_prime_directive_edited(const WindowHandle& handle, PendingEdits& pending,
                               const std::string& text);

// Autonomy and tools go to the service at once; search and sections stay in the window.
void on_autonomy_selected(const WindowHandle& handle, RequestQueue& requests, std::int32_t index);
void on_add_tool(const WindowHandle& handle, crew::StringListModel& role_tool_list,
                 const ToolStore& tools, RequestQueue& requests, const std::string& tool);
void on_remove_tool(const WindowHandle& handle, crew::StringListModel& role_tool_list,
                    RequestQueue& requests, std::int32_t index);
void on_tools_search_changed(const ToolStore& tools, CrewModels& models, const std::string& query);

struct WiringParts {
    std::shared_ptr<RequestQueue> requests;
    CrewModels models;
    std::shared_ptr<PendingEdits> pending;
    std::shared_ptr<ToolStore> tools;
    std::shared_ptr<EditorLoads> loads;
    WallClock wall_clock = [] { return std::chrono::system_clock::now(); };
};

// Gives each of the window's callbacks its handler, replacing any earlier one.
void wire_callbacks(const std::shared_ptr<crew::CrewWindow>& window, const WiringParts& parts);

}  // namespace teamhall
