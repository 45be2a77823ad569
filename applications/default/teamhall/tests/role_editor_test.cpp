// The role editor as the user meets it: its column at two scales, the tool search with
// its keys and dropdown, the chips, the autonomy selector's popup, the sections; the
// whole window's element hierarchy and accessibility; what teardown leaves behind.
#include <QtCore/QPointer>
#include <QtGui/QAccessible>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "window_fixture.hpp"

namespace teamhall {
namespace {

using namespace testsupport;
using ipc::KeyCodeName;
using namespace std::chrono_literals;

// The pointers are borrowed, not copied, so an entry has to be built from strings that outlive the
// catalog, such as the literals used throughout these tests.
struct Tool {
    const char* id;
    const char* label;
    const char* description;
};

// Shared by the suites below. A test calls open() first, then drives the window through setters or
// input, lets it catch up with turn(), and reads back geometry, properties and the calls recorded
// so far. take_calls() hands over the record and empties it, so a later check sees just what came
// after.
class RoleEditorTest : public CrewWindowTest {
  protected:
    // The window with a role selected and the stand-in's tool lists, which it refills on
    // every search as the application does.
    void open(StartOptions options = {}) {
        // A fatal assertion inside start() returns from start() alone; the check below it stops
        // open() before it uses a window that was not set up.
        start(options);
        ASSERT_FALSE(HasFatalFailure());
        // The three lists are parallel: row n of each belongs to the same tool. They are handed
        // over empty and fill at the first search, which a click on the search box already raises.
        window->set_tool_options(labels);
        window->set_tool_option_ids(ids);
        window->set_tool_option_descriptions(descriptions);
        // The text pushed here is exactly what the tests compare with take_calls(). The record
        // comes before the refill, and the refill runs inside the callback, so the new rows are in
        // place when the search call returns.
        window->on(Callback::ToolsSearchChanged, [this](std::string text) {
            calls.push_back("tools_search_changed(" + text + ")");
            refill(QString::fromStdString(text));
        });
        // The index is written back as an application would do it. Without this line the selector
        // would go on showing the old entry after a pick.
        window->on(Callback::AutonomySelected, [this](std::int32_t index) {
            calls.push_back("autonomy_selected(" + std::to_string(index) + ")");
            window->set_role_autonomy_index(index);
        });
        window->set_selected_kind("role");
        turn();
        // Expected geometry is in scaled pixels. The editor starts 220 logical pixels plus one
        // unscaled line from the left, and its column has 20 of padding on both sides. For a width
        // of 960: 221 and 960 - 221 - 40 = 699 at scale 1, 441 and 1920 - 441 - 80 = 1399 at scale
        // 2.
        s = options.scale;
        area_x = 220 * s + 1;
        content_width = options.width * s - area_x - 40 * s;
    }
    // Keeps the tools whose label contains the search, ignoring case; an empty search matches
    // every label. A tool is skipped in all three lists or in none, so their rows stay aligned.
    void refill(const QString& search) {
        std::vector<QString> l, i, d;
        for (const Tool& t : catalog) {
            const QString label = QString::fromUtf8(t.label);
            if (!label.toLower().contains(search.toLower())) continue;
            i.push_back(QString::fromUtf8(t.id));
            l.push_back(label);
            d.push_back(QString::fromUtf8(t.description));
        }
        ids->replace_all(i);
        labels->replace_all(l);
        descriptions->replace_all(d);
    }
    QQuickItem* editor() const { return item("role_editor"); }
    // Zero-based row of the dropdown. The editor keeps it even while the dropdown is closed.
    int highlighted() const { return editor()->property("highlighted_tool_index").toInt(); }
    // Rows of a repeated element, top to bottom.
    std::vector<QQuickItem*> sorted(const char* name) const {
        // The order in which items() finds elements is not relied on. Sorting by y and then x lets
        // tests index rows from top to bottom, and chips, which share one y, from left to right.
        auto found = items(name);
        std::sort(found.begin(), found.end(), [](auto* l, auto* r) {
            return rect(l).y() < rect(r).y() || (rect(l).y() == rect(r).y() && rect(l).x() < rect(r).x());
        });
        return found;
    }
    void click_search_box() { click_on("tool_search_touch"); }
    // Follows the order of sorted(), so the result can be compared with the expected rows
    // directly.
    std::vector<QString> texts_of(const char* name) const {
        std::vector<QString> out;
        for (QQuickItem* i : sorted(name)) out.push_back(i->property("text").toString());
        return out;
    }

