/*
 * Starts integration executables and follows them from the frame loop without blocking it. A
 * started run sits in the authorisation or the action slot, and the two check functions look at
 * these slots on the loop's turns. A run that is replaced, timed out or no longer of interest
 * moves to the retired list, where reap collects it once it has ended. When a run finishes, the
 * integration's record is refreshed under list_mutex and the window is filled from it. Since reap
 * is driven by check_action_run, that function has to be called regularly even when no action is
 * running.
 */
#include "main/supervision.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <array>

#include "discovery/files.hpp"
#include "main/app_state.hpp"
#include "main/list_model.hpp"
#include "zorvan/common/logging.hpp"

namespace plugbay {
namespace {

using zorvan::unexpected;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("plugbay");
    return log;
}

// Results arrive long after the click, when the user may have opened another integration or closed
// the view; this keeps a run's text out of a detail view that is not its own.
bool shows(IntegrationsView& view, const std::string& id) {
    return view.detail_open() && view.selected().id == id;
}

}  // namespace

std::chrono::nanoseconds elapsed_between(MonotonicInstant earlier, MonotonicInstant later) {
    if (later < earlier) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier);
}

// The table is indexed by the signal number itself, so entry 0 is only a filler: signal_name(15)
// reads names[15], "SIGTERM". The range check comes before the cast, which would turn a negative
// number into a huge index.
std::string_view signal_name(int signal) {
    static constexpr std::array<std::string_view, 32> names{
        "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",
        "SIGBUS",  "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV",   "SIGUSR2", "SIGPIPE",
        "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
        "SIGTTIN", "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
        "SIGWINCH", "SIGIO",  "SIGPWR",    "SIGSYS"};
    if (signal < 1 || signal > 31) return "";
    return names[static_cast<std::size_t>(signal)];
}

// Takes the raw status of wait, not an exit code. On Linux an exit code of 2 arrives as 512 and
// gives "exit status: 2", while a raw 15 means death by signal 15 and gives "signal: 15
// (SIGTERM)".
std::string wait_status_text(int raw) {
    if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        int sig = WTERMSIG(raw);
        std::string text = "signal: " + std::to_string(sig);
        if (auto name = signal_name(sig); !name.empty()) text += " (" + std::string(name) + ")";
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    return "unrecognised wait status: " + std::to_string(raw);
}

// The clock is kept by reference and must outlive the supervisor. The first authorisation check
// falls due one full interval after construction.
Supervisor::Supervisor(const MonotonicClock& clock, SupervisionLimits limits)
    : clock_(clock), limits_(limits), last_auth_check_(clock.now()) {}

// Children outlive the application; only those already stopped are waited for here.
Supervisor::~Supervisor() { reap(); }

// Does not touch the slots, so the caller decides what happens to a run already there. The start
// time is read after the launch has succeeded, and the run time limit counts from it.
zorvan::Result<RunningChild, std::string> Supervisor::spawn(const std::string& id,
                                                            const std::filesystem::path& path,
                                                            const std::string& arg) {
    zorvan::ChildLaunch launch;
    launch.argv = {path.string(), arg};
    launch.search_path = false;
    launch.own_process_group = true;
    launch.close_other_fds = true;
    launch.stop_on_destroy = false;
    auto child = zorvan::ChildProcess::spawn(launch);
    if (!child) return unexpected(std::move(child).error());
    return RunningChild{id, std::move(*child), clock_.now()};
}

// The new child is started before the old one is retired, so a failed start leaves the current run
// in its slot, untouched.
zorvan::Result<void, std::string> Supervisor::start_auth(const std::string& id,
                                                         const std::filesystem::path& path) {
    auto run = spawn(id, path, "--auth");
    if (!run) return unexpected(std::move(run).error());
    if (auth_run_) retire(std::move(*auth_run_), true);
    auth_run_ = std::move(*run);
    return {};
}

zorvan::Result<void, std::string> Supervisor::start_action(const std::string& id,
                                                           const std::filesystem::path& path,
                                                           const std::string& arg) {
    auto run = spawn(id, path, arg);
    if (!run) return unexpected(std::move(run).error());
    if (action_run_) retire(std::move(*action_run_), true);
    action_run_ = std::move(*run);
    return {};
}

bool Supervisor::auth_running_for(const std::string& id) const {
    return auth_run_ && auth_run_->integration_id == id;
}

bool Supervisor::action_running_for(const std::string& id) const {
    return action_run_ && action_run_->integration_id == id;
}

// The kill deadline is set only if SIGTERM could be sent. With the default grace, a run replaced
// at 10 s gets SIGKILL at the first reap from 12 s on, if it still runs. Without stop there is no
// deadline, and the child may run as long as it likes.
void Supervisor::retire(RunningChild run, bool stop) {
    Retired retired{std::move(run.child), std::nullopt};
    if (stop && retired.child.signal(SIGTERM)) {
        retired.kill_at = clock_.now() + limits_.replace_grace;
    }
    retired_.push_back(std::move(retired));
}

