#pragma once
// plugbay's application over the window's face: the one scan and the first fill of the
// grids, the seven handlers, and the share of each frame-loop turn that follows the
// message pump. No toolkit here; the program wires it to the guest window.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/scan.hpp"
#include "main/app_state.hpp"
#include "main/list_model.hpp"
#include "runtime/guest_runtime.hpp"

namespace plugbay {

// The window's seven callbacks that the application answers; the two status clears keep
// the window's own handlers.
struct IntegrationsHandlers {
    std::function<void(const std::string& id)> select_integration;
    std::function<void(const std::string& id, const std::string& value_1,
                       const std::string& value_2)>
        save_config;
    std::function<void(const std::string& id)> disconnect;
    std::function<void(const std::string& id)> connect;
    std::function<void(const std::string& id, const std::string& action_id)> run_action;
    std::function<void()> close_detail;
    std::function<void(const std::string& id)> toggle_enabled;
};

struct StartOptions {
    // Where the integrations and the icon table are, and the user's ".nuvi" folder.
    ScanSources sources;
    // The host's scale factor for the first window.
    float scale = 1.0f;
};

// The options of a real start: the folder four levels above the executable and the
// user's folder from the home directory.
StartOptions start_options_from_process(float scale);

class IntegrationsApp {
  public:
    // The view is the window's face; it outlives the application's use of it.
    IntegrationsApp(IntegrationsView& view, const MonotonicClock& clock);
    IntegrationsApp(const IntegrationsApp&) = delete;
    IntegrationsApp& operator=(const IntegrationsApp&) = delete;

    // Start-up once the window exists: the scan, both grids, the scale.
    void start(const StartOptions& options);
    // Closures over this application; the window holds them and calls them on its thread.
    IntegrationsHandlers handlers();
    // Just before the first turn: the authorisation checks count from here.
    void enter_loop();
    // The turn after the pump (input already dispatched): ui_scale from the turn's last
    // resize, the two child checks, then every result the tasks delivered.
    void turn(const std::vector<zorvan::framework::AppMessage>& messages);

    AppState& state() { return state_; }
    IntegrationsView& view() { return view_; }

  private:
    IntegrationsView& view_;
    AppState state_;
};

}  // namespace plugbay
