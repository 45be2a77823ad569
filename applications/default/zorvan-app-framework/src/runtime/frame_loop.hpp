#pragma once
// The guest's frame loop: each turn pumps the host's messages, runs the application's
// step, draws, presents and paces. What draws is a FrameRenderer: the toolkit window, or
// a guest that writes its surfaces itself.

#include <functional>
#include <string>
#include <vector>

#include "runtime/guest_runtime.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework {

class FrameRenderer {
  public:
    virtual ~FrameRenderer() = default;
    // Follows the turn's messages before the application's step: input, resizes.
    virtual Result<void, std::string> take(GuestRuntime& runtime,
                                           const std::vector<AppMessage>& messages) = 0;
    // Advances timers and draws this turn's frame into the current surface; false when
    // there is nothing to present.
    virtual Result<bool, std::string> render(GuestRuntime& runtime) = 0;
    // After a present: the surface the next frame goes into (none when the ring could not
    // move on).
    virtual void presented(GpuSurface* next) = 0;
    // Whether the turn runs without the 1 ms pause (tests and benchmarks).
    virtual bool runs_without_pause() const { return false; }
};

enum class StepOutcome { Continue, Quit };

// The application's share of a turn, with the turn's messages (the framework's own are
// already handled; input and resizes have reached the renderer; the rest are the host
// messages the framework does not consume). An error text ends the loop.
using FrameStep = std::function<Result<StepOutcome, std::string>(const std::vector<AppMessage>&)>;

struct FrameLoopOptions {
    // A guest that renders on its own presents only while its window is shown; the
    // toolkit guests present every turn.
    bool present_only_while_visible = false;
    // The 1 ms pause that ends every turn, animations running or not (a turn while an
    // animation runs draws only at the animation's ticks); tests and benchmarks turn it off.
    bool pause = true;
};

// One turn; false once the loop should end (quit asked for by the host or the step).
Result<bool, std::string> run_frame_turn(GuestRuntime& runtime, FrameRenderer& renderer,
                                         const FrameStep& step, const FrameLoopOptions& options);

// Turns until the host closes the window or shuts the guest down, the step quits, or an
// error (which is returned).
Result<void, std::string> run_frame_loop(GuestRuntime& runtime, FrameRenderer& renderer,
                                         const FrameStep& step, FrameLoopOptions options = {});

}  // namespace zorvan::framework
