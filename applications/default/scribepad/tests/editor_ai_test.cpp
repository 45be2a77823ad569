// The seven AI writing actions against the stand-in AI service: the requests they send,
// the thinking overlay, the suggestion panel with accept and discard, and failures.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "app_fixture.hpp"
#include "temp_folder.hpp"
#include "text_stats.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace scribepad {
namespace {

using namespace testsupport;
using nlohmann::json;

// The request the AI service receives for one action on `text`.
std::string expected_request(std::uint64_t id, std::string_view prefix, std::string_view text) {
    // The system prompt goes first. The user message is the prefix followed directly by the text,
    // with no separator added, so a changed or trimmed space in either part makes the comparison
    // fail.
    json messages = json::array({
        {{"role", "system"}, {"content", std::string(kSystemPrompt)}},
        {{"role", "user"}, {"content", std::string(prefix) + std::string(text)}},
    });
    // The caller compares the whole serialized string, not single fields. nlohmann::json sorts
    // object keys by default, so the order written here does not matter, but an extra, missing or
    // differently typed value does. The temperature is a float widened to double, which serializes
    // as roughly 0.699999988 rather than 0.7; a plain 0.7 would not match.
    json request = {
        {"id", id},
        {"jsonrpc", "2.0"},
        {"method", "tools/call"},
        {"params",
         {{"name", "context_converse"},
          {"arguments",
           {{"capability", "default"},
            {"client_id", "app"},
            {"messages", messages},
            {"request_type", "completion"},
            {"needs_context", false},
            {"needs_tools", false},
            {"options", {{"temperature", static_cast<double>(0.7f)}, {"max_tokens", 2048}}}}}}},
    };
    return request.dump();
}

// A local port that refuses connections while this lives: bound, never listening.
class RefusingPort {
  public:
    // The zeroed address leaves the port at 0, which makes the kernel pick a free one. Because
    // listen() is not called, a connection attempt to that port is refused at once instead of
    // hanging.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // getsockname() reads this as the size of the buffer and writes back the size used, so it
        // has to be set before the call.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The chosen port is known only after getsockname() has filled the address in, and it
        // arrives in network byte order.
        port_ = ntohs(address.sin_port);
    }
    // The object owns the descriptor: a copy would close it a second time, and closing it early
    // would give the port back for others to listen on.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() { ::close(fd_); }
    // The path is there for form: a refused connection ends before any path is sent.
    std::string endpoint() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Drives the AI actions the way a user does, with clicks at fixed logical positions, and then
// waits for the panel. The positions belong to the window size the base fixture starts with by
// default.
class AiTest : public EditorAppTest {
  protected:
    // The AI menu entry of an action, in logical units.
    static float entry_y(AiAction action) {
        // Indexed by the numeric value of the action, so the order here must follow the order of
        // the enumerators, and a new action needs its own row. The steps between rows alternate
        // between 34 and 37. Value 0 gives 45 + 4 + 16 = 65, value 6 gives 45 + 217 + 16 = 278.
        constexpr float kRowTops[] = {4, 38, 75, 109, 146, 180, 217};
        return 45 + kRowTops[static_cast<int>(action)] + 16;
    }
    // The first click opens the menu, the second picks the entry, which must also close the menu.
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    void choose(AiAction action) {
        click(108, 27);
        ASSERT_TRUE(app->window().ai_menu_open());
        click(158, entry_y(action));
        EXPECT_FALSE(app->window().ai_menu_open());
    }
    // Waits first for the window's flag and then for the box in the scene, so that a test which
    // goes on to measure or click the panel finds it there. The second wait is skipped if the
    // first one gives up.
    bool wait_for_panel() {
        return wait_until([&] { return app->window().show_ai_result(); }) &&
               wait_until([&] { return shown("suggestion_box"); });
    }
};

// One session runs through all the actions, which also shows that each request gets the next id
// and that discarding leaves the text intact for the following one.
TEST_F(AiTest, EachActionSendsItsInstructionAndTheWholeText) {
    start();
    // The spaces at both ends and the line break are deliberate: an action that trimmed or
    // reformatted the document before sending it would fail the comparison.
    const std::string text = "  the quick brown fox\njumps  ";
    app->window().set_document_text(text);
    app->text_edited(text);
    std::uint64_t id = 0;
    for (AiAction action : kAllAiActions) {
        // Each reply names its action, so a panel still holding the previous answer cannot pass
        // for the new one.
        fake.script_reply(std::string("reply to ") + std::string(action_name(action)));
        choose(action);
        ASSERT_TRUE(wait_for_panel()) << action_name(action);
        // Raised before the checks, so the first request is expected to carry id 1. The same
        // number is the expected count of requests so far, which catches an action that sends
        // twice.
        ++id;
        auto received = fake.received();
        ASSERT_EQ(received.size(), id);
        EXPECT_EQ(received.back(), expected_request(id, instruction_prefix(action), text))
            << action_name(action);
        EXPECT_EQ(app->window().ai_result(),
                  std::string("reply to ") + std::string(action_name(action)));
        EXPECT_FALSE(app->window().ai_busy());
        // The panel has to go before the next round opens the AI menu again. Discarding rather
        // than accepting keeps the document equal to the text for the next request.
        click_on("discard_touch");
        EXPECT_FALSE(app->window().show_ai_result());
    }
    EXPECT_EQ(app->window().document_text(), text);
}

TEST_F(AiTest, TheOverlayShowsWhileWaitingAndLetsClicksThrough) {
    start();
    // The delay runs in real time and leaves room for the overlay checks below before the answer
    // ends the wait.
    fake.script(FakeAiStep::reply("late answer").after(4000ms));
    type("some text");
    choose(AiAction::Improve);
    EXPECT_TRUE(app->window().ai_busy());
    ASSERT_NE(item("thinking_label"), nullptr);
    // The box is centred on (400, 300), the same centre as the suggestion panel and the Save-As
    // dialog.
    EXPECT_EQ(rect_of("thinking_box"), QRectF(300, 260, 200, 80));
    EXPECT_EQ(item("thinking_label")->property("text").toString(), "AI is thinking...");
    // Dimmed, yet the File menu still opens beneath it.
    click(40, 27);
    EXPECT_TRUE(app->window().file_menu_open());
    click(400, 500);
    ASSERT_TRUE(wait_for_panel());
    EXPECT_FALSE(app->window().ai_busy());
    EXPECT_FALSE(shown("thinking_backdrop"));
    EXPECT_EQ(app->window().ai_result(), "late answer");
}

TEST_F(AiTest, AcceptReplacesTheDocumentAndKeepsTheName) {
    start();
    type("rough words");
    // Saving gives the document a name and clears its modified mark, so the mark found after
    // accepting can only come from the accepted reply.
    app->save_file_as("essay.txt");
    // Each accented letter is two bytes in UTF-8. The string is 26 bytes long but 24 characters,
    // and the character count checked below must be 24. The hex escapes end where they should
    // because l and g are not hex digits.
    fake.script_reply("Polished words, \xC3\xA9l\xC3\xA9gant.");
    choose(AiAction::Rewrite);
    ASSERT_TRUE(wait_for_panel());
    EXPECT_EQ(rect_of("suggestion_box"), QRectF(100, 100, 600, 400));
    // Accept ends at x 668, 32 inside the box's right edge at 700, and Discard ends 10 to the left
    // of Accept.
    EXPECT_EQ(rect_of("accept_button"), QRectF(568, 433, 100, 35));
    EXPECT_EQ(rect_of("discard_button"), QRectF(458, 433, 100, 35));
    EXPECT_EQ(item("suggestion_text")->property("text").toString().toStdString(),
              "Polished words, \xC3\xA9l\xC3\xA9gant.");
    click_on("accept_touch");
    EditorWindow& w = app->window();
    EXPECT_FALSE(w.show_ai_result());
    EXPECT_EQ(w.document_text(), "Polished words, \xC3\xA9l\xC3\xA9gant.");
    EXPECT_EQ(app->state().text, "Polished words, \xC3\xA9l\xC3\xA9gant.");
    EXPECT_EQ(w.char_count(), 24);
    EXPECT_TRUE(w.is_modified());
    EXPECT_EQ(w.file_name(), "essay.txt");
    // Accepting hides the panel but does not clear its text.
    EXPECT_EQ(w.ai_result(), "Polished words, \xC3\xA9l\xC3\xA9gant.");
}

TEST_F(AiTest, AcceptAfterContinueAddsTheReplyToTheTextAsItStandsThen) {
    start();
    type("The fox jumped");
    app->save_file_as("story.txt");
    fake.script_reply("over the fence.");
    {
        // The service answers under this lock: what is typed while it is held is typed
        // while the editor waits for the answer.
        auto answers_held = fake.lock();
        choose(AiAction::Continue);
        ASSERT_TRUE(app->window().ai_busy());
        // These keys reach the document although a request is out: waiting does not lock the text.
        type(" high");
        EXPECT_TRUE(app->window().ai_busy());
    }
    ASSERT_TRUE(wait_for_panel());
    // The request holds the document as it was when the action was chosen, without the word typed
    // during the wait.
    EXPECT_EQ(fake.received().back(),
              expected_request(1, instruction_prefix(AiAction::Continue), "The fox jumped"));
    click_on("accept_touch");

    EditorWindow& w = app->window();
    // Neither the typed text ends with a space nor the reply starts with one, so accepting has to
    // put the space between "high" and "over". Where the document ends in a line break, as in the
    // next test, nothing is inserted.
    const std::string joined = "The fox jumped high over the fence.";
    EXPECT_FALSE(w.show_ai_result());
    EXPECT_EQ(w.document_text(), joined);
    EXPECT_EQ(app->state().text, joined);
    EXPECT_EQ(w.char_count(), count_text(joined).code_points);
    EXPECT_TRUE(w.is_modified());
    EXPECT_EQ(w.file_name(), "story.txt");
    app->save_file();
    EXPECT_EQ(read_file(docs / "story.txt"), joined);

    // One undo takes the continuation out again; the typing before it can still be undone.
    key(ipc::KeyCodeName::Z, true);
    // The joining space goes with the continuation, and the application's copy of the text follows
    // the undo as well as the window's.
    EXPECT_EQ(w.document_text(), "The fox jumped high");
    EXPECT_EQ(app->state().text, "The fox jumped high");
    EXPECT_TRUE(item("document_input")->property("canUndo").toBool());
}

// Continue adds its reply after the document and leaves the caret at its end, in view;
// every other action's reply replaces the document, which then shows from its start.
TEST_F(AiTest, AcceptAddsAContinuationAndReplacesTheTextForEveryOtherAction) {
    start();
    std::string draft;
    // The draft ends in a line break, so for Continue the expected result is plainly draft + reply
    // with no joining space.
    for (int i = 0; i < 40; ++i) draft += "draft line " + std::to_string(i) + "\n";
    std::string reply;
    for (int i = 0; i < 40; ++i) reply += "reply line " + std::to_string(i) + "\n";
    // Both items are looked up once and used in every round, so starting a new document must not
    // replace them.
    QQuickItem* view = item("document_view");
    QQuickItem* input = item("document_input");
    for (AiAction action : kAllAiActions) {
        SCOPED_TRACE(action_name(action));
        // Each round begins from an unnamed, unmodified document. Setting the text and reporting
        // it with text_edited() must not mark it modified, or the check after accepting would
        // prove nothing.
        app->new_file();
        app->window().set_document_text(draft);
        app->text_edited(draft);
        ASSERT_FALSE(app->window().is_modified());
        fake.script_reply(reply);
        choose(action);
        ASSERT_TRUE(wait_for_panel());
        click_on("accept_touch");
        turn();

        const bool continues = action == AiAction::Continue;
        const std::string expected = continues ? draft + reply : reply;
        EXPECT_EQ(app->window().document_text(), expected);
        EXPECT_EQ(app->state().text, expected);
        EXPECT_EQ(app->window().char_count(), count_text(expected).code_points);
        EXPECT_EQ(app->window().line_count(), count_text(expected).lines);
        EXPECT_TRUE(app->window().is_modified());
        const int cursor = input->property("cursorPosition").toInt();
        const qreal content_y = view->property("contentY").toReal();
        if (continues) {
            EXPECT_EQ(cursor, input->property("length").toInt());
            // The caret rectangle is measured in the text's coordinates and contentY is where the
            // visible part begins, so the caret is in view when it lies between contentY and
            // contentY plus the view's height.
            const QRectF caret = input->property("cursorRectangle").toRectF();
            EXPECT_GE(caret.y(), content_y);
            EXPECT_LE(caret.bottom(), content_y + view->height());
        } else {
            EXPECT_EQ(cursor, 0);
            EXPECT_EQ(content_y, 0);
        }
    }
}

TEST_F(AiTest, DiscardAndAClickBesideTheBoxLeaveTheDocument) {
    start();
    type("original");
    // Round 0 closes the panel with the button, round 1 with a click on the title. Both must leave
    // the document as it was, and the reply stays stored behind the hidden panel.
    for (int round = 0; round < 2; ++round) {
        fake.script_reply("replacement");
        choose(AiAction::Expand);
        ASSERT_TRUE(wait_for_panel());
        if (round == 0) {
            click_on("discard_touch");
        } else {
            click_on("suggestion_title");  // the box takes no clicks: same as beside it
        }
        EXPECT_FALSE(app->window().show_ai_result());
        EXPECT_EQ(app->window().document_text(), "original");
        EXPECT_EQ(app->window().ai_result(), "replacement");
    }
}

TEST_F(AiTest, AnEmptyDocumentAsksForTextAndOffersNothingToAccept) {
    start();
    // The second text ends in U+3000, the ideographic space, written as three bytes. A test for
    // ASCII blanks alone would take it for content and send a request.
    for (const char* text : {"", " \n\t \xE3\x80\x80"}) {
        app->window().set_document_text(text);
        app->text_edited(text);
        choose(AiAction::Condense);
        EditorWindow& w = app->window();
        // No wait is needed: without a request the hint is set during the click itself.
        EXPECT_FALSE(w.ai_busy());
        EXPECT_TRUE(w.show_ai_result());
        EXPECT_EQ(w.ai_result(), "Please enter some text first.");
        // This flag tells a status text from a real reply. It hides the Accept button and makes
        // accept_suggestion() refuse.
        EXPECT_FALSE(w.ai_result_acceptable());
        turn();
        EXPECT_FALSE(shown("thinking_backdrop"));
        EXPECT_FALSE(item("accept_button")->isVisible());
        // The one button left ends where "Accept" would.
        EXPECT_EQ(rect_of("discard_button"), QRectF(568, 433, 100, 35));
        click_on("accept_button");  // nothing there: the click closes the panel
        EXPECT_FALSE(w.show_ai_result());
        EXPECT_EQ(w.document_text(), text);
    }
    EXPECT_TRUE(fake.received().empty());
    // Even asked directly, the application will not accept a status text.
    app->accept_suggestion();
    // The document still holds the last text of the loop; had the hint been accepted, it would
    // stand here instead.
    EXPECT_EQ(app->window().document_text(), " \n\t \xE3\x80\x80");
}

TEST_F(AiTest, ServiceErrorsAreShownAndCannotBeAccepted) {
    start();
    type("text");
    fake.script_error(-32000, "model overloaded");
    choose(AiAction::MakeFormal);
    ASSERT_TRUE(wait_for_panel());
    // The service's message is shown behind two prefixes, "Error: " and "Server error: ". The
    // numeric code is not part of the text.
    EXPECT_EQ(app->window().ai_result(), "Error: Server error: model overloaded");
    EXPECT_FALSE(item("accept_button")->isVisible());
    EXPECT_EQ(item("suggestion_title")->property("text").toString(), "AI Suggestion");
    app->accept_suggestion();
    EXPECT_EQ(app->window().document_text(), "text");
}

TEST_F(AiTest, AServiceThatIsDownIsReported) {
    // Lives until the end of the test, so nothing else can take the port while the editor tries to
    // connect.
    RefusingPort down;
    StartOptions options;
    options.ai_endpoint = down.endpoint();
    start(options);
    type("text");
    choose(AiAction::MakeCasual);
    ASSERT_TRUE(wait_for_panel());
    // An unreachable service gets its own hint on what to do, without the "Error: " prefix that a
    // service error carries.
    EXPECT_EQ(app->window().ai_result(), "AI service not available. Start the MCP server.");
    EXPECT_FALSE(app->window().ai_result_acceptable());
}

TEST_F(AiTest, OnlyTheAwaitedRequestIsApplied) {
    start();
    // One silent step for each of the two requests. The answers are then handed to
    // handle_ai_result() directly, which lets the test fix their order.
    fake.script_silence();
    fake.script_silence();
    type("text");
    choose(AiAction::Rewrite);
    const auto first = app->awaited_request();
    choose(AiAction::Continue);
    const auto second = app->awaited_request();
    ASSERT_TRUE(first && second);
    ASSERT_NE(*first, *second);
    // Both requests have really gone out, so the first was superseded on its way and not merely
    // replaced before sending.
    ASSERT_TRUE(fake.wait_for_received(2));

    // The answer to the first, superseded request arrives late: it is dropped.
    app->handle_ai_result({*first, std::string("stale answer")});
    EXPECT_TRUE(app->window().ai_busy());
    EXPECT_FALSE(app->window().show_ai_result());
    app->handle_ai_result({*second, std::string("fresh answer")});
    EXPECT_FALSE(app->window().ai_busy());
    EXPECT_TRUE(app->window().show_ai_result());
    EXPECT_EQ(app->window().ai_result(), "fresh answer");
    // A duplicate after that changes nothing either.
    app->window().set_show_ai_result(false);
    // Nothing is awaited once the fresh answer is in. The panel was closed by hand just before, so
    // a duplicate that got through would show by opening it again.
    app->handle_ai_result({*second, std::string("again")});
    EXPECT_FALSE(app->window().show_ai_result());
    EXPECT_EQ(app->window().ai_result(), "fresh answer");
}

TEST_F(AiTest, ALongSuggestionScrollsAndTheNextShowingStartsAtTheTop) {
    start();
    std::string long_text;
    for (int i = 0; i < 80; ++i) long_text += "Line " + std::to_string(i) + " of a long answer.\n";
    type("x");
    auto content_y = [&] { return item("suggestion_scroll")->property("contentY").toReal(); };
    // The same long text is shown twice. The first showing ends scrolled down, so the second one
    // finds contentY at 0 only if the position was reset.
    for (int showing = 0; showing < 2; ++showing) {
        fake.script_reply(long_text);
        choose(AiAction::Expand);
        ASSERT_TRUE(wait_for_panel());
        QQuickItem* scroll = item("suggestion_scroll");
        ASSERT_NE(scroll, nullptr);
        EXPECT_GT(scroll->property("contentHeight").toReal(), scroll->height());
        EXPECT_EQ(content_y(), 0) << "showing " << showing;
        EXPECT_EQ(item("suggestion_text")->property("text").toString().toStdString(), long_text);
        // The point is the centre of the panel, and the negative line count moves the view towards
        // the end of the text.
        host.send(
            ipc::Input{"main", ipc::Scroll{{400, 300}, ipc::ScrollDelta::lines(0, -5), {}, 1}});
        turn();
        EXPECT_GT(content_y(), 0);
        // The wheel scrolled the panel, and did not close it.
        EXPECT_TRUE(app->window().show_ai_result());
        click_on("discard_touch");
    }
    fake.script_reply("short");
    choose(AiAction::Expand);
    ASSERT_TRUE(wait_for_panel());
    EXPECT_LE(item("suggestion_scroll")->property("contentHeight").toReal(),
              item("suggestion_scroll")->height());
    // A click on the text itself closes the panel like a click beside the box.
    click_on("suggestion_text");
    EXPECT_FALSE(app->window().show_ai_result());
}

TEST_F(AiTest, PanelPlacementInSmallWindows) {
    StartOptions options;
    options.width = 500;
    options.height = 300;
    start(options);
    // The panel is filled through the window's properties, as only its layout matters here and no
    // service is needed.
    app->window().set_ai_result("x");
    app->window().set_ai_result_acceptable(true);
    app->window().set_show_ai_result(true);
    turn();
    // The usual 600 by 400 box does not fit, so it takes the window's size less 40 in width and 80
    // in height: 460 by 220, still centred.
    EXPECT_EQ(rect_of("suggestion_box"), QRectF(20, 40, 460, 220));
    // The title's height depends on the font, so it is measured rather than written down. The
    // tolerance allows for fractions of a unit.
    const qreal t = item("suggestion_title")->height();
    EXPECT_NEAR(rect_of("suggestion_frame").height(), 91 - t, 0.001);
}

// The editor's own limit on a silent service, measured on a clock the test moves.
class AiTimeoutTest : public AiTest {
  protected:
    void SetUp() override {
        AiTest::SetUp();
        capture.emplace("scribepad::ai_actions");
    }
    void TearDown() override { capture.reset(); }