    // All three labels contain an "a", so typing "a" keeps every row, "ga" leaves Gamma and "zz"
    // leaves nothing. Alpha has a description and Beta has none, which decides whether the
    // description panel shows for the highlighted row. Changing a label or description here shifts
    // expectations in several tests.
    std::vector<Tool> catalog = {
        {"t.alpha", "Alpha", "first of all"}, {"t.beta", "Beta", ""}, {"t.gamma", "Gamma", "third"}};
    // The fixture keeps its own reference to each model, so they can still be used after the
    // window is destroyed.
    std::shared_ptr<crew::StringListModel> labels = std::make_shared<crew::StringListModel>();
    std::shared_ptr<crew::StringListModel> ids = std::make_shared<crew::StringListModel>();
    std::shared_ptr<crew::StringListModel> descriptions = std::make_shared<crew::StringListModel>();
    // These match a 960 pixel wide window at scale 1; open() sets them again from its options.
    double s = 1, area_x = 221, content_width = 699;
};

// -- the column

class ScaledRoleEditorTest : public RoleEditorTest, public ::testing::WithParamInterface<float> {};
// Both factors are whole numbers, so whole logical sizes stay whole after scaling and can be
// compared without a tolerance.
INSTANTIATE_TEST_SUITE_P(Scales, ScaledRoleEditorTest, ::testing::Values(1.0f, 2.0f));

TEST_P(ScaledRoleEditorTest, ColumnCellsAndRows) {
    open({.scale = GetParam()});
    {
        // Left edge of the column's content: the editor's own left edge plus the 20 pixel padding.
        const double x = area_x + 20 * s;
        // One row of the column. A y of 0 is a marker, not a position: the cell is then expected
        // right after the previous one.
        struct Cell {
            const char* name;
            double y, height;  // in logical pixels, scaled below; lines stay 1
            bool line;
        };
        // The fixed positions follow from height plus a gap of 10: 20 + 32 + 10 = 62, and so on to
        // 184 + 36 + 10 = 230. From the first divider on, the loop computes them, because an
        // unscaled line breaks simple multiplication: the header after it is at 230 + 1 + 10 = 241
        // at scale 1 but at 460 + 1 + 20 = 481 at scale 2.
        const Cell cells[] = {
            {"header_row", 20, 32, false},         {"name_row", 62, 32, false},
            {"description_row", 104, 32, false},   {"autonomy_row", 146, 28, false},
            {"tools_section", 184, 36, false},     {"instructions_divider", 230, 1, true},
            {"instructions_header", 0, 32, false}, {"tasks_divider", 0, 1, true},
            {"tasks_header", 0, 32, false},        {"learnings_divider", 0, 1, true},
            {"learnings_header", 0, 32, false},    {"bottom_filler", 0, 0, false},
        };
        // Below the tools every line adds 1 and every gap and header their scaled size.
        double y = 0;
        int shown_cells = 0;
        for (const Cell& c : cells) {
            const double top = c.y != 0 ? c.y * s : y;
            const double height = c.line ? 1 : c.height * s;
            QQuickItem* cell = item(c.name);
            ASSERT_NE(cell, nullptr) << c.name;
            ++shown_cells;
            // The filler takes what is left down to the bottom padding. At scale 1 it starts at
            // 389, so its height is 600 - 20 - 389 = 191.
            if (std::string(c.name) == "bottom_filler") {
                EXPECT_EQ(rect(cell), QRectF(x, top, content_width, 600 * s - 20 * s - top));
            } else {
                EXPECT_EQ(rect(cell), QRectF(x, top, content_width, height)) << c.name;
            }
            // Where the next cell must start unless it names its own y.
            y = top + height + 10 * s;
        }
        EXPECT_EQ(shown_cells, 12);
        // The editor's own count has to agree with the table, so a cell added to the column
        // without an entry above is noticed.
        EXPECT_EQ(editor()->property("cell_count").toInt(), 12);
        // The rows' elements.
        EXPECT_EQ(rect_of("name_label"), QRectF(x, 62 * s, 70 * s, 32 * s));
        // The label's 70 pixels and a gap of 8 put the second column at 78. The selector and the
        // search box start at the same offset.
        EXPECT_EQ(rect_of("name_editor"), QRectF(x + 78 * s, 62 * s, content_width - 78 * s, 32 * s));
        EXPECT_EQ(rect_of("autonomy_selector"), QRectF(x + 78 * s, 146 * s, 120 * s, 28 * s));
        // The value is inset 8 from the selector's left edge (78 + 8) and the arrow 8 from its
        // right edge (78 + 120 - 8 = 190).
        EXPECT_EQ(rect_of("autonomy_selector_value").x(), x + 86 * s);
        EXPECT_EQ(rect_of("autonomy_selector_arrow").right(), x + 78 * s + 112 * s);
        // The box is 32 high in a tools section of 36. The spare 4 pixels are the gap above the
        // dropdown, present even while it is closed.
        const QRectF box(x + 78 * s, 184 * s, content_width - 78 * s, 32 * s);
        EXPECT_EQ(rect_of("tool_search_box"), box);
        EXPECT_EQ(rect_of("tool_search_input"), QRectF(box.x() + 6 * s, box.y() + 6 * s, box.width() - 12 * s, 20 * s));
        EXPECT_EQ(rect_of("search_placeholder").topLeft(), QPointF(box.x() + 6 * s, box.y() + 6 * s));
        EXPECT_EQ(rect_of("instructions_header_arrow"),
                  QRectF(x + 4 * s, rect_of("instructions_header").y(), 14 * s, 32 * s));
        EXPECT_EQ(rect_of("instructions_header_title").x(), x + 24 * s);
        const QRectF button = rect_of("delete_button");
        // The button is anchored at the right edge of the column. Its width is left open here, and
        // the heading must end exactly where the button begins.
        EXPECT_EQ(button.right(), x + content_width);
        EXPECT_EQ(button.height(), 32 * s);
        EXPECT_EQ(rect_of("heading_text").right(), button.left());
        // The dropdown: three rows and the first one's description, 1 px line unscaled.
        click_search_box();
        // The list part is 12 of padding plus three rows of 32, the description adds 48 and its
        // divider one unscaled pixel: 157 at scale 1, 313 rather than 314 at scale 2.
        EXPECT_EQ(rect_of("tool_dropdown_frame"),
                  QRectF(box.x(), box.bottom() + 4 * s, box.width(), (12 + 3 * 32 + 48) * s + 1));
        EXPECT_EQ(rect_of("tool_description_divider").height(), 1);
        EXPECT_EQ(rect(sorted("option_frame")[1]).height(), 32 * s);
        // The popup under the selector: 120 x (8 + 28 x 3).
        click_on("autonomy_selector_touch");
        const QRectF selector = rect_of("autonomy_selector");
        EXPECT_EQ(rect_of("selector_popup"), QRectF(selector.x(), selector.bottom(), 120 * s, 92 * s));
        // Third row: 4 of padding plus two rows of 28 puts it 60 below the popup's top.
        EXPECT_EQ(rect(sorted("item_frame")[2]),
                  QRectF(selector.x() + 4 * s, selector.bottom() + (4 + 56) * s, 112 * s, 28 * s));
    }
}

TEST_P(ScaledRoleEditorTest, PagesAndChipsMoveWhatFollows) {
    open({.scale = GetParam()});
    {
        // Everything collapsed and no chips is the baseline that both halves of this test measure
        // from.
        window->set_instructions_expanded(false);
        window->set_tasks_expanded(false);
        window->set_learnings_expanded(false);
        tool_list->replace_all({});
        turn();
        const double learnings = rect_of("learnings_header").y();
        const double tasks_header = rect_of("tasks_header").y();
        // The height is given in scaled pixels, unlike the logical sizes in the tables. At scale 2
        // this passes 200, and the learnings header moves by 200 plus a gap of 20.
        window->set_tasks_height(static_cast<float>(100 * s));
        window->set_tasks_expanded(true);
        turn();
        EXPECT_EQ(rect_of("learnings_header").y(), learnings + 100 * s + 10 * s);
        // The page starts below its header: 32 for the header and 10 for the gap make 42.
        EXPECT_EQ(rect_of("tasks_page"),
                  QRectF(area_x + 20 * s, tasks_header + 42 * s, content_width, 100 * s));
        EXPECT_EQ(text_of("tasks_header_arrow"), "▼");
        EXPECT_EQ(text_of("instructions_header_arrow"), "▶");
        // An open page is a cell of its own, so the count goes from 12 to 13, and to 15 further
        // down with all three open.
        EXPECT_EQ(editor()->property("cell_count").toInt(), 13);
        // A page is exactly as high as its text's height, even 0 before the text arrives.
        window->set_tasks_height(0);
        turn();
        EXPECT_EQ(rect_of("tasks_page").height(), 0);
        // Even a page of height 0 still counts as a cell and brings its gap, which is why the
        // header stays 10 below the baseline instead of returning to it.
        EXPECT_EQ(rect_of("learnings_header").y(), learnings + 10 * s);
        window->set_instructions_expanded(true);
        window->set_learnings_expanded(true);
        turn();
        EXPECT_EQ(editor()->property("cell_count").toInt(), 15);
        for (const char* page : {"instructions_page", "tasks_page", "learnings_page"}) {
            EXPECT_TRUE(shown(page)) << page;
        }
        EXPECT_EQ(text_of("instructions_page_placeholder_text"), "Role instructions...");
        EXPECT_EQ(text_of("tasks_page_placeholder_text"), "No tasks...");
        EXPECT_EQ(text_of("learnings_page_placeholder_text"), "No learnings yet...");
        // Chips take the tools area's top: the search box and all below move 28 + 4 px.
        window->set_instructions_expanded(false);
        window->set_tasks_expanded(false);
        window->set_learnings_expanded(false);
        turn();
        // The pages are closed again, so the positions taken at the start of the test hold once
        // more and the chips are the single difference.
        const QRectF box = rect_of("tool_search_box");
        EXPECT_FALSE(shown("chip_strip"));
        tool_list->replace_all({"search", "write"});
        turn();
        EXPECT_EQ(rect_of("tool_search_box"), box.translated(0, 32 * s));
        EXPECT_EQ(rect_of("learnings_header").y(), learnings + 32 * s);
        // The strip takes over the place where the search box was. It is 28 high while a chip is
        // 24.
        EXPECT_EQ(rect_of("chip_strip"), QRectF(box.x(), box.y(), box.width(), 28 * s));
        const auto chips = sorted("chip_frame");
        ASSERT_EQ(chips.size(), 2u);
        EXPECT_EQ(rect(chips[0]).topLeft(), box.topLeft());
        EXPECT_EQ(rect(chips[1]).x(), rect(chips[0]).right() + 4 * s);
        EXPECT_EQ(rect(chips[0]).height(), 24 * s);
        // The name's natural width is rounded up to a whole pixel before the scaled 28 is added. A
        // name 40.3 wide would give 41 + 28 = 69 at scale 1 and 41 + 56 = 97 at scale 2.
        EXPECT_EQ(rect(chips[0]).width(),
                  std::ceil(sorted("chip_name")[0]->implicitWidth()) + 28 * s);
    }
}

// -- a column taller than the window

TEST_F(RoleEditorTest, AColumnTallerThanTheWindowScrollsByWheelToLearnings) {
    open();
    // The new size goes through the host and takes effect later, hence the wait for the editor's
    // height before anything is measured.
    host.send(ipc::Resize{"main", 960, 450, 960, 450, 1.0f});
    ASSERT_TRUE(wait_until([&] { return editor()->height() == 450; }));
    // Over the editor's left padding, where no element takes the wheel itself.
    const QPointF pad(area_x + 10, 300);
    // Lines < 0 scroll down.
    auto wheel_until = [&](float lines, const std::function<bool()>& done) {
        // Sends single steps and stops as soon as the condition holds; the cap of 60 keeps a
        // column that does not move from looping forever. The column may still be moving after the
        // last step, so the condition is then polled for up to two seconds.
        for (int i = 0; i < 60 && !done(); ++i) wheel(pad, lines);
        return wait_until(done, 2s);
    };
    // What fits does not move.
    const QRectF header = rect_of("learnings_header");
    // Precondition of the next check: with all pages closed the header ends at 347 + 32 = 379, so
    // the column fits into 450 and has nothing to scroll.
    ASSERT_LE(header.bottom(), 450);
    wheel(pad, -3);
    // That nothing happens cannot be waited for, so the test gives a wrong movement a fixed time
    // to show.
    settle(100ms);
    EXPECT_EQ(rect_of("learnings_header"), header);
    EXPECT_EQ(editor()->property("contentY").toDouble(), 0);

    // Each open page adds its height and a gap of 10, which brings the learnings header from 347
    // to 347 + 52 + 73 = 472, just below the window's edge.
    window->set_role_body_height(42);
    window->set_tasks_height(63);
    window->set_instructions_expanded(true);
    window->set_tasks_expanded(true);
    turn();
    ASSERT_GT(rect_of("learnings_header").top(), 450);
    ASSERT_TRUE(wheel_until(-1, [&] { return rect_of("learnings_header").bottom() <= 450; }));
    // Only the column moved: the editor keeps its place and the rows their order.
    EXPECT_EQ(rect_of("role_editor"), QRectF(area_x, 0, 960 - area_x, 450));
    EXPECT_EQ(rect_of("learnings_header").x(), area_x + 20);
    // The wheel over an open page moves the column too.
    const double header_y = rect_of("learnings_header").y();
    wheel(rect_of("tasks_page").center(), 2);
    // Scrolling up moves the content down, so y grows. How far a wheel line goes is not fixed
    // here, only the direction.
    EXPECT_TRUE(wait_until([&] { return rect_of("learnings_header").y() > header_y; }, 2s));
    // Brings the header back into view, since the drag check compares its position and the click
    // after that needs it inside the window.
    ASSERT_TRUE(wheel_until(-1, [&] { return rect_of("learnings_header").bottom() <= 450; }));
    // A drag is no scroll.
    const QRectF scrolled = rect_of("learnings_header");
    const auto x = static_cast<float>(pad.x());
    send(input::pointer_down(x, 400));
    // Ten moves of 20 pixels, 200 in all from the press at 400, so the movement is far more than a
    // jittery click.
    for (float y = 380; y >= 200; y -= 20) send(input::pointer_move(x, y));
    send(input::pointer_up(x, 200));
    settle(100ms);
    EXPECT_EQ(rect_of("learnings_header"), scrolled);
    take_calls();
    // Checks that input follows the scrolled position: the header has to react where it is drawn
    // now.
    click_on("learnings_header_touch");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"toggle_learnings()"}));

    window->set_learnings_height(84);
    window->set_learnings_expanded(true);
    turn();
    // To the end of the page, the gap and the column's padding under it, and no further.
    ASSERT_TRUE(wheel_until(-1, [&] { return rect_of("learnings_page").bottom() + 30 <= 450; }));
    // These steps try to push past the end. The loop above may stop anywhere at or beyond its
    // condition, while the check below demands the exact end: page bottom at 420, then the 10 gap
    // and 20 padding.
    for (int i = 0; i < 5; ++i) wheel(pad, -3);
    EXPECT_TRUE(wait_until([&] { return rect_of("learnings_page").bottom() + 30 == 450; }, 2s))
        << rect_of("learnings_page").bottom() << " " << editor()->property("contentY").toDouble()
        << " " << editor()->property("contentHeight").toDouble();
    // And back up to the top.
    ASSERT_TRUE(wheel_until(1, [&] { return rect_of("header_row").top() >= 20; }));
    EXPECT_EQ(rect_of("header_row").top(), 20);
}

