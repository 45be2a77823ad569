/*
 * Binds the scan, the user's requests and the work of each turn to one AppState. Start-up fills
 * the list and the view, the closures from handlers pass that state to the handle functions, and
 * enter_loop sets the time of the last authorisation check before turn is first called. Each turn
 * then looks after the children and the finished tasks.
 */
#include "main/application.hpp"

#include <variant>

#include "discovery/files.hpp"
#include "main/handlers.hpp"
#include "main/supervision.hpp"

namespace plugbay {

StartOptions start_options_from_process(float scale) {
    StartOptions options;
    options.sources.base_dir = executable_base_dir();
    options.sources.user_folder = user_folder();
    options.scale = scale;
    return options;
}

IntegrationsApp::IntegrationsApp(IntegrationsView& view, const MonotonicClock& clock)
    : view_(view), state_(clock) {}

void IntegrationsApp::start(const StartOptions& options) {
    state_.user_folder = options.sources.user_folder;
    // The one scan of the program's life: later manifests wait for the next start.
    std::vector<IntegrationInfo> list = scan_integrations(options.sources, state_.sections);
    // The view is filled before the list is moved away. Neither this nor the scan holds the lock,
    // which covers the move alone.
    update_integration_lists(view_, list);
    {
        std::lock_guard lock(state_.list_mutex);
        state_.list = std::move(list);
    }
    view_.set_ui_scale(options.scale);
}

// The closures keep the addresses of state_ and the view, so the application must outlive them.
// Its address stays put, since the class can be neither copied nor moved.
IntegrationsHandlers IntegrationsApp::handlers() {
    IntegrationsHandlers h;
    AppState* state = &state_;
    IntegrationsView* view = &view_;
    h.select_integration = [state, view](const std::string& id) {
        handle_select_integration(*state, *view, id);
    };
    h.save_config = [state, view](const std::string& id, const std::string& value_1,
                                  const std::string& value_2) {
        handle_save_config(*state, *view, id, value_1, value_2);
    };
    h.disconnect = [state](const std::string& id) { handle_disconnect(*state, id); };
    h.connect = [state, view](const std::string& id) { handle_connect(*state, *view, id); };
    h.run_action = [state, view](const std::string& id, const std::string& action_id) {
        handle_run_action(*state, *view, id, action_id);
    };
    h.close_detail = [view] { handle_close_detail(*view); };
    h.toggle_enabled = [state, view](const std::string& id) {
        handle_toggle_enabled(*state, *view, id);
    };
    return h;
}

// Without this, the time since the previous mark would count towards the first check.
void IntegrationsApp::enter_loop() {
    state_.children.set_last_auth_check(state_.children.clock().now());
}

void IntegrationsApp::turn(const std::vector<zorvan::framework::AppMessage>& messages) {
    std::optional<float> scale;
    for (const auto& message : messages) {
        if (const auto* resized = std::get_if<zorvan::framework::AppMessage::Resized>(&message.value)) {
            scale = resized->scale_factor;
        }
    }
    // Once a turn, after all of its messages: the last resize wins.
    if (scale) view_.set_ui_scale(*scale);
    // These run even when no message came, since children and tasks finish without sending one.
    check_auth_run(state_, view_);
    check_action_run(state_, view_);
    apply_config_results(state_, view_);
}

}  // namespace plugbay
