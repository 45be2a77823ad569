/*
 * Brings the program up, runs it and takes it down. run_integrations_app starts logging, connects
 * to the host, then has create build the guest window, the face over it and the application over
 * the face, in that order because each needs the one before. run then hands control to the
 * framework's frame loop, which calls the application's turn with the messages of each step. A
 * failure in any of these stages comes back as an error string, and the parts already built are
 * released by the destructor.
 */
#include "main/program.hpp"

#include <utility>

#include "ipc/messages.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "window/integrations_window.hpp"
#include "zorvan/common/logging.hpp"

namespace plugbay {

using zorvan::unexpected;
using zorvan::framework::AppMessage;
using zorvan::framework::GuestRuntime;
using zorvan::framework::GuestWindow;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("plugbay");
    return log;
}

}  // namespace

IntegrationsProgram::IntegrationsProgram(GuestRuntime runtime) : runtime_(std::move(runtime)) {}

IntegrationsProgram::~IntegrationsProgram() {
    // The shared state goes first (running tasks end and are joined; children stay),
    // then the window with the handlers that reach that state.
    app_.reset();
    window_.reset();
}

zorvan::Result<std::unique_ptr<IntegrationsProgram>, std::string> IntegrationsProgram::create(
    GuestRuntime runtime) {
    // The program lives on the heap from the start because the face keeps a pointer to
    // guest_window_, which must not move afterwards. From here on the runtime is read through
    // program->runtime_, since the parameter has been moved from.
    std::unique_ptr<IntegrationsProgram> program(new IntegrationsProgram(std::move(runtime)));
    const auto& data = program->runtime_.init_data();

    auto guest_window = GuestWindow::from_runtime(program->runtime_);
    if (!guest_window) return unexpected(std::move(guest_window).error());
    program->guest_window_.emplace(std::move(*guest_window));

    auto face = window::IntegrationsWindow::create(*program->guest_window_);
    if (!face) return unexpected(std::move(face).error());
    program->window_ = std::move(*face);

    // The application works on the face and the clock by reference, so both must exist before it
    // and outlive it.
    program->app_ = std::make_unique<IntegrationsApp>(*program->window_, program->clock_);
    program->app_->start(start_options_from_process(data.scale_factor));
    program->window_->set_light(data.color_scheme == zorvan::framework::ipc::ColorScheme::Light);

    // Each installation replaces the window's own handler; the two status clears keep
    // theirs.
    using window::Callback;
    IntegrationsHandlers h = program->app_->handlers();
    window::IntegrationsWindow& w = *program->window_;
    // The explicit std::function type picks the overload of on, which checks it against the number
    // of arguments the signal carries. A handler that does not fit is logged and not installed.
    w.on(Callback::SelectIntegration,
         std::function<void(std::string)>([f = std::move(h.select_integration)](std::string id) { f(id); }));
    w.on(Callback::SaveConfig,
         std::function<void(std::string, std::string, std::string)>(
             [f = std::move(h.save_config)](std::string id, std::string v1, std::string v2) {
                 f(id, v1, v2);
             }));
    w.on(Callback::Disconnect,
         std::function<void(std::string)>([f = std::move(h.disconnect)](std::string id) { f(id); }));
    w.on(Callback::Connect,
         std::function<void(std::string)>([f = std::move(h.connect)](std::string id) { f(id); }));
    w.on(Callback::RunAction, std::function<void(std::string, std::string)>(
                                  [f = std::move(h.run_action)](std::string id, std::string action) {
                                      f(id, action);
                                  }));
    w.on(Callback::CloseDetail, std::function<void()>(std::move(h.close_detail)));
    w.on(Callback::ToggleEnabled,
         std::function<void(std::string)>([f = std::move(h.toggle_enabled)](std::string id) { f(id); }));

    program->guest_window_->request_redraw();
    return program;
}

zorvan::Result<void, std::string> IntegrationsProgram::run() {
    app_->enter_loop();
    // The framework's turn: messages (input dispatched, resizes followed), this step,
    // the quit flag, one frame, the pause.
    return zorvan::framework::run_frame_loop(
        runtime_, *guest_window_,
        [this](const std::vector<AppMessage>& messages)
            -> zorvan::Result<zorvan::framework::StepOutcome, std::string> {
            // The step answers Continue every time, so the application does not end the loop from
            // here; a quit or a failed connection does.
            app_->turn(messages);
            return zorvan::framework::StepOutcome::Continue;
        });
}

zorvan::Result<void, std::string> run_integrations_app() {
    // The level filter is SPDLOG_LEVEL's alone; plugbay adds no directive of its own.
    zorvan::log::init("");
    const auto& log = logger();
    log->info("Integrations app starting...");

    auto runtime = GuestRuntime::new_with_capabilities(zorvan::framework::capabilities::kPlugbay);
    if (!runtime) return unexpected(std::move(runtime).error());
    log->info("Connected to host, guest_id={}",
              zorvan::framework::ipc::debug_text(runtime->init_data().guest_id));

    auto program = IntegrationsProgram::create(std::move(*runtime));
    if (!program) return unexpected(std::move(program).error());
    if (auto ran = (*program)->run(); !ran) return unexpected(std::move(ran).error());
    // Logged only after a clean end of the loop, and before the program itself is destroyed, which
    // happens on return.
    log->info("Exiting Integrations app");
    return {};
}

}  // namespace plugbay
