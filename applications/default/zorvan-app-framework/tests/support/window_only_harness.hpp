#pragma once
// The window harness for a window tested without its application: the fixture holds the
// runtime and the framework window, drives the window's face itself, and each turn runs
// the framework's frame loop with a step that does nothing.

#include <optional>
#include <string>
#include <vector>

#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "support/window_harness.hpp"

namespace zorvan::framework::testsupport {

class WindowOnlyHarness : public WindowHarness {
  protected:
    // The handshake, then the framework window over the runtime, with the pause off.
    void open_window(const ipc::GuestCapabilities& capabilities, const HostWindow& host_window) {
        auto connected = connect(capabilities, host_window);
        ASSERT_TRUE(connected);
        runtime.emplace(std::move(*connected));
        auto made = GuestWindow::from_runtime(*runtime);
        ASSERT_TRUE(made) << made.error();
        guest_window.emplace(std::move(*made));
        guest_window->set_pause_enabled(false);
    }

    bool run_turn() override {
        FrameLoopOptions options;
        options.pause = false;
        auto going = run_frame_turn(
            *runtime, *guest_window,
            [](const std::vector<AppMessage>&) -> Result<StepOutcome, std::string> { return StepOutcome::Continue; },
            options);
        EXPECT_TRUE(going) << going.error();
        return going && *going;
    }

    std::optional<GuestRuntime> runtime;
    std::optional<GuestWindow> guest_window;
};

}  // namespace zorvan::framework::testsupport
