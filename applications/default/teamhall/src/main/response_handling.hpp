#pragma once
// Puts the worker's answers into the window: the tree's rows, the editors, the tool
// models, and the follow-up requests some answers need. Main thread only.

#include <string>
#include <vector>

#include "crew/crew_window.hpp"
#include "main/crew_state.hpp"
#include "main/pending_edits.hpp"
#include "main/request_queue.hpp"
#include "main/worker_messages.hpp"

namespace teamhall {

// A load answer fills its editor only while it waits for the newest load asked of it:
// once the editor takes keys, no answer replaces what is typed there. A field whose edit
// still rests shows that edit, not the stored text.
void handle_worker_response(crew::CrewWindow& window, CrewModels& models, ToolStore& tools,
                            EditorLoads& loads, const PendingEdits& pending, RequestQueue& requests,
                            WorkerResponse response);

// Clears the selected flag of every row that has it, one row change each.
void clear_selection(crew::DirectiveListModel& directive_rows, crew::RoleListModel& role_rows);

std::vector<std::string> string_model_to_vec(const crew::StringListModel& model);

// Sets the window's scale and sizes the multi-line editors anew at it. An editor 0 high
// (its text not arrived yet) stays so.
void apply_ui_scale(crew::CrewWindow& window, float ui_scale);

}  // namespace teamhall