void Supervisor::reap() {
    auto now = clock_.now();
    for (auto it = retired_.begin(); it != retired_.end();) {
        // A child that has ended, or has no process id left, leaves the list; erase already yields
        // the next entry, hence the continue.
        if (it->child.try_wait() || it->child.pid() <= 0) {
            it = retired_.erase(it);
            continue;
        }
        if (it->kill_at && now >= *it->kill_at) {
            it->child.signal(SIGKILL);
            // Clearing the deadline makes SIGKILL go out once; the entry stays until try_wait
            // reports the end.
            it->kill_at.reset();
        }
        ++it;
    }
}

void check_auth_run(AppState& state, IntegrationsView& view) {
    Supervisor& children = state.children;
    auto now = children.clock().now();
    if (elapsed_between(children.last_auth_check(), now) < children.limits().auth_check_interval) {
        return;
    }
    // Noted before the slot is looked at, so the interval also runs while nothing is being
    // authorised.
    children.set_last_auth_check(now);
    auto& slot = children.auth_run();
    if (!slot) return;
    const std::string id = slot->integration_id;

    // A run of exactly 300 s, the default limit, is still allowed. The SIGKILL has already been
    // sent, so retire gets false and only the collecting is left to reap.
    if (elapsed_between(slot->started, now) > children.limits().run_time_limit) {
        slot->child.signal(SIGKILL);
        RunningChild run = std::move(*slot);
        slot.reset();
        children.retire(std::move(run), false);
        if (shows(view, id)) view.set_auth_status("Authorization timed out. Please try again.");
        return;
    }

    auto section = state.sections.find(id);
    if (!section || !state.user_folder) return;
    // Success is judged by the refresh token in the integration's file, not by the child's exit.
    // Until the token is there, the run keeps its slot up to the time limit.
    if (!has_refresh_token(*state.user_folder / section->file)) return;

    logger()->info("Auth complete for {}", id);
    // The flow may go on running; it is reaped whenever it ends.
    RunningChild run = std::move(*slot);
    slot.reset();
    children.retire(std::move(run), false);
    bool shown = shows(view, id);
    {
        std::lock_guard lock(state.list_mutex);
        auto it = std::find_if(state.list.begin(), state.list.end(),
                               [&](const IntegrationInfo& info) { return info.id == id; });
        if (it != state.list.end()) {
            refresh_status(*it, state.sections, state.user_folder);
            if (shown) {
                view.set_selected(to_integration_item(*it));
                view.set_tools(it->tools);
                view.set_config_value_1(it->field_value_1);
                view.set_config_value_2(it->field_value_2);
            }
        }
        // Both grids are rebuilt even if the record has left the list; the lock is held because
        // the rows are built from the shared list.
        update_integration_lists(view, state.list);
    }
    if (shown) view.set_auth_status("");
    view.request_redraw();
}

void check_action_run(AppState& state, IntegrationsView& view) {
    Supervisor& children = state.children;
    children.reap();
    auto& slot = children.action_run();
    if (!slot) return;
    // A copy, because the slot is emptied below while the id is still needed for the texts and the
    // log.
    const std::string id = slot->integration_id;
    auto now = children.clock().now();

    if (elapsed_between(slot->started, now) > children.limits().run_time_limit) {
        slot->child.signal(SIGKILL);
        RunningChild run = std::move(*slot);
        slot.reset();
        children.retire(std::move(run), false);
        if (shows(view, id)) {
            view.set_action_status("Error: action timed out.");
            view.set_action_ok(false);
        }
        logger()->info("Action timed out for {}", id);
        view.request_redraw();
        return;
    }

    if (!slot->child.try_wait()) return;
    int raw = slot->child.raw_status().value_or(-1);
    // try_wait has already collected this child, so it need not go through the retired list.
    slot.reset();
    // A raw status of 0 means a normal exit with code 0; any signal or other code makes it
    // nonzero. The -1 stands for a status that could not be had, and also counts as failure.
    bool success = raw == 0;
    {
        std::lock_guard lock(state.list_mutex);
        auto it = std::find_if(state.list.begin(), state.list.end(),
                               [&](const IntegrationInfo& info) { return info.id == id; });
        if (it != state.list.end()) {
            refresh_status(*it, state.sections, state.user_folder);
            if (shows(view, id)) {
                view.set_selected(to_integration_item(*it));
                view.set_tools(it->tools);
            }
        }
        update_integration_lists(view, state.list);
    }
    if (shows(view, id)) {
        view.set_action_status(success ? std::string("Action completed successfully.")
                                       : "Error: process exited with " +
                                             (raw < 0 ? std::string("an unknown status")
                                                      : wait_status_text(raw)) +
                                             ".");
        view.set_action_ok(success);
    }
    logger()->info("Action finished for {} (success={})", id, success ? "true" : "false");
    view.request_redraw();
}

}  // namespace plugbay
