/*
 * Drives a guest one turn at a time until something asks it to stop. In each turn the polled
 * messages go to the renderer first and to the step second, so the step sees input already
 * applied; drawing, presenting and the pause follow. A requested quit ends the loop with success,
 * and an error at any stage ends it with that error's text.
 */
#include "runtime/frame_loop.hpp"

#include <chrono>
#include <thread>

namespace zorvan::framework {

Result<bool, std::string> run_frame_turn(GuestRuntime& runtime, FrameRenderer& renderer,
                                         const FrameStep& step, const FrameLoopOptions& options) {
    auto messages = runtime.poll_messages();
    if (!messages) return unexpected(std::move(messages).error());
    if (auto taken = renderer.take(runtime, *messages); !taken) {
        return unexpected(std::move(taken).error());
    }
    // The step of the turn in which the host asked to quit still runs.
    if (step) {
        auto outcome = step(*messages);
        if (!outcome) return unexpected(std::move(outcome).error());
        if (*outcome == StepOutcome::Quit) return false;
    }
    if (runtime.quit_requested) return false;
    if (!options.present_only_while_visible || runtime.visible) {
        auto drawn = renderer.render(runtime);
        if (!drawn) return unexpected(std::move(drawn).error());
        if (*drawn) {
            // The renderer must learn the next surface before it draws again; the pointer may be
            // null.
            auto next = runtime.present();
            if (!next) return unexpected(std::move(next).error());
            renderer.presented(*next);
        }
    }
    // Outside the visibility test, so a hidden guest that skips drawing still sleeps instead of
    // spinning.
    if (options.pause && !renderer.runs_without_pause()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Result<void, std::string> run_frame_loop(GuestRuntime& runtime, FrameRenderer& renderer,
                                         const FrameStep& step, FrameLoopOptions options) {
    for (;;) {
        auto going = run_frame_turn(runtime, renderer, step, options);
        if (!going) return unexpected(std::move(going).error());
        if (!*going) return {};
    }
}

}  // namespace zorvan::framework
