#pragma once
// What a click in the window does: the seven callback handlers and the pickup of the
// save and disconnect results. All run on the window's thread.

#include <string>

#include "main/app_state.hpp"
#include "main/list_model.hpp"

namespace plugbay {

void handle_select_integration(AppState& state, IntegrationsView& view, const std::string& id);
void handle_connect(AppState& state, IntegrationsView& view, const std::string& id);
void handle_run_action(AppState& state, IntegrationsView& view, const std::string& id,
                       const std::string& action_id);
void handle_toggle_enabled(AppState& state, IntegrationsView& view, const std::string& id);
void handle_save_config(AppState& state, IntegrationsView& view, const std::string& id,
                        const std::string& value_1, const std::string& value_2);
void handle_disconnect(AppState& state, const std::string& id);
void handle_close_detail(IntegrationsView& view);

// Takes every result the tasks have delivered since the last turn, in order. A result
// shows its text only in its own integration's detail view; a successful one refreshes
// that record and the grids wherever it lands.
void apply_config_results(AppState& state, IntegrationsView& view);

}  // namespace plugbay