// -- the tool search

TEST_F(RoleEditorTest, KeysOfTheToolSearch) {
    open();
    // One run against a freshly emptied search. The expected calls are those raised by the keys
    // alone; the ones from the click and the typing are dropped first. The highlight is the row
    // index left at the end, which survives an add: Down then Tab adds Beta and leaves 1.
    struct Case {
        const char* typed;       // after a click on the search box
        bool escape_first;       // closes the dropdown, keeps the text
        std::vector<KeyCodeName> keys;
        std::vector<std::string> calls;  // raised by the keys
        int highlight;
        bool open;
        const char* text;
    };
    using K = KeyCodeName;
    // Enter has three outcomes: with rows shown it adds the highlighted row's id, with none shown
    // it adds the typed text, and with a closed, empty search it does nothing. The arrows wrap
    // around the three rows: Down three times goes 1, 2, 0, and Down, Up, Up goes 1, 0, 2.
    const Case cases[] = {
        // Closed, search empty.
        {"", true, {K::Escape}, {}, 0, false, ""},
        {"", true, {K::Down}, {}, 0, false, ""},
        {"", true, {K::Up}, {}, 0, false, ""},
        {"", true, {K::Tab}, {}, 0, false, ""},
        {"", true, {K::Enter}, {}, 0, false, ""},
        // Closed, typed: the keys go to the input; Return adds the typed text.
        {"a", true, {K::Down}, {}, 0, false, "a"},
        {"a", true, {K::Tab}, {}, 0, false, "a"},
        {"a", true, {K::Enter}, {"add_tool(a)"}, 0, false, ""},
        // Open and shown (an empty search lists every tool).
        {"", false, {K::Enter}, {"add_tool(t.alpha)"}, 0, false, ""},
        {"a", false, {K::Down}, {}, 1, true, "a"},
        {"a", false, {K::Down, K::Down, K::Down}, {}, 0, true, "a"},
        {"a", false, {K::Up}, {}, 2, true, "a"},
        {"a", false, {K::Down, K::Up, K::Up}, {}, 2, true, "a"},
        {"a", false, {K::Down, K::Tab}, {"add_tool(t.beta)"}, 1, false, ""},
        {"a", false, {K::Up, K::Enter}, {"add_tool(t.gamma)"}, 2, false, ""},
        {"a", false, {K::Escape}, {}, 0, false, "a"},
        // Open, nothing matches: nothing shown, so the arrows and Tab pass on.
        {"zz", false, {K::Down}, {}, 0, true, "zz"},
        {"zz", false, {K::Tab}, {}, 0, true, "zz"},
        {"zz", false, {K::Enter}, {"add_tool(zz)"}, 0, false, ""},
        {"zz", false, {K::Escape}, {}, 0, false, "zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.escape_first ? " closed" : " open") + " keys " +
                     std::to_string(c.keys.size()));
        // All cases share one window, so text and dropdown left by the previous case are cleared
        // before the click.
        window->set_tool_search_text("");
        window->set_tool_picker_open(false);
        turn();
        // The click gives the input the focus and opens the dropdown, which is how a case with
        // nothing typed still starts open.
        click_search_box();
        type(c.typed);
        if (c.escape_first) key(K::Escape);
        // Drops the searches raised by the click and by each typed character.
        take_calls();
        for (K k : c.keys) key(k);
        EXPECT_EQ(take_calls(), c.calls);
        EXPECT_EQ(highlighted(), c.highlight);
        EXPECT_EQ(window->tool_picker_open(), c.open);
        // The text lives in the window and in the input, and the two must agree after every key.
        EXPECT_EQ(window->tool_search_text(), c.text);
        EXPECT_EQ(item("tool_search_input")->property("text").toString(), c.text);
        // Rows are checked where "a" leaves all three listed: exactly the highlighted one has a
        // background.
        if (c.open && std::string(c.typed) == "a") {
            const auto rows = sorted("option_frame");
            ASSERT_EQ(rows.size(), 3u);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(rows[i]->property("color").value<QColor>(),
                          i == c.highlight ? QColor("#2e2e32") : QColor(Qt::transparent))
                    << i;
            }
        }
    }
}

