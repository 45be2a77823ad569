/*
 * Connects the editor window to the document files and the AI service. create builds the parts in
 * the order they depend on each other and installs callbacks that change state_ and then bring the
 * window into line with it. AI requests are answered later: run_ai_action notes the id, time and
 * action of the awaited request, and each frame step collects replies and checks the deadline. A
 * reply reaches the document only through accept_suggestion. run_editor sets up logging and the
 * host connection, then runs the loop until it ends.
 */
#include "editor_app.hpp"

#include <utility>

#include <fmt/format.h>

#include "ai/service_endpoint.hpp"
#include "ipc/messages.hpp"
#include "line_endings.hpp"
#include "runtime/guest_capabilities.hpp"
#include "text_stats.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"
#include "zorvan/net/ws_url.hpp"

namespace scribepad {

using zorvan::unexpected;

namespace {

// The logger is fetched on the first call, not at program start, so run_editor can set up logging
// before any logger is asked for.
const std::shared_ptr<spdlog::logger>& app_log() {
    static auto log = zorvan::log::get("scribepad::editor_app");
    return log;
}
const std::shared_ptr<spdlog::logger>& files_log() {
    static auto log = zorvan::log::get("scribepad::document_files");
    return log;
}
const std::shared_ptr<spdlog::logger>& ai_log() {
    static auto log = zorvan::log::get("scribepad::ai_actions");
    return log;
}

std::string failure_text(std::string_view verb, std::string_view name, std::string_view why) {
    return fmt::format("Could not {} \"{}\": {}", verb, name, why);
}

}  // namespace

std::string ai_endpoint_from_environment() {
    return ai::ai_endpoint_from_environment(*app_log());
}

EditorApp::EditorApp(GuestRuntime runtime, Clock clock)
    : runtime_(std::move(runtime)), clock_(std::move(clock)) {}

EditorApp::~EditorApp() = default;

zorvan::Result<std::unique_ptr<EditorApp>, std::string> EditorApp::create(GuestRuntime runtime,
                                                                          zorvan::net::Runtime& net,
                                                                          EditorOptions options) {
    // The runtime moves into the app first, since the guest window is made from app->runtime_ and
    // the editor window from guest_window_. If a step fails, the unique_ptr takes down what was
    // built so far.
    std::unique_ptr<EditorApp> app(new EditorApp(std::move(runtime), std::move(options.clock)));

    auto guest_window = GuestWindow::from_runtime(app->runtime_);
    if (!guest_window) return unexpected(std::move(guest_window).error());
    app->guest_window_.emplace(std::move(*guest_window));

    auto window = EditorWindow::create(*app->guest_window_);
    if (!window) return unexpected(std::move(window).error());
    app->window_ = std::move(*window);

    app->install_file_handlers();
    // The client must exist before the AI handlers do, because run_ai_action uses ai_ without a
    // check.
    app->ai_.emplace(net, std::move(options.ai_endpoint), options.ai_config);
    app->install_ai_handlers();

    // The window itself keeps the content's ui_scale, from its first load on.
    const auto& init = app->runtime_.init_data();
    app->window_->set_light_theme(init.color_scheme == zorvan::framework::ipc::ColorScheme::Light);
    app->window_->show();
    app->guest_window_->request_redraw();
    return app;
}

void EditorApp::install_file_handlers() {
    // The callbacks capture this, so the EditorApp has to stay at one address for as long as the
    // window can call them; create therefore holds it on the heap.
    EditorWindow& w = *window_;
    w.on(Callback::NewFile, [this] { new_file(); });
    w.on(Callback::ListFiles, [this] { list_files(); });
    w.on(Callback::OpenFile, [this](std::string name) { open_file(name); });
    w.on(Callback::SaveFile, [this] { save_file(); });
    w.on(Callback::SaveFileAs, [this](std::string name) { save_file_as(name); });
    // The window counts its text as it follows the edits; counting it here again would
    // read the whole document on every key.
    w.on(Callback::TextEdited, [this](std::string text) {
        state_.text = std::move(text);
        show_counts(window_->edited_text_counts());
    });
}

void EditorApp::install_ai_handlers() {
    EditorWindow& w = *window_;
    w.on(Callback::AiRewrite, [this] { run_ai_action(AiAction::Rewrite); });
    w.on(Callback::AiImprove, [this] { run_ai_action(AiAction::Improve); });
    w.on(Callback::AiMakeFormal, [this] { run_ai_action(AiAction::MakeFormal); });
    w.on(Callback::AiMakeCasual, [this] { run_ai_action(AiAction::MakeCasual); });
    w.on(Callback::AiExpand, [this] { run_ai_action(AiAction::Expand); });
    w.on(Callback::AiCondense, [this] { run_ai_action(AiAction::Condense); });
    w.on(Callback::AiContinue, [this] { run_ai_action(AiAction::Continue); });
    w.on(Callback::AcceptSuggestion, [this] { accept_suggestion(); });
    w.on(Callback::DiscardSuggestion, [this] { discard_suggestion(); });
}

zorvan::Result<void, std::string> EditorApp::run() {
    return zorvan::framework::run_frame_loop(runtime_, *guest_window_, step());
}

zorvan::Result<bool, std::string> EditorApp::turn() {
    // Uses the same step as run, so replies and time-outs are treated alike whether one turn or
    // the whole loop is run.
    return zorvan::framework::run_frame_turn(runtime_, *guest_window_, step(), {});
}

zorvan::framework::FrameStep EditorApp::step() {
    // The closure holds this and must not outlive the app. The messages are ignored: here a step
    // is only about AI replies and the deadline.
    return [this](const std::vector<zorvan::framework::AppMessage>&)
               -> zorvan::Result<zorvan::framework::StepOutcome, std::string> {
        drain_ai_results();
        // After the drain: a reply already in hand is shown rather than timed out.
        check_ai_deadline();
        return zorvan::framework::StepOutcome::Continue;
    };
}

void EditorApp::drain_ai_results() {
    // Takes all replies that are ready, since several may have come in since the last step;
    // handle_ai_result picks out the awaited one.
    for (;;) {
        auto result = ai_->try_next();
        if (!result) return;
        handle_ai_result(std::move(*result));
    }
}

void EditorApp::check_ai_deadline() {
    // awaited_since_ means something only while a request is awaited, hence the order of the
    // tests. With a limit of 60 seconds, a wait of exactly 60 still goes on; the time-out comes
    // after that.
    if (!awaited_request_ || clock_() - awaited_since_ <= kAiRequestTimeout) return;
    ai_log()->info("No answer to request {} within {}s: no longer awaited", *awaited_request_,
                   kAiRequestTimeout.count());
    // An answer that still comes is dropped by handle_ai_result.
    awaited_request_.reset();
    // Takes the same path as an error from the service, so the busy state ends and the panel shows
    // the time-out.
    show_ai_outcome(zorvan::unexpected(ai::AiError::timeout()));
}

void EditorApp::show_document(const std::string& text) {
    // Updates only the window; callers set state_.text themselves. The whole text is new here, so
    // it is counted in full.
    window_->set_document_text(text);
    show_counts(text);
}

std::string EditorApp::file_text() const {
    // open_file keeps the text with plain line feeds and remembers the file's style in crlf. Both
    // ways of saving go through here, so a file opened with CRLF is written with CRLF again.
    return state_.crlf ? lf_to_crlf(state_.text) : state_.text;
}

void EditorApp::report_failure(const std::string& message) {
    window_->set_status_message(message);
    guest_window_->request_redraw();
}

// --- document files -------------------------------------------------------------------

void EditorApp::new_file() {
    files_log()->info("New file requested");
    // Without a file name the next save asks for one, and with crlf off a new document is written
    // with plain line feeds. The old path must go, or saving would overwrite the previous file
    // with the new text.
    state_.text.clear();
    state_.file_name.reset();
    state_.crlf = false;
    show_document("");
    window_->set_file_name("");
    window_->set_is_modified(false);
    window_->set_status_message("");
}

void EditorApp::list_files() {
    files_log()->info("File list requested");
    auto dir = files_dir();
    if (!dir) {
        files_log()->warn("Failed to get files directory: {}", dir.error());
        report_failure("Could not list the files folder: " + dir.error());
        return;
    }
    auto entries = list_entries(*dir);
    window_->set_files(entries);
    files_log()->info("Found {} files", entries.size());
}

void EditorApp::open_file(const std::string& name) {
    files_log()->info("Opening file: {}", name);
    // Each failure below returns before state_ is touched, so the document that was open stays as
    // it was, along with its file name.
    auto dir = files_dir();
    if (!dir) {
        files_log()->warn("Failed to get files directory: {}", dir.error());
        report_failure(failure_text("open", name, dir.error()));
        return;
    }
    auto path = resolve_document_name(*dir, name);
    if (!path) {
        files_log()->warn("Refused file name {}: {}", debug_quoted(name), path.error());
        report_failure(failure_text("open", name, path.error()));
        return;
    }
    auto text = read_document(*path);
    if (!text) {
        files_log()->warn("Failed to open file: {}: {}", debug_quoted(path->string()),
                          text.error());
        report_failure(failure_text("open", name, text.error()));
        return;
    }
    // Has to come first: the next line may move the text away, and after conversion the original
    // line endings could no longer be told.
    state_.crlf = uses_crlf(*text);
    state_.text = state_.crlf ? crlf_to_lf(*text) : std::move(*text);
    state_.file_name = *path;
    show_document(state_.text);
    // Shows the name as it was chosen, with any folder part, while save_file_as shows just the
    // last component.
    window_->set_file_name(name);
    window_->set_is_modified(false);
    window_->set_status_message("");
    files_log()->info("Opened file: {}", debug_quoted(path->string()));
}

void EditorApp::save_file() {
    files_log()->info("Save file requested");
    // A document without a file cannot be written yet. The dialog opens with a suggested name, and
    // the save itself arrives later through the SaveFileAs callback.
    if (!state_.file_name) {
        window_->set_show_save_dialog(true);
        window_->set_save_as_name("document.txt");
        return;
    }
    // Set only by open_file and save_file_as, in both cases to a path from resolve_document_name.
    const fs::path& path = *state_.file_name;
    if (auto written = write_document(path, file_text()); !written) {
        files_log()->info("Failed to save file: {}", written.error());
        report_failure(failure_text("save", window_->file_name(), written.error()));
        return;
    }
    files_log()->info("Saved file: {}", debug_quoted(path.string()));
    // Reached only after a successful write, so a failed save leaves the document marked as
    // modified.
    window_->set_is_modified(false);
    window_->set_status_message("");
}

void EditorApp::save_file_as(const std::string& name) {
    files_log()->info("Save as requested with filename: {}", name);
    auto dir = files_dir();
    if (!dir) {
        files_log()->info("Failed to get files directory");
        report_failure(failure_text("save", name, dir.error()));
        return;
    }
    auto path = resolve_document_name(*dir, name);
    if (!path) {
        files_log()->warn("Refused file name {}: {}", debug_quoted(name), path.error());
        report_failure(failure_text("save", name, path.error()));
        return;
    }
    if (auto written = write_document(*path, file_text()); !written) {
        files_log()->info("Failed to save file: {}", written.error());
        report_failure(failure_text("save", name, written.error()));
        return;
    }
    files_log()->info("Saved file as: {}", debug_quoted(path->string()));
    // Assigned after the write, so a failed attempt leaves the earlier file as the target of
    // save_file. state_.crlf is not changed: the copy gets the same line endings as the file it
    // came from.
    state_.file_name = *path;
    // For "notes/a.txt" the window shows "a.txt".
    const std::string shown = path->filename().string();
    window_->set_file_name(zorvan::valid_utf8(shown) ? shown : "document.txt");
    window_->set_is_modified(false);
    window_->set_status_message("");
}

void EditorApp::text_edited(std::string text) {
    // Does the same as the TextEdited callback, but counts the whole text itself instead of taking
    // the counts the window has kept.
    state_.text = std::move(text);
    show_counts(state_.text);
}

void EditorApp::show_counts(std::string_view text) {
    show_counts(count_text(text));
}

void EditorApp::show_counts(TextCounts counts) {
    window_->set_char_count(counts.code_points);
    window_->set_line_count(counts.lines);
}

// --- AI writing actions ---------------------------------------------------------------

void EditorApp::run_ai_action(AiAction action) {
    if (action == AiAction::Rewrite) ai_log()->info("=== AI REWRITE CALLBACK TRIGGERED ===");
    // Every way out must end the busy state: the blank case below does so itself, and a request
    // leaves it to show_ai_outcome, which runs on a reply or a time-out.
    window_->set_ai_busy(true);

    ai_log()->info("AI action triggered: {}", action_name(action));
    const std::string text = state_.text;
    ai_log()->info("Text length: {} chars", text.size());
    if (is_blank(text)) {
        ai_log()->info("No text to process for AI action");
        // Nothing is awaited any more: an answer to an earlier request would now
        // replace this message unasked.
        awaited_request_.reset();
        // The panel is about to show a hint. With suggestion_ empty, accept_suggestion refuses to
        // put that hint into the document.
        suggestion_.reset();
        window_->set_ai_busy(false);
        window_->set_ai_result_acceptable(false);
        window_->set_ai_result(std::string(kEmptyDocumentText));
        window_->set_show_ai_result(true);
        return;
    }
    // The new id replaces the old one, so if request 3 is still open when 4 is sent, the answer to
    // 3 no longer matches and is dropped.
    awaited_request_ = ai_->complete(build_messages(action, text), request_options());
    awaited_since_ = clock_();
    // Kept apart from suggestion_, which belongs to the reply now in the panel: an earlier reply
    // can still be accepted by its own rule until the new one arrives.
    awaited_action_ = action;
    ai_log()->info("AI request submitted");
}

void EditorApp::handle_ai_result(ai::AiResult result) {
    ai_log()->info("Received AI result");
    if (!awaited_request_ || result.id != *awaited_request_) {
        // The user has moved on (another action, or a status shown since): an answer to
        // an older request must not replace what the panel shows or will show.
        ai_log()->info("Dropping the result of request {}: no longer awaited", result.id);
        return;
    }
    // Cleared before the outcome is shown, or check_ai_deadline would later report a time-out for
    // a request that has been answered.
    awaited_request_.reset();
    show_ai_outcome(result.result);
}

void EditorApp::show_ai_outcome(const zorvan::Result<std::string, ai::AiError>& result) {
    window_->set_ai_busy(false);
    // One of three cases: a reply that can be accepted, an error that is also logged, or the hint
    // that the service is not available, which logs no error.
    AiOutcome outcome = outcome_of(result);
    if (outcome.is_suggestion) {
        ai_log()->info("Setting ai_result to: {} chars", outcome.text.size());
    } else if (outcome.error_log) {
        ai_log()->error("AI action failed: {}", *outcome.error_log);
    }
    // Cleared for every outcome, so that an error never leaves the action of an earlier reply
    // behind. Only a real reply sets it again.
    suggestion_.reset();
    if (outcome.is_suggestion) suggestion_ = awaited_action_;
    window_->set_ai_result_acceptable(outcome.is_suggestion);
    window_->set_ai_result(outcome.text);
    window_->set_show_ai_result(true);
    guest_window_->request_redraw();
}

void EditorApp::accept_suggestion() {
    // With the window gone there is no panel text to read and no document view to update.
    if (!window_->exists()) return;
    if (!suggestion_) {
        ai_log()->warn("Nothing to accept: the panel shows no AI reply");
        return;
    }
    const std::string reply = window_->ai_result();
    // The action that produced the reply decides how it is used. For Continue, the text "Hello"
    // and the reply "world" give the addition " world"; for the other actions the reply takes the
    // place of the document.
    if (adds_to_text(*suggestion_)) {
        // The reply follows the text it was asked for, which may have grown since: it
        // goes after the document as it is now.
        const std::string_view separator = continuation_separator(state_.text, reply);
        std::string addition = std::string(separator) + reply;
        // The same string goes to state_ and to the window, separator included, so that the two
        // texts stay equal and a later save writes what is shown.
        state_.text += addition;
        window_->append_document_text(addition);
        show_counts(state_.text);
    } else {
        state_.text = reply;
        show_document(reply);
    }
    window_->set_is_modified(true);
}

void EditorApp::discard_suggestion() {
    // A reply does not touch the document before it is accepted, so there is nothing to undo here.
    ai_log()->info("AI result rejected");
}

// --- program main body ----------------------------------------------------------------

zorvan::Result<void, std::string> run_editor(zorvan::net::Runtime& net) {
    // No default directive of the program's own: SPDLOG_LEVEL alone decides.
    zorvan::log::init("");
    // Must follow log::init, since this first call is what fetches the logger.
    const auto& log = app_log();
    log->info("Text Editor app starting...");

    auto runtime = GuestRuntime::new_with_capabilities(zorvan::framework::capabilities::kScribepad);
    if (!runtime) return unexpected(std::move(runtime).error());
    log->info("Connected to host, guest_id={}",
              zorvan::framework::ipc::debug_text(runtime->init_data().guest_id));

    // Enabled for the framework's sake; the editor's own files folder is files_dir().
    if (auto documents = runtime->storage().documents_dir(); !documents) {
        log->warn("Documents directory not enabled: {}", documents.error());
    }

    EditorOptions options;
    options.ai_endpoint = ai_endpoint_from_environment();
    // The runtime is moved from here on, so the uses of its init data and storage have to stay
    // above.
    auto app = EditorApp::create(std::move(*runtime), net, std::move(options));
    if (!app) return unexpected(std::move(app).error());
    if (auto ran = (*app)->run(); !ran) return ran;

    log->info("Exiting Text Editor app");
    // Destroys the app, and with it the windows and the AI client, before returning, while the
    // caller's net that the client was given still exists.
    app->reset();
    return {};
}

}  // namespace scribepad
