/*
 * Wires a workflow store, a window with two list models and the edit and run handlers into one
 * object, then turns it frame by frame until the loop ends. User actions enter through the
 * window's handlers; a run's progress comes back through the channel in the shared run slots,
 * which a turn empties into the step rows before it moves the indicator. Start-up order matters,
 * since the callbacks receive the store, models, slots and client id as they stand when installed.
 * After a normal end the network runtime stops first, and only then are unfinished runs written
 * off as failed.
 */
#include "app/workflows_app.hpp"

#include <array>
#include <utility>

#include "ipc/messages.hpp"
#include "mcp/mcp_client.hpp"
#include "runtime/guest_capabilities.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"
#include "zorvan/net/runtime.hpp"

namespace taskloom {

using zorvan::unexpected;

namespace {

// The logger is looked up once, at the first call, and kept; run_workflows_app calls init before
// that.
const std::shared_ptr<spdlog::logger>& app_log() {
    static auto log = zorvan::log::get("taskloom");
    return log;
}

// The path's bytes with every sequence that is not UTF-8 replaced by U+FFFD: for the log
// only, since the replaced path may not exist.
std::string replaced_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // One byte is dropped per failed decode, so decoding resumes at the next byte: 61 FF 62
        // becomes "a", U+FFFD, "b".
        if (auto cp = zorvan::decode_utf8(bytes)) {
            out.append(bytes.substr(0, cp->length));
            bytes.remove_prefix(cp->length);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(1);
        }
    }
    return out;
}

// The row is edited as a copy and handed back through set_row. Row can't be deduced from the
// arguments, so callers name it.
template <typename Row, typename Edit>
void rewrite_step(StepListModel& steps, std::size_t index, const std::string& step_id, Edit edit) {
    // A row is changed only when it is still the step the update is about: another
    // workflow may be shown by now.
    if (index >= steps.row_count() || steps.row(index).id != step_id) return;
    Row row = steps.row(index);
    edit(row);
    steps.set_row(index, std::move(row));
}

}  // namespace

// The index wraps, so at() can't throw: 13 gives frame 3. The end positions appear once per cycle
// and the four between them twice, which makes ten. The reference stays valid because the array is
// static.
const std::string& indicator_frame(std::size_t index) {
    static const std::array<std::string, 10> frames = {
        "[=     ] Running", "[ =    ] Running", "[  =   ] Running", "[   =  ] Running",
        "[    = ] Running", "[     =] Running", "[    = ] Running", "[   =  ] Running",
        "[  =   ] Running", "[ =    ] Running"};
    return frames.at(index % frames.size());
}

WorkflowsApp::WorkflowsApp(GuestRuntime runtime, Clock clock)
    : runtime_(std::move(runtime)), clock_(std::move(clock)) {}

WorkflowsApp::~WorkflowsApp() {
    // The callbacks go before the window and models they refer to.
    running_.reset();
    // The window's handlers still hold a reference into editing_ and a plain this after these
    // resets, so nothing may invoke them from here on.
    editing_.reset();
}