TEST_F(RoleEditorTest, TypingSearchesOpensAndHighlightsTheFirstRow) {
    open();
    click_search_box();
    // A click alone already searches, with the empty text, and that fills the dropdown.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"tools_search_changed()"}));
    EXPECT_TRUE(window->tool_picker_open());
    EXPECT_EQ(text_of("search_placeholder"), "Search tools...");
    // Moves the highlight off the first row, as otherwise its reset by typing could not be seen.
    key(KeyCodeName::Down);
    EXPECT_EQ(highlighted(), 1);
    type("ga");
    // There is one search for each character, with the text as it stands after that character.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"tools_search_changed(g)", "tools_search_changed(ga)"}));
    EXPECT_EQ(highlighted(), 0);
    EXPECT_FALSE(shown("search_placeholder"));
    EXPECT_EQ(text_of("option_text"), "Gamma");
    EXPECT_EQ(text_of("tool_description_text"), "third");
    // A click on the box searches for what the box holds and keeps the highlight.
    window->set_tool_search_text("");
    turn();
    click_search_box();
    key(KeyCodeName::Down);
    click_search_box();
    // Just two calls, one for each click: setting the text from outside raised no search of its
    // own.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"tools_search_changed()", "tools_search_changed()"}));
    EXPECT_EQ(highlighted(), 1);
    EXPECT_EQ(sorted("option_frame").size(), 3u);
}

