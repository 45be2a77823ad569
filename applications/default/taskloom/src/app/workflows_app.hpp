#pragma once
// taskloom's application: the start-up store, the window with its two models, the
// editing and run callbacks, and the frame loop's turn that applies a run's progress
// and animates the run indicator. Everything here runs on the main thread; runs go on
// the network runtime and come back only through their update channel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "db/database.hpp"
#include "main/editing_callbacks.hpp"
#include "main/list_models.hpp"
#include "main/run_callbacks.hpp"
#include "platform/guest_window.hpp"
#include "app/qml_workflows_window.hpp"
#include "runner/runner.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_runtime.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::net {
class Runtime;
}

namespace taskloom {

using zorvan::framework::GuestRuntime;
using zorvan::framework::GuestWindow;

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

inline constexpr std::chrono::milliseconds kIndicatorInterval{80};
inline constexpr const char* kInterrupted = "Interrupted";

// The run indicator's ten frames, a marker bouncing left and right.
const std::string& indicator_frame(std::size_t index);

struct AppOptions {
    // The MCP endpoint of the runs.
    std::string endpoint;
    // What the indicator's pace is measured with; tests move it by hand.
    Clock clock = [] { return std::chrono::steady_clock::now(); };
};

class WorkflowsApp {
  public:
    // Start-up from the connected runtime on: the store, the window, its models and
    // callbacks; the window is shown.
    static Outcome<std::unique_ptr<WorkflowsApp>> create(GuestRuntime runtime,
                                                         zorvan::net::Runtime& net,
                                                         AppOptions options);
    WorkflowsApp(const WorkflowsApp&) = delete;
    WorkflowsApp& operator=(const WorkflowsApp&) = delete;
    ~WorkflowsApp();

    zorvan::Result<void, std::string> run();
    // One turn; false once the host asked to quit.
    zorvan::Result<bool, std::string> turn();

    // Applies one run update to the window.
    void apply(const RunUpdate& update);
    // Once the runtime's workers have stopped: the runs this process started and did
    // not see end are recorded as failed.
    void record_interrupted_runs();

    QmlWorkflowsWindow& window() { return *window_; }
    GuestWindow& guest_window() { return *guest_window_; }
    GuestRuntime& runtime() { return runtime_; }
    WorkflowListModel& workflows() { return *workflows_; }
    StepListModel& steps() { return *steps_; }
    Database& database() { return *db_; }
    const std::string& database_path() const { return database_path_; }
    const std::string& client_id() const { return client_id_; }

  private:
    WorkflowsApp(GuestRuntime runtime, Clock clock);
    zorvan::framework::FrameStep step();
    // True when at least one update was taken.
    bool drain_updates();
    void animate_indicator();
    void install_callbacks(zorvan::net::Runtime& net, const std::string& endpoint);

    // Destroyed in reverse: callbacks, models and the window's content go before the
    // runtime (surfaces, host channel).
    GuestRuntime runtime_;
    std::optional<GuestWindow> guest_window_;
    std::shared_ptr<QmlWorkflowsWindow> window_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<WorkflowListModel> workflows_;
    std::shared_ptr<StepListModel> steps_;
    std::shared_ptr<RunSlots> run_slots_;
    std::optional<EditingCallbacks> editing_;
    std::optional<RunCallbacks> running_;
    std::string database_path_;
    std::string client_id_;
    // Workflows whose runs this process started.
    std::set<std::string> started_workflows_;
    Clock clock_;
    std::optional<Instant> last_advance_;
    std::uint32_t frame_counter_ = 0;
};

// The program's main body. The runtime is stopped here once the loop has ended, so
// that the runs it abandons can be recorded.
Outcome<void> run_workflows_app(std::unique_ptr<zorvan::net::Runtime>& net);

}  // namespace taskloom
