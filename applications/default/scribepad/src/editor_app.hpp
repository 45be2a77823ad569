#pragma once
// scribepad's application: one text document in memory, its files in the editor's
// files folder, the seven AI writing actions, and the frame loop that drives the
// window. Everything here runs on the main thread; only the AI client's tasks run on
// the network runtime, and their results come back through the client's channel.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_client.hpp"
#include "ai/completion_service.hpp"
#include "ai_actions.hpp"
#include "document_files.hpp"
#include "editor_window.hpp"
#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_runtime.hpp"
#include "text_stats.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::net {
class Runtime;
}

namespace scribepad {

using zorvan::framework::GuestRuntime;
using zorvan::framework::GuestWindow;

// The document as the application last knew it.
struct EditorState {
    // As the window shows it: line breaks are line feeds.
    std::string text;
    // The full path the document was last opened from or saved to; none while untitled.
    std::optional<fs::path> file_name;
    // The file had Windows line endings, which it gets back when it is written.
    bool crlf = false;
};

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

struct EditorOptions {
    std::string ai_endpoint{ai::kDefaultAiEndpoint};
    ai::AiClientConfig ai_config{};
    // What the AI request limit is measured with; tests move it by hand.
    Clock clock = [] { return std::chrono::steady_clock::now(); };
};

// ZORVAN_AI_ENDPOINT when it names a plain WebSocket endpoint on this machine, else
// the local AI service's own endpoint.
std::string ai_endpoint_from_environment();

class EditorApp {
  public:
    // Creates the window over the connected runtime, installs every handler, applies
    // the host's scale and colour scheme and shows the window.
    static zorvan::Result<std::unique_ptr<EditorApp>, std::string> create(
        GuestRuntime runtime, zorvan::net::Runtime& net, EditorOptions options = {});

    EditorApp(const EditorApp&) = delete;
    EditorApp& operator=(const EditorApp&) = delete;
    ~EditorApp();

    // Turns the frame loop until the host closes the window or shuts the guest down.
    zorvan::Result<void, std::string> run();
    // One turn; false once the host asked to quit.
    zorvan::Result<bool, std::string> turn();

    // The window's callbacks.
    void new_file();
    void list_files();
    void open_file(const std::string& name);
    void save_file();
    void save_file_as(const std::string& name);
    void text_edited(std::string text);
    void run_ai_action(AiAction action);
    void accept_suggestion();
    void discard_suggestion();

    // One finished AI request, as the frame loop takes it from the AI service.
    void handle_ai_result(ai::AiResult result);

    EditorWindow& window() { return *window_; }
    GuestWindow& guest_window() { return *guest_window_; }
    GuestRuntime& runtime() { return runtime_; }
    const EditorState& state() const { return state_; }
    // The request whose answer the panel waits for, if any.
    std::optional<std::uint64_t> awaited_request() const { return awaited_request_; }
    bool ai_connected() const { return ai_ && ai_->client().connected(); }

  private:
    EditorApp(GuestRuntime runtime, Clock clock);

    // The application's share of a turn: the AI client's results and the request limit.
    zorvan::framework::FrameStep step();

    void install_file_handlers();
    void install_ai_handlers();
    void drain_ai_results();
    // Gives up on the awaited request once it is older than the limit.
    void check_ai_deadline();
    // Clears the thinking overlay and puts a finished request's outcome into the panel.
    void show_ai_outcome(const zorvan::Result<std::string, ai::AiError>& result);
    // Puts a text the application chose into the window and the state.
    void show_document(const std::string& text);
    // The status bar's counts of a text shown or edited.
    void show_counts(std::string_view text);
    void show_counts(TextCounts counts);
    void report_failure(const std::string& message);
    // The document's text as it goes to disk.
    std::string file_text() const;

    // Destroyed in reverse: the AI service first, then the window content, then its
    // face, the runtime (surfaces, host channel) last.
    GuestRuntime runtime_;
    std::unique_ptr<EditorWindow> window_;
    std::optional<GuestWindow> guest_window_;
    EditorState state_;
    std::optional<ai::ClientCompletionService> ai_;
    std::optional<std::uint64_t> awaited_request_;
    // When the awaited request was sent and for which action; meaningful only while one
    // is awaited.
    Instant awaited_since_{};
    AiAction awaited_action_ = AiAction::Rewrite;
    Clock clock_;
    // The action whose reply the panel shows; none while it shows a status or an error,
    // which cannot be accepted.
    std::optional<AiAction> suggestion_;
};

// The program's main body: logging, the host connection, the editor, the frame loop.
zorvan::Result<void, std::string> run_editor(zorvan::net::Runtime& net);

}  // namespace scribepad
