/*
 * Keeps what a run needs from one click to the next: the window weakly, the step rows and run
 * slots by shared ownership, and the settings that go into each start.
 */
#pragma once
// The window callbacks that start and stop a run of the selected workflow.

#include <memory>
#include <string>

#include "main/list_models.hpp"
#include "main/window_face.hpp"
#include "runner/runner.hpp"

namespace zorvan::net {
class Runtime;
}

namespace taskloom {

class RunCallbacks {
  public:
    RunCallbacks(zorvan::net::Runtime& runtime, std::string database_path, std::string client_id,
                 std::string endpoint, WindowRef window, std::shared_ptr<StepListModel> steps,
                 std::shared_ptr<RunSlots> run_slots);

    void start_run();
    void stop_run();

  private:
    // A plain reference, so the runtime has to outlive this object.
    zorvan::net::Runtime& runtime_;
    std::string database_path_;
    std::string client_id_;
    std::string endpoint_;
    WindowRef window_;
    std::shared_ptr<StepListModel> steps_;
    std::shared_ptr<RunSlots> slots_;
};

}  // namespace taskloom
