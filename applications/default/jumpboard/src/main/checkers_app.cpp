/*
 * Builds the checkers application and drives it. Creation goes from guest window to face, game,
 * service clients and finally the opponent, which refers to the ones before it. User clicks reach
 * the game through the face's handlers, while each frame turn gives the opponent its chance to
 * time out or take in replies. The game object is replaced for a new game, so it is passed to the
 * opponent on each call.
 */
#include "main/checkers_app.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "ai/service_endpoint.hpp"
#include "main/checkers_window.hpp"
#include "tts/speech_endpoint.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"

namespace jumpboard {
namespace {

namespace fw = zorvan::framework;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("jumpboard");
    return log;
}

// Adapts the speech client to the opponent's interface. It holds only a reference, so the client
// must outlive it.
class ClientSpeaker final : public Speaker {
  public:
    explicit ClientSpeaker(const fw::tts::TtsClient& client) : client_(client) {}
    void speak(const std::string& text) override { client_.speak(text); }

  private:
    const fw::tts::TtsClient& client_;
};

}  // namespace

// Leaves the object half built; create has to fill in the remaining members before it is used.
CheckersApp::CheckersApp(fw::GuestRuntime runtime)
    : runtime_(std::move(runtime)), face_(std::make_unique<CheckersWindow>()) {}

CheckersApp::~CheckersApp() = default;

zorvan::Result<std::unique_ptr<CheckersApp>, std::string> CheckersApp::create(
    fw::GuestRuntime runtime, zorvan::net::Runtime& net, CheckersOptions options) {
    std::unique_ptr<CheckersApp> app(new CheckersApp(std::move(runtime)));

    // Uses the member, because the runtime parameter has already been moved from.
    auto created = fw::GuestWindow::from_runtime(app->runtime_);
    if (!created) return zorvan::unexpected(std::move(created).error());
    app->guest_window_.emplace(std::move(*created));
    auto loaded = app->face_->load(*app->guest_window_);
    if (!loaded) return zorvan::unexpected(std::move(loaded).error());

    app->game_ = std::make_unique<checkers::CheckersGame>();
    app->face_->sync_ui(*app->game_);

    const auto& init = app->runtime_.init_data();
    app->ai_.emplace(net, std::move(options.ai_endpoint));
    app->tts_.emplace(net, std::move(options.speech_endpoint),
                      init.client_id.value_or("checkers-app"));
    app->speaker_ = std::make_unique<ClientSpeaker>(*app->tts_);
    // The opponent keeps references to these three objects, so they must not be replaced while it
    // exists.
    app->opponent_ = std::make_unique<AiOpponent>(*app->ai_, *app->speaker_, *app->face_);

    app->face_->set_light_mode(init.color_scheme == fw::ipc::ColorScheme::Light);
    // The handlers keep this raw pointer. It stays valid after the return because moving the
    // unique_ptr does not move the app itself.
    CheckersApp* self = app.get();
    app->face_->set_square_clicked_handler([self](int square) { self->on_square_clicked(square); });
    app->face_->set_new_game_handler([self] { self->on_new_game(); });
    app->face_->set_scale_factor(init.scale_factor);
    return app;
}

void CheckersApp::on_square_clicked(int square) {
    // Must be counted before the click, or the prompt could not tell that a black piece was just
    // captured.
    const std::size_t black_before = checkers::count_black_pieces(game_->board);
    game_->click_square(square);
    // The click counts in the game even without a window; only the opponent's share is skipped.
    if (face_->exists()) opponent_->after_square_click(*game_, black_before);
    guest_window_->request_redraw();
}

void CheckersApp::on_new_game() {
    game_ = std::make_unique<checkers::CheckersGame>();
    // Without this, a reply meant for the old game could still be played in the new one.
    opponent_->reset();
    if (face_->exists()) {
        face_->set_ai_thinking(false);
        face_->set_ai_message("");
        face_->sync_ui(*game_);
    }
    guest_window_->request_redraw();
}

// Runs a single turn with the same step that run repeats in its loop.
zorvan::Result<bool, std::string> CheckersApp::step() {
    return fw::run_frame_turn(runtime_, *guest_window_, frame_step(), {});
}

zorvan::Result<void, std::string> CheckersApp::run() {
    return fw::run_frame_loop(runtime_, *guest_window_, frame_step());
}

fw::FrameStep CheckersApp::frame_step() {
    return [this](const std::vector<fw::AppMessage>& messages)
               -> zorvan::Result<fw::StepOutcome, std::string> {
        for (const auto& message : messages) {
            if (std::holds_alternative<fw::AppMessage::Resized>(message.value)) {
                face_->set_scale_factor(guest_window_->scale_factor());
                // One resize is enough, since the factor is read from the window and not from the
                // message.
                break;
            }
        }
        opponent_->check_ai_timeout(*game_);
        opponent_->poll_ai_results(*game_);
        return fw::StepOutcome::Continue;
    };
}

CheckersOptions options_from_environment() {
    return {fw::ai::ai_endpoint_from_environment(*logger()),
            fw::tts::speech_endpoint_from_environment(*logger())};
}

zorvan::Result<void, std::string> run_checkers_app() {
    logger()->info("Checkers app starting...");
    // Declared before the app, so it is destroyed after the clients that were created with it.
    zorvan::net::Runtime net_runtime(2);

    auto started = fw::GuestRuntime::new_with_capabilities(fw::capabilities::kJumpboard);
    if (!started) return zorvan::unexpected(std::move(started).error());
    logger()->info("Connected to host, guest_id={}",
                   fw::ipc::debug_text(started->init_data().guest_id));

    auto app = CheckersApp::create(std::move(*started), net_runtime, options_from_environment());
    if (!app) return zorvan::unexpected(std::move(app).error());
    if (auto ran = (*app)->run(); !ran) return zorvan::unexpected(std::move(ran).error());
    logger()->info("Exiting Checkers app");
    return {};
}

}  // namespace jumpboard