// A failure at any stage returns early and destroys the half-built app together with the runtime
// moved into it; the destructor copes because resetting an empty optional does nothing.
Outcome<std::unique_ptr<WorkflowsApp>> WorkflowsApp::create(GuestRuntime runtime,
                                                            zorvan::net::Runtime& net,
                                                            AppOptions options) {
    const auto& log = app_log();
    // The constructor is private, so make_unique can't be used. Only the clock is moved out of the
    // options; the endpoint is still read further down.
    std::unique_ptr<WorkflowsApp> app(new WorkflowsApp(std::move(runtime), std::move(options.clock)));

    // The store is opened at the folder's own bytes; only the log line is text.
    const std::string path = app->runtime_.storage().database_path("workflows").native();
    log->info("Database path: {}", replaced_text(path));
    auto opened = Database::open(path);
    if (!opened) return unexpected(opened.error());
    app->db_ = std::make_shared<Database>(std::move(*opened));
    app->database_path_ = path;

    auto guest_window = GuestWindow::from_runtime(app->runtime_);
    if (!guest_window) return unexpected(Error(std::move(guest_window).error()));
    app->guest_window_.emplace(std::move(*guest_window));

    auto window = QmlWorkflowsWindow::create(*app->guest_window_);
    if (!window) return unexpected(Error(std::move(window).error()));
    app->window_ = std::move(*window);

    app->workflows_ = std::make_shared<WorkflowListModel>();
    app->steps_ = std::make_shared<StepListModel>();
    if (auto loaded = load_workflows(*app->db_, *app->workflows_); !loaded) {
        return unexpected(loaded.error());
    }
    // The window gets plain pointers; ownership stays with the app's shared pointers.
    app->window_->install_models(app->workflows_.get(), app->steps_.get());
    app->window_->set_ui_scale(app->runtime_.init_data().scale_factor);
    // The slots, the client id and the database path must be set before install_callbacks, which
    // passes them to running_. drain_updates also dereferences the slots on each turn.
    app->run_slots_ = std::make_shared<RunSlots>();

    const auto& client_id = app->runtime_.init_data().client_id;
    if (client_id) {
        app->client_id_ = *client_id;
    } else {
        log->info("No client_id from host, falling back to default");
        app->client_id_ = "app";
    }
    log->info("Using client_id for MCP: {}", app->client_id_);

    app->install_callbacks(net, options.endpoint);
    app->window_->show();
    app->guest_window_->request_redraw();
    return app;
}

void WorkflowsApp::install_callbacks(zorvan::net::Runtime& net, const std::string& endpoint) {
    WindowRef ref(std::static_pointer_cast<WorkflowsWindowFace>(window_));
    editing_.emplace(ref, db_, workflows_, steps_);
    // Runs get the database path instead of db_: that connection is opened without SQLite's mutex,
    // so it must not be used from two threads at once.
    running_.emplace(net, database_path_, client_id_, endpoint, ref, steps_, run_slots_);
    WindowHandlers& h = window_->handlers();
    // The handlers keep this reference into the optional, so editing_ must not be emplaced again
    // while they are installed.
    EditingCallbacks& e = *editing_;
    h.create_workflow = [&e] { e.create_workflow(); };
    h.delete_workflow = [&e](std::string id) { e.delete_workflow(id); };
    h.rename_workflow = [&e](std::string name) { e.rename_workflow(name); };
    h.select_workflow = [&e](std::string id) { e.select_workflow(id); };
    h.add_step = [&e] { e.add_step(); };
    h.edit_step = [&e](std::string id, std::string name, std::string prompt) {
        e.edit_step(id, name, prompt);
    };
    h.delete_step = [&e](std::string id) { e.delete_step(id); };
    h.move_step = [&e](std::int32_t from, std::int32_t to) { e.move_step(from, to); };
    h.start_run = [this] {
        // The id is taken before the start and recorded only if the window reports a run
        // afterwards. Entries stay once the run has ended, which does no harm: interrupt_runs
        // changes only rows still marked running.
        const std::string workflow_id = window_->selected_workflow_id();
        running_->start_run();
        if (!workflow_id.empty() && window_->is_running()) started_workflows_.insert(workflow_id);
    };
    h.stop_run = [this] { running_->stop_run(); };
}

zorvan::Result<void, std::string> WorkflowsApp::run() {
    return zorvan::framework::run_frame_loop(runtime_, *guest_window_, step());
}

zorvan::Result<bool, std::string> WorkflowsApp::turn() {
    return zorvan::framework::run_frame_turn(runtime_, *guest_window_, step(), {});
}

zorvan::framework::FrameStep WorkflowsApp::step() {
    // The returned function holds a plain this, so it must not outlive the app.
    return [this](const std::vector<zorvan::framework::AppMessage>& messages)
               -> zorvan::Result<zorvan::framework::StepOutcome, std::string> {
        std::optional<float> scale;
        for (const auto& message : messages) {
            if (auto* resized = std::get_if<zorvan::framework::AppMessage::Resized>(&message.value)) {
                // The last resize of a turn wins: scales 1.0 and then 2.0 in one batch lead to a
                // single set_ui_scale(2.0).
                scale = resized->scale_factor;
            }
        }
        if (scale) window_->set_ui_scale(*scale);
        // However many updates were taken, they cost one redraw request here; the indicator asks
        // for its own.
        if (drain_updates()) guest_window_->request_redraw();
        animate_indicator();
        return zorvan::framework::StepOutcome::Continue;
    };
}