TEST_F(RoleEditorTest, DropdownHeightsRowsAndDescription) {
    open();
    // The description belongs to the first tool, which is the highlighted one when the dropdown
    // opens, so it alone decides the panel's height.
    struct Case {
        int options;
        const char* description_of_first;
        double frame_height;
        double panel_height;
    };
    // The list part is 12 + 32 for each row, capped at 200: five rows need 172, six would need 204
    // and get 200. The description panel comes on top of the cap, so the largest frame is 200 + 49
    // = 249. With no rows the frame vanishes, padding included.
    const Case cases[] = {
        {0, "", 0, 0},
        {5, "", 12 + 5 * 32, 0},
        {6, "", 200, 0},
        {5, "does things", 12 + 5 * 32 + 48 + 1, 48 + 1},
        {6, "does things", 200 + 48 + 1, 48 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Changing the catalog has no effect by itself; the search raised by the click below
        // refills the models from it.
        catalog.clear();
        static const char* names[] = {"Tool0", "Tool1", "Tool2", "Tool3", "Tool4", "Tool5"};
        static const char* tool_ids[] = {"id0", "id1", "id2", "id3", "id4", "id5"};
        for (int i = 0; i < c.options; ++i)
            catalog.push_back({tool_ids[i], names[i], i == 0 ? c.description_of_first : ""});
        window->set_tool_search_text("");
        window->set_tool_picker_open(false);
        turn();
        EXPECT_EQ(rect_of("tool_dropdown_frame").height(), 0);
        click_search_box();
        ASSERT_TRUE(window->tool_picker_open());
        const QRectF box = rect_of("tool_search_box");
        const QRectF frame = rect_of("tool_dropdown_frame");
        EXPECT_EQ(frame, QRectF(box.x(), box.bottom() + 4, box.width(), c.frame_height));
        // The border is a grouped property, an object with its own width and color, so it is read
        // through a second property() call.
        EXPECT_EQ(item("tool_dropdown_frame")->property("border").value<QObject*>()->property("width").toDouble(),
                  c.options > 0 ? 1 : 0);
        EXPECT_EQ(rect_of("tool_description_panel").height(), c.panel_height);
        if (c.options == 0) continue;
        const double list_height = std::min(12.0 + 32 * c.options, 200.0);
        EXPECT_EQ(rect_of("tool_dropdown_list"), QRectF(frame.x() + 6, frame.y() + 6, frame.width() - 12, list_height - 12));
        // The content keeps its full height when the frame is capped. Six rows are 192 high in a
        // view of 188, which leaves 4 pixels to scroll.
        EXPECT_EQ(item("tool_dropdown_list")->property("contentHeight").toDouble(), 32 * c.options);
        EXPECT_EQ(rect_of("tool_description_panel").y(), frame.y() + list_height);
        if (c.panel_height > 0) {
            EXPECT_EQ(rect_of("tool_description_divider").height(), 1);
            // The text starts 7 below the list part, the 1 pixel divider plus 6 of padding.
            EXPECT_EQ(rect_of("tool_description_text").topLeft(),
                      QPointF(frame.x() + 10, frame.y() + list_height + 7));
            EXPECT_EQ(text_of("tool_description_text"), c.description_of_first);
        }
        const auto rows = sorted("option_frame");
        // Indexing the third row is fine because the cases that get this far have at least five
        // options.
        EXPECT_EQ(rect(rows[2]).y(), rect(rows[0]).y() + 64);
        EXPECT_EQ(rect(rows[0]).width(), frame.width() - 12);
    }
    // The sections below move down by the dropdown's height.
    window->set_tool_picker_open(false);
    turn();
    const double header = rect_of("instructions_header").y();
    click_search_box();
    // The last case's six tools are still in the catalog, so the frame is 249 high. The 4 pixel
    // gap above the frame does not add to the shift, since the closed tools section already
    // includes it.
    EXPECT_EQ(rect_of("instructions_header").y(), header + 200 + 49);
}

TEST_F(RoleEditorTest, RowClicksDragHighlightAndChipRemoval) {
    open();
    click_search_box();
    take_calls();
    // Pressing on a row and moving over it highlights it; hovering alone does not.
    QRectF third = rect(sorted("option_frame")[2]);
    // The x comes from the third row and the y from 5 pixels below the second row's top, so the
    // pointer lands on a row that is not highlighted, with no button pressed.
    move(static_cast<float>(third.center().x()), static_cast<float>(sorted("option_frame")[1]->mapRectToScene(QRectF(0, 0, 10, 10)).center().y()));
    EXPECT_EQ(highlighted(), 0);
    send(input::pointer_down(static_cast<float>(third.center().x()), static_cast<float>(third.center().y())));
    // The move needs the button held to count. Two pixels keep the pointer on the row, and the
    // release still makes a click.
    send(input::pointer_move(static_cast<float>(third.center().x()) + 2, static_cast<float>(third.center().y())));
    turn();
    EXPECT_EQ(highlighted(), 2);
    EXPECT_EQ(text_of("tool_description_text"), "third");
    send(input::pointer_up(static_cast<float>(third.center().x()) + 2, static_cast<float>(third.center().y())));
    turn();
    // The release on the row is its click: its id goes to add_tool, the search empties.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"add_tool(t.gamma)"}));
    EXPECT_FALSE(window->tool_picker_open());
    EXPECT_EQ(window->tool_search_text(), "");
    // Where the ids run short a row adds its label.
    click_search_box();
    // This has to follow the click on the search box, because the search raised there refills the
    // ids. Now row 1 has a label but no id.
    ids->replace_all({"t.alpha"});
    turn();
    take_calls();
    click_on(sorted("option_touch")[1]);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"add_tool(Beta)"}));
    // Chips: "×" raises the chip's position, not its name.
    tool_list->replace_all({"a", "b", "a"});
    turn();
    const auto removes = sorted("chip_remove_touch");
    ASSERT_EQ(removes.size(), 3u);
    // Two chips share the name "a", so only the position can tell them apart, and clicking out of
    // order shows that the position is the chip's own. The touch areas were collected once, so the
    // chips must stay in place until the list itself is changed.
    for (int i : {2, 0, 1}) click_on(removes[static_cast<std::size_t>(i)]);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"remove_tool(2)", "remove_tool(0)", "remove_tool(1)"}));
    EXPECT_EQ(rect_of("chip_remove").width(), 18);
    EXPECT_EQ(text_of("chip_remove_glyph"), "×");
    tool_list->replace_all({});
    turn();
    EXPECT_FALSE(shown("chip_strip"));
}

