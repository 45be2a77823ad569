// Input with a clock the test moves: scrolling, press sequences, drags and shortcuts.
#include <gtest/gtest.h>

#include "viewer_input.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview {
namespace {

namespace st = quillet::selection_state;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// The fixture runs the input handler with no window or real clock. Its three callbacks read the
// time and document from the fixture's own fields and record copied text, while the helpers build
// events and pass them to the handler together with the shared view. Scroll position, selection
// and the whole-document choice carry over from one event to the next, so the order of calls
// within a test matters.
class Input : public ::testing::Test {
  protected:
    // The callbacks capture this and read the fields when called, so a test can change now or
    // document after construction. With a 1000 high document in a 300 high viewport, the furthest
    // scroll position is 700.
    Input()
        : input([this] { return now; }, [this] { return document; },
                [this](const std::string& text) {
                    pasted.push_back(text);
                    return true;
                }) {
        view.document_height = 1000;
        view.viewport_width = 400;
        view.viewport_height = 300;
    }
    // A delta is either lines or pixels, and negative dy moves down the document.
    static ipc::HidEvent scroll(float dy, bool lines) {
        ipc::Scroll s;
        s.delta = lines ? ipc::ScrollDelta::lines(0, dy) : ipc::ScrollDelta::pixels(0, dy);
        return s;
    }
    void down(float x, float y) {
        ipc::PointerDown d;
        d.position = {x, y};
        input.handle(d, view);
    }
    void up() { input.handle(ipc::PointerUp{}, view); }
    void move(float x, float y) {
        ipc::PointerMove m;
        m.position = {x, y};
        input.handle(m, view);
    }
    void key(ipc::KeyCodeName name, ipc::KeyModifiers mods) {
        ipc::KeyDown k;
        k.key_code = ipc::KeyCode::of(name);
        k.modifiers = mods;
        input.handle(k, view);
    }
    static ipc::KeyModifiers ctrl() {
        ipc::KeyModifiers m;
        m.ctrl = true;
        return m;
    }

    Instant now = Instant(std::chrono::seconds(100));
    std::string document = "the whole document\n";
    std::vector<std::string> pasted;
    InputView view;
    // Declared last so that the fields its callbacks use are constructed before it and destroyed
    // after it.
    ViewerInput input;
};

TEST_F(Input, ScrollingStaysInsideTheDocument) {
    struct Case {
        float document_height, start, dy;
        bool lines;
        float expected;
    };
    // The new position is start minus dy, with a line counting as 40, held between 0 and document
    // height minus 300. From 690, one line down gives 730, which is cut to 700; for the 200 high
    // document the upper limit is 0, not -100.
    const Case cases[] = {
        {1000, 0, -1, true, 40},      // a line down
        {1000, 0, 1, true, 0},        // above the top
        {1000, 690, -1, true, 700},   // stops at the end
        {1000, 500, 1000, false, 0},  // pixels, to the top
        {200, 0, -5, true, 0},        // shorter than the window
    };
    for (const auto& c : cases) {
        view.document_height = c.document_height;
        view.scroll_y = c.start;
        input.handle(scroll(c.dy, c.lines), view);
        EXPECT_FLOAT_EQ(view.scroll_y, c.expected) << c.start << " " << c.dy;
    }
}

// A press continues a sequence when it is both quick and near: 299 ms and 9.9 pixels still count,
// 300 ms and 10 pixels do not. The clock stands still between down and up, so the gaps can be read
// as press to press.
TEST_F(Input, PressSequences) {
    down(10, 10);
    up();
    EXPECT_TRUE(std::holds_alternative<st::Start>(view.selection.state));
    now += 299ms;
    down(10 + 9.9f, 10);  // quick and near
    up();
    // This points into the live variant, so it must be read before the next press replaces the
    // state.
    auto* word = std::get_if<st::Click>(&view.selection.state);
    ASSERT_TRUE(word);
    EXPECT_EQ(word->mode, quillet::SelectionMode::Word);
    now += 100ms;
    down(19.9f, 10);
    up();
    auto* line = std::get_if<st::Click>(&view.selection.state);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->mode, quillet::SelectionMode::Line);
    now += 10ms;
    // A fourth quick press does not extend the line selection; the cycle begins again with Start.
    down(19.9f, 10);
    up();
    EXPECT_TRUE(std::holds_alternative<st::Start>(view.selection.state));
    now += 10ms;
    down(29.9f, 10);  // 10 pixels away: not near
    up();
    EXPECT_TRUE(std::holds_alternative<st::Start>(view.selection.state));
    now += 300ms;
    down(29.9f, 10);  // 300 ms later: not quick
    up();
    EXPECT_TRUE(std::holds_alternative<st::Start>(view.selection.state));
}