bool WorkflowsApp::drain_updates() {
    if (!run_slots_->updates) return false;
    bool took = false;
    // The channel is emptied in one go, so a burst of updates is applied in the order received
    // within a single turn.
    for (;;) {
        auto next = run_slots_->updates->try_recv();
        if (!next) break;
        took = true;
        apply(*next);
    }
    return took;
}

// The branch is chosen at compile time by the update's type, and a type named in no branch is
// ignored without an error. Each step branch sets one of the four status flags and clears the
// other three, so a row is never in two states.
void WorkflowsApp::apply(const RunUpdate& update) {
    using namespace run_update;
    std::visit(
        [this](const auto& u) {
            using T = std::decay_t<decltype(u)>;
            if constexpr (std::is_same_v<T, StepStarted>) {
                rewrite_step<StepItem>(*steps_, u.index, u.step_id, [](StepItem& row) {
                    row.output = "Running...";
                    row.running = true;
                    row.completed = row.failed = row.pending = false;
                });
            } else if constexpr (std::is_same_v<T, StepCompleted>) {
                rewrite_step<StepItem>(*steps_, u.index, u.step_id, [&u](StepItem& row) {
                    row.output = u.output;
                    row.completed = true;
                    row.failed = row.pending = row.running = false;
                });
            } else if constexpr (std::is_same_v<T, StepFailed>) {
                rewrite_step<StepItem>(*steps_, u.index, u.step_id, [&u](StepItem& row) {
                    row.output = u.error;
                    row.failed = true;
                    row.completed = row.pending = row.running = false;
                });
            } else if constexpr (std::is_same_v<T, RunCompleted> || std::is_same_v<T, RunFailed> ||
                                 std::is_same_v<T, RunCancelled>) {
                // Clearing this flag is also what stops animate_indicator.
                window_->set_is_running(false);
            }
        },
        update);
}

void WorkflowsApp::animate_indicator() {
    if (!window_->is_running()) return;
    const Instant now = clock_();
    // With no earlier advance the first frame shows at once. Afterwards 79 ms is too soon and 80
    // ms is enough. The next wait counts from now, so a turn 250 ms late moves one frame and
    // doesn't catch up.
    if (last_advance_ && now - *last_advance_ < kIndicatorInterval) return;
    last_advance_ = now;
    frame_counter_ = (frame_counter_ + 1) % 10;
    window_->set_indicator_text(indicator_frame(frame_counter_));
    guest_window_->request_redraw();
}

void WorkflowsApp::record_interrupted_runs() {
    // A failure is logged and the loop goes on, so one workflow's error doesn't keep the others
    // from being recorded.
    for (const std::string& workflow_id : started_workflows_) {
        if (auto done = db_->interrupt_runs(workflow_id, kInterrupted); !done) {
            app_log()->error("Failed to record the interrupted run: {}", done.error().plain());
        }
    }
}

// net must hold a runtime on entry, as it is dereferenced for create; after a normal end it is
// null.
Outcome<void> run_workflows_app(std::unique_ptr<zorvan::net::Runtime>& net) {
    // SPDLOG_LEVEL decides; errors only without it.
    zorvan::log::init("error");
    const auto& log = app_log();
    log->info("Workflows app starting...");

    auto runtime = GuestRuntime::new_with_capabilities(zorvan::framework::capabilities::kTaskloom);
    if (!runtime) return unexpected(Error(std::move(runtime).error()));
    log->info("Connected to host, guest_id={}",
              zorvan::framework::ipc::debug_text(runtime->init_data().guest_id));

    AppOptions options;
    options.endpoint = mcp_endpoint_from_environment(*log);
    auto app = WorkflowsApp::create(std::move(*runtime), *net, std::move(options));
    if (!app) return unexpected(app.error());
    if (auto ran = (*app)->run(); !ran) return unexpected(Error(std::move(ran).error()));

    // The runs still going are abandoned with the workers; only then are they recorded.
    net.reset();
    (*app)->record_interrupted_runs();
    log->info("Exiting Workflows app");
    app->reset();
    return {};
}

}  // namespace taskloom
