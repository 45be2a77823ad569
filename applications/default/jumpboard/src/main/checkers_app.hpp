#pragma once
// The checkers guest: the window, the rules engine and the AI opponent, driven by the
// framework's frame loop one step() per turn.

#include <memory>
#include <optional>
#include <string>

#include "ai/completion_service.hpp"
#include "checkers/checkers_game.hpp"
#include "main/ai_opponent.hpp"
#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_runtime.hpp"
#include "tts/tts_client.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::net {
class Runtime;
}

namespace jumpboard {

class CheckersWindow;

// Where the application finds its services.
struct CheckersOptions {
    std::string ai_endpoint;
    std::string speech_endpoint;
};

// The application's state, on the main thread only. Members are released in the
// reverse order of their declaration: the opponent and the clients first, then the
// game and the window, the runtime last.
class CheckersApp {
  public:
    // Start-up from the window on: the window, the first sync, the clients, the theme,
    // the two handlers and the scale factor. The net runtime must outlive the app.
    static zorvan::Result<std::unique_ptr<CheckersApp>, std::string> create(
        zorvan::framework::GuestRuntime runtime, zorvan::net::Runtime& net,
        CheckersOptions options);

    CheckersApp(const CheckersApp&) = delete;
    CheckersApp& operator=(const CheckersApp&) = delete;
    ~CheckersApp();

    // One frame-loop turn: the host's messages (the handlers run here), the scale factor
    // after a resize, the AI's time-out and results, then rendering. False once the host
    // asked to quit; the error that ends the loop otherwise.
    zorvan::Result<bool, std::string> step();

    // Turns until the host asks to quit; the error that ended them, if any.
    zorvan::Result<void, std::string> run();

    const checkers::CheckersGame& game() const { return *game_; }
    const AiOpponent& opponent() const { return *opponent_; }
    CheckersWindow& window() { return *face_; }
    // True while the AI client has its connection: a move asked for before it has one is
    // answered at once by the fallback.
    bool ai_connected() const { return ai_ && ai_->client().connected(); }

  private:
    explicit CheckersApp(zorvan::framework::GuestRuntime runtime);

    // The application's share of each turn.
    zorvan::framework::FrameStep frame_step();

    void on_square_clicked(int square);
    void on_new_game();

    zorvan::framework::GuestRuntime runtime_;
    // The face outlives the window's root, which holds it. Held by pointer so that
    // this header stays free of Qt.
    std::unique_ptr<CheckersWindow> face_;
    std::optional<zorvan::framework::GuestWindow> guest_window_;
    std::unique_ptr<checkers::CheckersGame> game_;
    std::optional<zorvan::framework::ai::ClientCompletionService> ai_;
    std::optional<zorvan::framework::tts::TtsClient> tts_;
    std::unique_ptr<Speaker> speaker_;
    std::unique_ptr<AiOpponent> opponent_;
};

// ZORVAN_AI_ENDPOINT and ZORVAN_SPEECH_ENDPOINT when they are ws:// on this machine,
// else the local defaults.
CheckersOptions options_from_environment();

// Start-up, the frame loop and the exit; the error that ended it, if any.
zorvan::Result<void, std::string> run_checkers_app();

}  // namespace jumpboard