    // Whether the AI actions logged the line, written as "level: text".
    bool logged(const std::string& line) const {
        for (const auto& [level, text, logger] : capture->lines()) {
            // The level name is a view that need not end in a null byte, so the string is built
            // from pointer and length. The whole line must match, not a part of it.
            const auto name = spdlog::level::to_string_view(level);
            if (std::string(name.data(), name.size()) + ": " + text == line) return true;
        }
        return false;
    }

    void start_with_clock() {
        StartOptions options;
        // The application reads the fixture's time on each call, so time stands still for it until
        // pass() moves it, however long the test really takes.
        options.clock = [this] { return now; };
        start(options);
    }
    // Sends one request for `action` and waits until the service has it; only for a
    // request the service is slow to answer, or the answer may already be in.
    std::uint64_t send_request(AiAction action, std::size_t received_before) {
        // received_before is the number of requests the service already has: 0 for the first, 1
        // for the second. The checks are EXPECT because a function that returns a value cannot use
        // ASSERT, hence also the fallback to 0.
        choose(action);
        EXPECT_TRUE(fake.wait_for_received(received_before + 1));
        const auto id = app->awaited_request();
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    void pass(std::chrono::milliseconds span) {
        // The limit is checked against this clock during the turn, so moving the time alone would
        // not be enough.
        now += span;
        turn();
    }
    void expect_thinking() {
        EXPECT_TRUE(app->window().ai_busy());
        EXPECT_TRUE(shown("thinking_backdrop"));
        EXPECT_FALSE(app->window().show_ai_result());
    }
    void expect_timed_out() {
        EditorWindow& w = app->window();
        EXPECT_FALSE(w.ai_busy());
        EXPECT_FALSE(shown("thinking_backdrop"));
        EXPECT_FALSE(app->awaited_request());
        ASSERT_TRUE(w.show_ai_result());
        ASSERT_TRUE(shown("suggestion_box"));
        // The first comparison ties the panel to the error type's own text, the second pins the
        // wording the user reads.
        EXPECT_EQ(w.ai_result(), "Error: " + ai::AiError::timeout().to_string());
        EXPECT_EQ(w.ai_result(), "Error: Request timed out");
        EXPECT_FALSE(w.ai_result_acceptable());
        EXPECT_FALSE(item("accept_button")->isVisible());
    }

    // Starting 1000 s after the zero instant means that a start time left at its default would
    // count as long expired and show up at once.
    Instant now = Instant{} + 1000s;
    std::optional<zorvan::testing::LogCapture> capture;
};

TEST_F(AiTimeoutTest, ASilentServiceTimesOutAfterTheLimitAndTheNextRequestWorks) {
    start_with_clock();
    fake.script_silence();
    type("draft");
    const std::uint64_t id = send_request(AiAction::Improve, 0);
    turn();
    expect_thinking();
    // 59 s, then 60 s, then 60.001 s after the request: the limit must be exceeded, not just
    // reached.
    pass(59s);
    expect_thinking();
    pass(1s);  // exactly at the limit: still waiting
    expect_thinking();
    pass(1ms);
    expect_timed_out();
    EXPECT_TRUE(logged("error: AI action failed: Request timed out"));
    EXPECT_TRUE(logged("info: No answer to request " + std::to_string(id) +
                                " within 60s: no longer awaited"));
    // Nothing to accept, even asked directly.
    app->accept_suggestion();
    EXPECT_EQ(app->window().document_text(), "draft");
    EXPECT_EQ(app->state().text, "draft");
    // An answer for it, however late, is not shown.
    app->window().set_show_ai_result(false);
    app->handle_ai_result({id, std::string("too late")});
    EXPECT_FALSE(app->window().show_ai_result());
    EXPECT_EQ(app->window().ai_result(), "Error: Request timed out");
    // Time goes on; nothing more happens.
    pass(10min);
    EXPECT_FALSE(app->window().show_ai_result());

    // The time-out must leave nothing behind: the next request has its own limit, although the
    // clock has moved far past the first one.
    fake.script_reply("fresh words");
    choose(AiAction::Rewrite);
    ASSERT_TRUE(wait_for_panel());
    EXPECT_FALSE(app->window().ai_busy());
    EXPECT_EQ(app->window().ai_result(), "fresh words");
    EXPECT_TRUE(app->window().ai_result_acceptable());
    click_on("accept_touch");
    EXPECT_EQ(app->window().document_text(), "fresh words");
}

TEST_F(AiTimeoutTest, AReplyAfterTheTimeoutLeavesThePanelAlone) {
    start_with_clock();
    // Long enough in real time that the limit on the test's clock is passed first.
    fake.script(FakeAiStep::reply("late answer").after(3000ms));
    type("draft");
    const std::uint64_t id = send_request(AiAction::Expand, 0);
    pass(kAiRequestTimeout + 1ms);
    expect_timed_out();
    // The service's answer arrives while the time-out is shown, and is dropped.
    const std::string dropped =
        "info: Dropping the result of request " + std::to_string(id) + ": no longer awaited";
    // Dropping an answer changes nothing on screen, so the log line is the only sign that it has
    // arrived. Without this wait the checks after it could run too early and pass for the wrong
    // reason.
    ASSERT_TRUE(wait_until([&] { return logged(dropped); }));
    turn();
    expect_timed_out();

    click_on("discard_touch");
    fake.script_reply("on time");
    choose(AiAction::Condense);
    ASSERT_TRUE(wait_for_panel());
    EXPECT_EQ(app->window().ai_result(), "on time");
    EXPECT_TRUE(app->window().ai_result_acceptable());
}

TEST_F(AiTimeoutTest, AReplyWithinTheLimitIsShownAndStays) {
    start_with_clock();
    fake.script(FakeAiStep::reply("in time").after(200ms));
    type("draft");
    choose(AiAction::MakeFormal);
    ASSERT_TRUE(fake.wait_for_received(1));
    // Moves the clock exactly to the limit, which still counts as in time, whether the reply is
    // already in or yet to come.
    pass(kAiRequestTimeout);
    ASSERT_TRUE(wait_for_panel());
    EXPECT_FALSE(app->window().ai_busy());
    EXPECT_EQ(app->window().ai_result(), "in time");
    EXPECT_TRUE(app->window().ai_result_acceptable());
    // The finished request has no limit left to run out.
    pass(10min);
    EXPECT_TRUE(app->window().show_ai_result());
    EXPECT_EQ(app->window().ai_result(), "in time");
    EXPECT_TRUE(app->window().ai_result_acceptable());
    EXPECT_FALSE(logged("error: AI action failed: Request timed out"));
}

TEST_F(AiTimeoutTest, TheLimitRunsFromTheLatestRequest) {
    start_with_clock();
    fake.script_silence();
    fake.script_silence();
    type("draft");
    // The first request would run out at 60 s on its own. The second, sent at 40 s, takes its
    // place and moves the deadline to 100 s.
    send_request(AiAction::Rewrite, 0);
    pass(40s);
    send_request(AiAction::Continue, 1);
    pass(40s);  // 80 s after the first request, 40 s after the awaited one
    expect_thinking();
    // Now exactly 60 s after the awaited request and 100 s after the first; one more millisecond
    // ends the wait.
    pass(20s);
    expect_thinking();
    pass(1ms);
    expect_timed_out();
}

TEST(AiEndpoint, OnlyLocalWebSocketEndpointsAreTaken) {
    // Each pair is the variable's value and the endpoint expected from it. The first three name
    // the local machine in different forms and keep their own ports. The rest, being empty,
    // remote, encrypted or no URL, fall back to the default.
    const std::pair<const char*, const char*> cases[] = {
        {"ws://127.0.0.1:9000/mcp", "ws://127.0.0.1:9000/mcp"},
        {"ws://localhost:9001/mcp", "ws://localhost:9001/mcp"},
        {"ws://[::1]:9002/mcp", "ws://[::1]:9002/mcp"},
        {"", "ws://127.0.0.1:8121/mcp"},
        {"ws://ai.example.com:8121/mcp", "ws://127.0.0.1:8121/mcp"},
        {"ws://10.0.0.5:8121/mcp", "ws://127.0.0.1:8121/mcp"},
        {"wss://127.0.0.1:8121/mcp", "ws://127.0.0.1:8121/mcp"},
        {"not a url", "ws://127.0.0.1:8121/mcp"},
    };
    for (const auto& [value, endpoint] : cases) {
        setenv("ZORVAN_AI_ENDPOINT", value, 1);
        EXPECT_EQ(ai_endpoint_from_environment(), endpoint) << value;
    }
    // The environment belongs to the whole process, so the variable must not stay set for later
    // tests. The unset case gives the same default as the empty one.
    unsetenv("ZORVAN_AI_ENDPOINT");
    EXPECT_EQ(ai_endpoint_from_environment(), "ws://127.0.0.1:8121/mcp");
}

}  // namespace
}  // namespace scribepad
