#pragma once
// teamhall's application: the crew window over the framework window, its models and
// handlers, the MCP worker on the network runtime, and the frame loop's share of a
// turn: the worker's answers, the edits that have rested, the waiting requests. The
// main thread meets the worker only through the two channels.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crew/crew_window.hpp"
#include "main/crew_handlers.hpp"
#include "main/crew_state.hpp"
#include "main/mcp_worker.hpp"
#include "main/pending_edits.hpp"
#include "main/request_queue.hpp"
#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_runtime.hpp"
#include "zorvan/common/result.hpp"
#include "zorvan/net/clock.hpp"

namespace zorvan::net {
class Runtime;
}

namespace teamhall {

using zorvan::framework::GuestRuntime;
using zorvan::framework::GuestWindow;

struct AppOptions {
    // Where the worker finds the tool service, and how it reconnects.
    WorkerSettings worker;
    // How long edits rest is measured with this; tests move it by hand.
    std::shared_ptr<const zorvan::net::Clock> clock = zorvan::net::steady_clock();
    // The clock of new ids.
    WallClock wall_clock = [] { return std::chrono::system_clock::now(); };
    // After the host closes the window: how long the worker may go on saving.
    std::chrono::milliseconds exit_grace{3000};
    // The frame loop's 1 ms pause; tests turn it off.
    bool pause = true;
};

class CrewApp {
  public:
    // Start-up from the connected runtime on; the window is shown and the first three
    // requests are queued.
    static zorvan::Result<std::unique_ptr<CrewApp>, std::string> create(GuestRuntime runtime,
                                                                        zorvan::net::Runtime& net,
                                                                        AppOptions options);
    CrewApp(const CrewApp&) = delete;
    CrewApp& operator=(const CrewApp&) = delete;
    ~CrewApp();

    // Turns until the host closes the window (then finish()), or an error.
    zorvan::Result<void, std::string> run();
    // One turn; false once the host asked to quit.
    zorvan::Result<bool, std::string> turn();
    // Closing: every resting edit and every waiting request goes to the worker, the
    // window and its handlers are released, and the worker has up to exit_grace to
    // serve what is queued. Returns whether it ended in time.
    bool finish();

    crew::CrewWindow& window() { return *window_; }
    const std::shared_ptr<crew::CrewWindow>& window_ptr() { return window_; }
    GuestWindow& guest_window() { return *guest_window_; }
    GuestRuntime& runtime() { return runtime_; }
    CrewModels& models() { return models_; }
    ToolStore& tools() { return *tools_; }
    PendingEdits& pending() { return *pending_; }
    EditorLoads& loads() { return *loads_; }
    RequestQueue& requests() { return *requests_; }
    // Responses handled since start.
    std::size_t responses_handled() const { return responses_handled_; }

  private:
    CrewApp(GuestRuntime runtime, AppOptions options);
    zorvan::framework::FrameStep step();
    // True when at least one response was handled.
    bool drain_responses();

    // Destroyed in reverse: handlers and models go before the framework window, and the
    // runtime (surfaces, host channel) last.
    GuestRuntime runtime_;
    AppOptions options_;
    std::optional<GuestWindow> guest_window_;
    std::shared_ptr<crew::CrewWindow> window_;
    std::shared_ptr<RequestQueue> requests_;
    std::optional<zorvan::net::Receiver<WorkerResponse>> responses_;
    bool draining_ = false;
    CrewModels models_;
    std::shared_ptr<ToolStore> tools_;
    std::shared_ptr<PendingEdits> pending_;
    std::shared_ptr<EditorLoads> loads_;
    std::size_t responses_handled_ = 0;
    bool finished_ = false;
};

// The program's main body: logging, the host connection, the application and its loop.
zorvan::Result<void, std::string> run_crew_app(zorvan::net::Runtime& net);

}  // namespace teamhall