TEST_F(Input, DragsAndTheirLimits) {
    view.scale_factor = 2;
    view.scroll_y = 100;
    zorvan::testing::LogCapture log("folioview");
    down(10, 20);
    // Positions are scaled before the scroll offset is added: x is 10 * 2 = 20 and y is 20 * 2 +
    // 100 = 140. The time is the fixture's starting 100 seconds in nanoseconds.
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "PointerDown: scaled=(20,140) scroll=100 -> Start "
                             "{ position: (20.0, 140.0), time: Instant(100000000000ns) }"));
    down(50, 50);  // a second press while down is ignored
    EXPECT_EQ(log.texts(spdlog::level::info, "PointerDown").size(), 1u);
    move(30, 40);
    auto* drag = std::get_if<st::Drag>(&view.selection.state);
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->start, (quillet::Point{20, 140}));
    EXPECT_EQ(drag->end, (quillet::Point{60, 180}));
    up();
    move(99, 99);  // not pressed: nothing
    // Read afresh from the variant; std::get throws if the state is no longer a Drag.
    EXPECT_EQ(std::get<st::Drag>(view.selection.state).end, (quillet::Point{60, 180}));
    // A quick press after a drag starts over.
    down(30, 40);
    // The clock has not moved since the first press, so only the drag in between keeps this from
    // counting as a double press.
    EXPECT_TRUE(std::holds_alternative<st::Start>(view.selection.state));
    up();
    // After a double press a move changes nothing until released and pressed again.
    now += 10ms;
    down(30, 40);
    move(80, 80);
    EXPECT_TRUE(std::holds_alternative<st::Click>(view.selection.state));
    up();
}

// Either ctrl or meta triggers the shortcuts, while alt or no modifier does nothing. Selecting all
// sets a whole-document flag besides the visible highlight, and that flag decides which text is
// copied.
TEST_F(Input, SelectAllAndCopy) {
    key(ipc::KeyCodeName::C, ctrl());
    EXPECT_TRUE(pasted.empty());  // nothing selected
    ipc::KeyModifiers alt;
    alt.alt = true;
    key(ipc::KeyCodeName::A, alt);
    EXPECT_FALSE(input.whole_document_selected());
    ipc::KeyModifiers meta;
    meta.meta = true;
    view.scroll_y = 50;
    key(ipc::KeyCodeName::A, meta);
    EXPECT_TRUE(input.whole_document_selected());
    auto* drag = std::get_if<st::Drag>(&view.selection.state);
    ASSERT_TRUE(drag);  // the visible part is highlighted
    EXPECT_EQ(drag->start, (quillet::Point{0, 50}));
    // The highlight spans the viewport in document coordinates, from the scroll position 50 to 50
    // + 300 = 350.
    EXPECT_EQ(drag->end, (quillet::Point{400, 350}));
    // A frame rebuilds the drag's text; copy still gives the whole document.
    view.selection.text = "visible part";
    key(ipc::KeyCodeName::C, ctrl());
    EXPECT_EQ(pasted, std::vector<std::string>{"the whole document\n"});
    // Until the next press.
    down(1, 1);
    up();
    // No frame runs here, so the test fills in the selected text itself. With the flag cleared by
    // the press, copy takes this text.
    view.selection.text = "picked";
    key(ipc::KeyCodeName::C, meta);
    EXPECT_EQ(pasted.back(), "picked");
    key(ipc::KeyCodeName::C, {});
    EXPECT_EQ(pasted.size(), 2u);
}

}  // namespace
}  // namespace folioview
