/*
 * Runs the crew application from connection to exit. It builds the window, gives it the models,
 * starts a worker coroutine reached through a request and a response channel, and then works in
 * frame steps. A step applies resizes, hands the worker's answers to the window and models, turns
 * pending edits into requests and offers the queue to the worker. Closing down goes in a fixed
 * order: flush the edits, drop the window, empty the queue, close the channel, then wait for the
 * worker within a grace period.
 */
#include "main/crew_app.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/asio/strand.hpp>

#include <thread>
#include <utility>

#include "ai/service_endpoint.hpp"
#include "ipc/messages.hpp"
#include "main/response_handling.hpp"
#include "runtime/guest_capabilities.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"

namespace teamhall {

using zorvan::unexpected;

namespace {

// The logger is made on first use, which in run_crew_app comes after the logging setup; a
// namespace-scope object would be made before it.
const std::shared_ptr<spdlog::logger>& app_log() {
    static auto log = zorvan::log::get("teamhall");
    return log;
}

}  // namespace

CrewApp::CrewApp(GuestRuntime runtime, AppOptions options)
    : runtime_(std::move(runtime)), options_(std::move(options)) {}

// Sends nothing: flushing the edits and waiting for the worker is the work of finish(), after
// which this reset finds the window already gone.
CrewApp::~CrewApp() {
    // The handlers (held by the window's face) go before the models and the queue.
    window_.reset();
}

zorvan::Result<std::unique_ptr<CrewApp>, std::string> CrewApp::create(GuestRuntime runtime,
                                                                     zorvan::net::Runtime& net,
                                                                     AppOptions options) {
    // Owned from the start, so each early error return below also destroys the partly built
    // application.
    std::unique_ptr<CrewApp> app(new CrewApp(std::move(runtime), std::move(options)));

    // Reads the member, since the parameter has been moved from by now.
    auto guest_window = GuestWindow::from_runtime(app->runtime_);
    if (!guest_window) return unexpected(std::move(guest_window).error());
    app->guest_window_.emplace(std::move(*guest_window));
    app->guest_window_->set_pause_enabled(app->options_.pause);

    auto window = crew::CrewWindow::create(*app->guest_window_);
    if (!window) return unexpected(std::move(window).error());
    app->window_ = std::shared_ptr<crew::CrewWindow>(std::move(*window));
    crew::CrewWindow& face = *app->window_;

    const auto& init = app->runtime_.init_data();
    // Set before the first redraw is requested, so the first frame has the right scale and
    // palette. Later resizes refresh the scale in step().
    face.set_ui_scale(init.scale_factor);
    face.set_light_appearance(init.color_scheme == zorvan::framework::ipc::ColorScheme::Light);

    WorkerChannels channels = make_worker_channels();
    // The local channels object keeps a share of the sender as well, which ends when create()
    // returns. finish() relies on that, because the channel closes only with the last share.
    app->requests_ = channels.requests;
    app->responses_.emplace(std::move(channels.responses));

    app->models_ = CrewModels::make();
    face.set_directives(app->models_.directive_rows);
    face.set_roles(app->models_.role_rows);
    face.set_role_tool_list(app->models_.role_tool_list);
    face.set_tool_options(app->models_.tool_option_names);
    face.set_tool_option_ids(app->models_.tool_option_ids);
    face.set_tool_option_descriptions(app->models_.tool_option_descriptions);

    app->tools_ = std::make_shared<ToolStore>();
    app->pending_ = std::make_shared<PendingEdits>(app->options_.clock);
    app->loads_ = std::make_shared<EditorLoads>();

    // On a strand of its own: the connection the worker opens then runs on it, and each
    // call is written and answered without a hand-off between threads.
    boost::asio::co_spawn(boost::asio::make_strand(net.io_context()),
                          run_mcp_worker(std::move(channels.request_receiver),
                                         std::move(channels.response_sender),
                                         app->options_.worker),
                          boost::asio::detached);

    // Nothing waits here: the answers to these first requests arrive in later steps through
    // drain_responses().
    app->requests_->send(request::LoadTree{});
    app->requests_->send(request::GetPrimeDirective{});
    app->requests_->send(request::LoadAvailableTools{});

    // Comes after the queue, models and stores are made, because the handlers receive all of them.
    wire_callbacks(app->window_, WiringParts{app->requests_, app->models_, app->pending_,
                                             app->tools_, app->loads_, app->options_.wall_clock});
    app->guest_window_->request_redraw();
    return app;
}

// The returned function holds a bare pointer to this object, so the application must outlive the
// loop that runs it.
zorvan::framework::FrameStep CrewApp::step() {
    return [this](const std::vector<zorvan::framework::AppMessage>& messages)
               -> zorvan::Result<zorvan::framework::StepOutcome, std::string> {
        // Every resize carries the scale, also one that changes the scale alone.
        for (const auto& message : messages) {
            if (const auto* resized =
                    std::get_if<zorvan::framework::AppMessage::Resized>(&message.value)) {
                apply_ui_scale(*window_, resized->scale_factor);
            }
        }
        bool changed = drain_responses();
        // The compound assignment always calls the flush. A short-circuiting `||` would skip it in
        // every step that had handled an answer.
        changed |= flush_pending_edits(*pending_, *requests_);
        // Offered last, so requests queued by an answer or by the flush can leave in this same
        // step.
        requests_->offer();
        if (changed) guest_window_->request_redraw();
        return zorvan::framework::StepOutcome::Continue;
    };
}

// Handles every answer that is ready and tells whether there was at least one, which is what makes
// step() ask for a redraw.
bool CrewApp::drain_responses() {
    // A handler that runs the loop again must not reenter the drain.
    if (draining_ || !responses_) return false;
    draining_ = true;
    bool took = false;
    for (;;) {
        auto next = responses_->try_recv();
        // An empty channel and a closed one both end the drain; only finish() tells them apart.
        if (!next) break;
        took = true;
        ++responses_handled_;
        handle_worker_response(*window_, models_, *tools_, *loads_, *pending_, *requests_,
                               std::move(*next));
    }
    draining_ = false;
    return took;
}

// Runs a single turn and does not finish, so a caller driving the application this way calls
// finish() itself.
zorvan::Result<bool, std::string> CrewApp::turn() {
    zorvan::framework::FrameLoopOptions loop;
    loop.pause = options_.pause;
    return zorvan::framework::run_frame_turn(runtime_, *guest_window_, step(), loop);
}

zorvan::Result<void, std::string> CrewApp::run() {
    zorvan::framework::FrameLoopOptions loop;
    loop.pause = options_.pause;
    auto ran = zorvan::framework::run_frame_loop(runtime_, *guest_window_, step(), loop);
    if (!ran) {
        // A failed loop still gets its edits flushed; the loop's error is returned whatever
        // finish() reports.
        finish();
        return unexpected(std::move(ran).error());
    }
    app_log()->info("Exiting Crew app");
    finish();
    return {};
}

bool CrewApp::finish() {
    // A second pass would use the queue and window already released. A repeated call returns true
    // even if the first one timed out.
    if (finished_) return true;
    finished_ = true;
    using steady = std::chrono::steady_clock;
    // One deadline covers both waits: with a grace of 2000 ms, 1500 ms spent emptying the queue
    // leaves 500 ms for the worker to end.
    const auto deadline = steady::now() + options_.exit_grace;
    flush_pending_edits(*pending_, *requests_, FlushMode::All);
    // The handlers hold the other shares of the request sender; with the window's face
    // gone, this queue's is the last.
    window_.reset();
    // Answers are discarded from here on, since handling one needs the window that was just
    // released.
    auto drop_answers = [this] {
        while (responses_ && responses_->try_recv()) {
        }
    };
    while (requests_->waiting() > 0 && steady::now() < deadline) {
        requests_->offer();
        drop_answers();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The channel closes; the worker serves what it holds and ends, closing its answers.
    requests_.reset();
    while (steady::now() < deadline) {
        auto next = responses_->try_recv();
        // Leftover answers are read without sleeping; only an empty channel costs a pause of 1 ms.
        if (next) continue;
        // The worker was started detached, so the closing of its answer channel is the sign that
        // it has ended.
        if (next.error() == zorvan::net::TryRecvError::Disconnected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app_log()->warn("The MCP worker did not finish in time; unsent edits may be lost");
    return false;
}

zorvan::Result<void, std::string> run_crew_app(zorvan::net::Runtime& net) {
    // The logging facility's own floor: errors only without SPDLOG_LEVEL.
    zorvan::log::init("error");
    const auto& log = app_log();
    log->info("Crew app starting...");

    auto runtime = GuestRuntime::new_with_capabilities(zorvan::framework::capabilities::kTeamhall);
    if (!runtime) return unexpected(std::move(runtime).error());
    log->info("Connected to host, guest_id={}",
              zorvan::framework::ipc::debug_text(runtime->init_data().guest_id));

    AppOptions options;
    // Set before create(), which passes the worker options to the coroutine as it starts.
    options.worker.endpoint = zorvan::framework::ai::ai_endpoint_from_environment(*log);
    auto app = CrewApp::create(std::move(*runtime), net, std::move(options));
    if (!app) return unexpected(std::move(app).error());
    return (*app)->run();
}

}  // namespace teamhall