TEST_F(RoleEditorTest, EditsCloseTheDropdownFirst) {
    open();
    window->set_tasks_expanded(true);
    // The page needs some height, or there would be nothing to click on.
    window->set_tasks_height(42);
    turn();
    struct Case {
        const char* target;  // clicked, then "x" typed
        const char* call;
    };
    const Case cases[] = {
        {"name_editor", "role_name_edited(x)"},
        {"description_editor", "role_description_edited(x)"},
        {"tasks_page", "tasks_edited(x)"},
    };
    for (const Case& c : cases) {
        // Empty texts in each round make the typed "x" the whole new text, which is what the
        // expected call contains.
        window->set_role_name("");
        window->set_role_description("");
        window->set_role_tasks("");
        window->set_tool_picker_open(true);
        turn();
        click_on(c.target);
        // Leaves just what the typing raises, so an additional search or edit call would fail the
        // comparison.
        take_calls();
        type("x");
        EXPECT_EQ(take_calls(), (std::vector<std::string>{c.call})) << c.target;
        EXPECT_FALSE(window->tool_picker_open()) << c.target;
    }
    // The edit is also written to the window's own property. The tasks page is the last case, so
    // its text is still there after the loop.
    EXPECT_EQ(window->role_tasks(), "x");
    // The heading follows the name; an empty name shows "Role".
    window->set_role_name("Scout");
    turn();
    EXPECT_EQ(text_of("heading_text"), "Scout");
    window->set_role_name("");
    turn();
    EXPECT_EQ(text_of("heading_text"), "Role");
    // A very long name elides, and "Delete" stays inside the row.
    const QRectF button = rect_of("delete_button");
    // 300 wide letters cannot fit in a column of 699 pixels, which forces the heading to give way.
    window->set_role_name(std::string(300, 'W'));
    turn();
    EXPECT_EQ(rect_of("delete_button"), button);
    EXPECT_LE(rect_of("heading_text").right(), button.left());
    EXPECT_TRUE(item("heading_text")->property("truncated").toBool());
    click_on("delete_button");
    // The section headers only ask; the flags stay the application's.
    click_on("instructions_header_touch");
    click_on("tasks_header_touch");
    click_on("learnings_header_touch");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"request_delete()", "toggle_instructions()",
                                                      "toggle_tasks()", "toggle_learnings()"}));
    // The click was reported, but nothing here answers it by setting the flag, so the section has
    // to stay closed.
    EXPECT_FALSE(window->instructions_expanded());
}

// -- the autonomy selector's popup

