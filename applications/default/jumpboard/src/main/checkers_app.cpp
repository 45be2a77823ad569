#include "main/checkers_app.hpp"

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtQuick/QQuickItem>

#include <memory>
#include <optional>

#include "ai/ai_client.hpp"
#include "main/ai_opponent.hpp"
#include "main/board_sync.hpp"
#include "main/window_bridge.hpp"
#include "platform/guest_window.hpp"
#include "runtime/guest_runtime.hpp"
#include "tts/tts_client.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"

namespace jumpboard {
namespace {

namespace fw = zorvan::framework;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("jumpboard");
    return log;
}

constexpr const char* kAiEndpoint = "ws://127.0.0.1:8121/mcp";
constexpr const char* kSpeechEndpoint = "ws://127.0.0.1:8131";
constexpr const char* kWindowUrl = "qrc:/qt/qml/Jumpboard/ui/CheckersGame.qml";

class ClientRequester final : public CompletionRequester {
public:
    explicit ClientRequester(const fw::ai::AiClient& client) : client_(client) {}
    std::uint64_t complete(std::vector<AiMessage> messages, AiOptions options) override {
        return client_.complete(std::move(messages), options);
    }

private:
    const fw::ai::AiClient& client_;
};

class ClientSpeaker final : public Speaker {
public:
    explicit ClientSpeaker(const fw::tts::TtsClient& client) : client_(client) {}
    void speak(const std::string& text) override { client_.speak(text); }

private:
    const fw::tts::TtsClient& client_;
};

class ChannelSource final : public AiResultSource {
public:
    explicit ChannelSource(fw::ai::AiClient::ResultReceiver& receiver) : receiver_(receiver) {}
    std::optional<AiResult> try_next() override {
        auto next = receiver_.try_recv();
        if (!next) return std::nullopt;
        return std::move(*next);
    }

private:
    fw::ai::AiClient::ResultReceiver& receiver_;
};

// The opponent reaches the window only while it exists.
class WindowWriter final : public OpponentWindow {
public:
    WindowWriter(QQuickItem* root, fw::GuestWindow& window) : root_(root), window_(window) {}
    void set_ai_thinking(bool thinking) override {
        if (root_) root_->setProperty("ai_thinking", thinking);
    }
    void set_ai_message(const std::string& message) override {
        if (root_) root_->setProperty("ai_message", QString::fromStdString(message));
    }
    void sync_ui(const checkers::CheckersGame& game) override {
        if (root_) jumpboard::sync_ui(*root_, game);
    }
    void request_redraw() override { window_.request_redraw(); }
    bool alive() const { return !root_.isNull(); }

private:
    QPointer<QQuickItem> root_;
    fw::GuestWindow& window_;
};

}  // namespace

zorvan::Result<void, std::string> run_checkers_app() {
    logger()->info("Checkers app starting...");
    zorvan::net::Runtime net_runtime(2);

    auto started = fw::GuestRuntime::new_with_capabilities(fw::capabilities::kJumpboard);
    if (!started) return zorvan::unexpected(std::move(started).error());
    fw::GuestRuntime runtime = std::move(*started);
    logger()->info("Connected to host, guest_id={}", fw::ipc::debug_text(runtime.init_data().guest_id));

    auto created = fw::GuestWindow::from_runtime(runtime);
    if (!created) return zorvan::unexpected(std::move(created).error());
    fw::GuestWindow window = std::move(*created);
    auto loaded = window.load(QUrl(QString::fromLatin1(kWindowUrl)));
    if (!loaded) return zorvan::unexpected(std::move(loaded).error());
    QQuickItem* root = *loaded;

    auto game = std::make_unique<checkers::CheckersGame>();
    sync_ui(*root, *game);

    auto [ai_client, ai_results] = fw::ai::AiClient::with_endpoint(net_runtime, kAiEndpoint);
    const auto& init = runtime.init_data();
    fw::tts::TtsClient tts(net_runtime, kSpeechEndpoint, init.client_id.value_or("checkers-app"));

    ClientRequester requester(ai_client);
    ClientSpeaker speaker(tts);
    ChannelSource source(ai_results);
    WindowWriter writer(root, window);
    AiOpponent opponent(requester, speaker, writer);

    if (auto* theme = root->property("theme").value<QObject*>()) {
        theme->setProperty("light_mode", init.color_scheme == fw::ipc::ColorScheme::Light);
    }

    WindowBridge bridge;
    bridge.on_square_clicked = [&](int square) {
        const std::size_t black_before = checkers::count_black_pieces(game->board);
        game->click_square(square);
        if (writer.alive()) opponent.after_square_click(*game, black_before);
        window.request_redraw();
    };
    bridge.on_new_game = [&] {
        game = std::make_unique<checkers::CheckersGame>();
        opponent.reset();
        if (writer.alive()) {
            writer.set_ai_thinking(false);
            writer.set_ai_message("");
            writer.sync_ui(*game);
        }
        window.request_redraw();
    };
    QObject::connect(root, SIGNAL(square_clicked(int)), &bridge, SLOT(square_clicked(int)));
    QObject::connect(root, SIGNAL(new_game()), &bridge, SLOT(new_game()));
    root->setProperty("scale_factor", init.scale_factor);

    for (;;) {
        auto processed = window.process_messages(runtime);
        if (!processed) return zorvan::unexpected(std::move(processed).error());
        if (processed->resized) root->setProperty("scale_factor", processed->scale_factor);
        opponent.check_ai_timeout(*game);
        opponent.poll_ai_results(*game, source);
        auto rendered = window.render_and_present(runtime);
        if (!rendered) return zorvan::unexpected(std::move(rendered).error());
        if (!*rendered) break;
    }
    logger()->info("Exiting Checkers app");
    return {};
}

}  // namespace jumpboard