TEST_F(RoleEditorTest, PopupPlacementSizeAndClamping) {
    struct Case {
        std::uint32_t width, height;
        double x, y;  // the popup's top left
    };
    // The popup normally sits at the selector's bottom left, 319 and 174. In the small window it
    // would end at 439 and 266, beyond 400 and 220, so it shifts to 280 and 128, with its right
    // and bottom edges on the window's.
    const Case cases[] = {
        {960, 600, 221 + 20 + 78, 146 + 28},
        {400, 220, 400 - 120, 220 - 92},  // moved left and up into the window
    };
    bool first = true;
    // The window is opened once, at the first size; the second size arrives as a resize of the
    // same window, so the placement must use the current size.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        if (first) {
            open({.width = c.width, .height = c.height});
            first = false;
        } else {
            host.send(ipc::Resize{"main", c.width, c.height, c.width, c.height, 1.0f});
            turn();
        }
        click_on("autonomy_selector_touch");
        ASSERT_EQ(items("selector_popup").size(), 1u);
        EXPECT_EQ(rect_of("selector_popup"), QRectF(c.x, c.y, 120, 92));
        const auto rows = sorted("item_frame");
        ASSERT_EQ(rows.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rect(rows[i]), QRectF(c.x + 4, c.y + 4 + 28 * i, 112, 28)) << i;
        }
        EXPECT_EQ(texts_of("item_text"), (std::vector<QString>{"low", "medium", "high"}));
        // Closes the popup so that the next round's click opens a new one, placed for the new
        // size.
        key(KeyCodeName::Escape);
        EXPECT_TRUE(items("selector_popup").empty());
    }
}

TEST_F(RoleEditorTest, PopupPicksClosesAndFollowsTheNextRole) {
    open();
    window->set_role_autonomy_index(1);
    turn();
    EXPECT_EQ(text_of("autonomy_selector_value"), "medium");
    // Two clicks on the box leave one popup.
    click_on("autonomy_selector_touch");
    click_on("autonomy_selector_touch");
    EXPECT_EQ(items("selector_popup").size(), 1u);
    auto rows = sorted("item_frame");
    // The current entry is marked by its background and white text, and rows that are neither
    // current nor hovered stay transparent.
    EXPECT_EQ(rows[1]->property("color").value<QColor>(), QColor("#4a9eff"));
    EXPECT_EQ(rows[0]->property("color").value<QColor>(), QColor(Qt::transparent));
    EXPECT_EQ(sorted("item_text")[1]->property("color").value<QColor>(), QColor("#ffffff"));
    // The current row under the pointer turns grey with the normal text.
    move(static_cast<float>(rect(rows[1]).center().x()), static_cast<float>(rect(rows[1]).center().y()));
    // Hover wins over the mark of the current entry.
    EXPECT_EQ(rows[1]->property("color").value<QColor>(), QColor("#2e2e32"));
    EXPECT_EQ(sorted("item_text")[1]->property("color").value<QColor>(), QColor("#e8e8ea"));
    // Escape picks nothing.
    key(KeyCodeName::Escape);
    EXPECT_TRUE(items("selector_popup").empty());
    // Nothing has been taken since open(), so this also shows that setting the index from outside
    // and opening the popup raise no call.
    EXPECT_TRUE(take_calls().empty());
    // A pick raises selected, closes the dropdown and the popup.
    window->set_tool_picker_open(true);
    click_on("autonomy_selector_touch");
    click_on(sorted("item_touch")[2]);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"autonomy_selected(2)"}));
    EXPECT_TRUE(items("selector_popup").empty());
    EXPECT_FALSE(window->tool_picker_open());
    // The new value shows because the handler installed in open() wrote the picked index back to
    // the window.
    EXPECT_EQ(text_of("autonomy_selector_value"), "high");
    // Picking the current entry still raises it.
    click_on("autonomy_selector_touch");
    click_on(sorted("item_touch")[2]);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"autonomy_selected(2)"}));
    // The next role loaded into the same editor shows its own autonomy.
    window->set_role_autonomy_index(0);
    turn();
    EXPECT_EQ(text_of("autonomy_selector_value"), "low");
    // With three entries the valid indices are 0 to 2; anything beyond shows an empty value rather
    // than keeping the previous one.
    window->set_role_autonomy_index(7);
    turn();
    EXPECT_EQ(text_of("autonomy_selector_value"), "");
    // Any click outside closes it and still reaches what it hit.
    click_on("autonomy_selector_touch");
    click_on("instructions_header_touch");
    EXPECT_TRUE(items("selector_popup").empty());
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"toggle_instructions()"}));
}

// -- teardown

TEST_F(RoleEditorTest, ThePopupGoesWithTheRoleEditor) {
    open();
    click_on("autonomy_selector_touch");
    ASSERT_EQ(items("selector_popup").size(), 1u);
    // A QPointer turns null when its object is destroyed, so the check further down is valid
    // whether the popup was deleted at once or is merely hidden and still waiting for deletion.
    QPointer<QQuickItem> popup = item("selector_popup");
    window->set_selected_kind("directive");
    turn();
    EXPECT_FALSE(shown("role_editor"));
    EXPECT_TRUE(items("selector_popup").empty());
    // Its rows read a selector that is gone: they show nothing and raise nothing.
    EXPECT_TRUE(popup.isNull() || !popup->isVisible());
    click(300, 170);
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(RoleEditorTest, AHandlerWithoutItsWindowDoesNothing) {
    open();
    // Text and open dropdown are set to values the handlers would normally change, so finding them
    // unchanged shows that the handlers did nothing.
    window->set_tool_search_text("alpha");
    window->set_tool_picker_open(true);
    turn();
    QQuickItem* gone = editor();
    // Takes the window away from the editor while the item itself lives on, the state a late event
    // can meet during teardown.
    gone->setProperty("crew", QVariant());
    for (const char* handler : {"search_accepted", "search_box_clicked", "close_search"}) {
        QMetaObject::invokeMethod(gone, handler);
    }
    // Functions declared in QML without parameter types take QVariant arguments, so each value is
    // wrapped in one for the lookup by signature to succeed.
    QMetaObject::invokeMethod(gone, "search_edited", Q_ARG(QVariant, QVariant(QStringLiteral("b"))));
    QMetaObject::invokeMethod(gone, "pick_option", Q_ARG(QVariant, QVariant(0)),
                              Q_ARG(QVariant, QVariant(QStringLiteral("x"))));
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(window->tool_search_text(), "alpha");
    EXPECT_TRUE(window->tool_picker_open());
    // Values computed from the window must fall back to empty and 0 as well.
    EXPECT_EQ(gone->property("highlighted_tool_description").toString(), "");
    EXPECT_EQ(gone->property("tool_dropdown_height").toDouble(), 0);
}

TEST_F(RoleEditorTest, TheApplicationsModelsOutliveTheWindow) {
    open();
    tool_list->replace_all({"kept"});
    refill("");
    window->set_tasks_expanded(true);
    turn();
    // Everything that can show at once, the popup and the dropdown included, goes with it.
    click_search_box();
    // Opening the popup leaves the dropdown open, so both are on screen when the window goes. The
    // two assertions that follow make sure of it, otherwise the teardown would cover less than
    // intended.
    click_on("autonomy_selector_touch");
    ASSERT_TRUE(shown("selector_popup"));
    ASSERT_TRUE(shown("option_frame"));
    // Destroys the window while the handle in window stays usable and reports that it no longer
    // exists.
    guest_window.reset();
    EXPECT_FALSE(window->exists());
    // The models are the application's: still whole, still working.
    EXPECT_EQ(tool_list->row_count(), 1u);
    EXPECT_EQ(labels->row_count(), 3u);
    // Changing a model now would reach any view still attached to it, so these calls show that the
    // views let go.
    tool_list->append_row("more");
    labels->replace_all({"only"});
    EXPECT_EQ(tool_list->at(1), "more");
    EXPECT_EQ(labels->at(0), "only");
    EXPECT_EQ(labels->count(), 1);
    // Dropping the handle releases the window's side entirely; the fixture's own reference keeps
    // the ids alive.
    window.reset();
    EXPECT_EQ(ids->row_count(), 3u);
}

}  // namespace
}  // namespace teamhall

namespace teamhall {
namespace {

using namespace testsupport;

// -- colours in both appearances

class RoleEditorColourTest : public RoleEditorTest, public ::testing::WithParamInterface<bool> {};
// The parameter is the light flag: false runs the dark appearance, true the light one.
INSTANTIATE_TEST_SUITE_P(Appearances, RoleEditorColourTest, ::testing::Values(false, true));

TEST_P(RoleEditorColourTest, PaletteOfTheRoleEditor) {
    const bool light = GetParam();
    open({.light = light});
    // The table needs every listed element on screen: a chip for the chip colours, an empty search
    // text for the placeholder, and the click for the dropdown with Alpha's description.
    tool_list->replace_all({"search"});
    window->set_tool_search_text("");
    turn();
    click_search_box();
    struct Case {
        const char* name;
        const char* property;
        const char* dark;
        const char* light;
    };
    // Each row holds the dark value first and the light value second; the loop picks one by the
    // test's parameter.
    const Case cases[] = {
        {"heading_text", "color", "#e8e8ea", "#212121"},
        {"name_label", "color", "#a0a0a8", "#757575"},
        {"tools_label", "color", "#a0a0a8", "#757575"},
        {"autonomy_selector", "color", "#252528", "#ffffff"},
        {"autonomy_selector_value", "color", "#e8e8ea", "#212121"},
        {"autonomy_selector_arrow", "color", "#888890", "#9e9e9e"},
        {"tool_search_box", "color", "#2e2e32", "#fafafa"},
        {"tool_search_input", "color", "#e8e8ea", "#212121"},
        {"search_placeholder", "color", "#888890", "#9e9e9e"},
        {"chip_frame", "color", "#3a3a3e", "#e3f2fd"},
        {"chip_name", "color", "#e8e8ea", "#212121"},
        {"chip_remove_glyph", "color", "#888890", "#9e9e9e"},
        {"tool_dropdown_frame", "color", "#252528", "#ffffff"},
        {"tool_description_panel", "color", "#1a1a1c", "#f5f5f5"},
        {"tool_description_divider", "color", "#3a3a3e", "#e0e0e0"},
        {"tool_description_text", "color", "#a0a0a8", "#757575"},
        {"option_text", "color", "#e8e8ea", "#212121"},
        {"instructions_divider", "color", "#3a3a3e", "#e0e0e0"},
        {"instructions_header_arrow", "color", "#888890", "#9e9e9e"},
        {"instructions_header_title", "color", "#a0a0a8", "#757575"},
        {"delete_button", "color", "#ff453a", "#f44336"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(colour_of(c.name, c.property), QColor(light ? c.light : c.dark)) << c.name;
    }
    EXPECT_EQ(item("tool_dropdown_frame")->property("border").value<QObject*>()->property("color").value<QColor>(),
              QColor(light ? "#e0e0e0" : "#3a3a3e"));
    // The search input's selection comes from the toolkit's palette, whatever the appearance.
    EXPECT_NEAR(colour_of("tool_search_input", "selectionColor").alphaF(), 0.5, 0.01);
    // The section header turns grey under the pointer, and back.
    EXPECT_EQ(colour_of("instructions_header_frame"), QColor(Qt::transparent));
    const QRectF header = rect_of("instructions_header_frame");
    move(static_cast<float>(header.center().x()), static_cast<float>(header.center().y()));
    EXPECT_EQ(colour_of("instructions_header_frame"), QColor(light ? "#f0f0f0" : "#2e2e32"));
    // This point is left of the editor, which starts at 221, so no header is under the pointer any
    // more.
    move(5, 5);
    EXPECT_EQ(colour_of("instructions_header_frame"), QColor(Qt::transparent));
    // The popup: its frame and its current row.
    click_on("autonomy_selector_touch");
    EXPECT_EQ(colour_of("selector_popup_frame"), QColor(light ? "#ffffff" : "#252528"));
    // Row 0 is the current entry, as no index is set in this test. The click leaves the pointer on
    // the selector and the popup opens below it, so the row shows the current colour and not the
    // hover grey; row 1 gives the normal text colour.
    EXPECT_EQ(sorted("item_frame")[0]->property("color").value<QColor>(), QColor(light ? "#2196f3" : "#4a9eff"));
    EXPECT_EQ(sorted("item_text")[1]->property("color").value<QColor>(), QColor(light ? "#212121" : "#e8e8ea"));
}

}  // namespace
}  // namespace teamhall
