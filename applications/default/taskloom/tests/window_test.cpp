// The window against an in-process host: geometry at two scales, status colours as
// presented, hover, the swipe to delete, every callback with its arguments, user
// edits against application writes, the wheel, accessibility and plain text.
#include <QtGui/QAccessible>
#include <QtGui/QColor>

#include <map>
#include <vector>

#include "app_fixture.hpp"

namespace taskloom {
namespace {

using namespace testsupport;

// Adds nothing to the base fixture; it only gives the unparameterised window tests a suite name of
// their own.
class WindowTest : public TaskloomAppTest {};

// The log the callback tests compare against. Each call is one string, the callback's name
// followed by its arguments, so a single vector comparison checks the count, the order and the
// arguments together.
struct Recorded {
    std::vector<std::string> calls;
};

// Every callback recorded, none handled.
void record_all(WorkflowsApp& app, Recorded& r) {
    // The lambdas hold r by reference, so it must outlive every event sent to the window. They
    // replace the handlers the application installed, so after this a click changes neither the
    // database nor the models, and a test must make such changes itself.
    WindowHandlers& h = app.window().handlers();
    h.add_step = [&r] { r.calls.push_back("add_step"); };
    h.delete_step = [&r](std::string id) { r.calls.push_back("delete_step " + id); };
    h.delete_workflow = [&r](std::string id) { r.calls.push_back("delete_workflow " + id); };
    h.create_workflow = [&r] { r.calls.push_back("create_workflow"); };
    h.move_step = [&r](std::int32_t a, std::int32_t b) {
        r.calls.push_back("move_step " + std::to_string(a) + " " + std::to_string(b));
    };
    h.start_run = [&r] { r.calls.push_back("start_run"); };
    h.stop_run = [&r] { r.calls.push_back("stop_run"); };
    h.edit_step = [&r](std::string id, std::string name, std::string prompt) {
        r.calls.push_back("edit_step " + id + " [" + name + "] [" + prompt + "]");
    };
    h.rename_workflow = [&r](std::string name) { r.calls.push_back("rename_workflow [" + name + "]"); };
    h.select_workflow = [&r](std::string id) { r.calls.push_back("select_workflow " + id); };
}

// The parameter is the scale factor, passed to start() before the window exists.
class Geometry : public TaskloomAppTest, public ::testing::WithParamInterface<float> {};

// Expected rectangles are rebuilt from the scale and the window's real size, so the same table
// serves both scales. Anything that fails to scale, or a hairline that does, shows up at scale 2.
TEST_P(Geometry, EveryLengthScalesButTheHairlinesAndTheListsExtra) {
    const float s = GetParam();
    start({.scale = s});
    make_workflow(3);
    EXPECT_EQ(root_property("ui_scale").toDouble(), s);
    const QRectF window = scene_rect(app->window().root());
    ASSERT_EQ(window.width(), 900 * s);

    struct Expect {
        const char* name;
        QRectF rect;  // in units of s, but for the marked hairlines
    };
    // The editor begins after the divider, which stays one pixel wide: 281 at scale 1, but 561 and
    // not 562 at scale 2.
    const double editor_x = 280 * s + 1;
    // The width left after 24 units of padding on each side: 900 - 281 - 48 = 571 at scale 1. The
    // name box gives up 116 of it, 100 for the run button and 16 for the gap, so it ends at 760
    // and the button starts at 776.
    const double content = window.width() - editor_x - 48 * s;
    const double row_x = editor_x + 24 * s;
    const std::vector<std::pair<const char*, QRectF>> rects = {
        {"sidebar", {0, 0, 280 * s, window.height()}},
        {"divider", {280 * s, 0, 1, window.height()}},
        {"editor_area", {editor_x, 0, window.width() - editor_x, window.height()}},
        {"create_button", {248 * s - 16 * s, 16 * s, 32 * s, 32 * s}},
        {"workflow_list", {16 * s, 16 * s + 32 * s + 16 * s, 248 * s, window.height() - 80 * s}},
        {"run_button", {editor_x + 24 * s + content - 100 * s, 24 * s, 100 * s, 40 * s}},
        {"name_box", {row_x, 24 * s, content - 116 * s, 36 * s}},
        {"step_list_area", {row_x, 80 * s, content, window.height() - 104 * s}},
        {"step_row_0", {row_x, 80 * s, content, 160 * s}},
        {"step_row_1", {row_x, 80 * s + 172 * s, content, 160 * s}},
        {"add_step_button", {row_x, 80 * s + 3 * 172 * s, content, 48 * s}},
    };
    // Step rows repeat every 172 units, 160 of row and 12 of gap, so after three rows the add
    // button sits at 80 + 516 = 596 at scale 1.
    for (const auto& [name, expected] : rects) EXPECT_EQ(rect_of(name), expected) << name;

    const QRectF row = rect_of("step_row_0");
    const std::vector<std::pair<const char*, QRectF>> in_row = {
        {"handle_box", {12 * s, 12 * s, 24 * s, 24 * s}},
        {"number_badge", {44 * s, 12 * s, 32 * s, 32 * s}},
        {"step_name_box", {84 * s, 12 * s, row.width() - 136 * s, 32 * s}},
        {"remove_box", {row.width() - 44 * s, 12 * s, 32 * s, 32 * s}},
        {"prompt_box", {12 * s, 52 * s, row.width() - 24 * s, 80 * s}},
    };
    // These are measured from the row's own corner, so a misplaced row does not fail them as well.
    // At scale 1 the row is 571 wide: the name box runs from 84 to 519, and the remove box starts
    // 8 further on at 527.
    for (const auto& [name, expected] : in_row) {
        EXPECT_EQ(scene_rect(inside("step_row_0", name)).translated(-row.topLeft()), expected) << name;
    }
    // The border is a grouped property, an object of its own, so its width is read through a
    // QObject pointer. It is 1 at both scales, and the add button's is 2.
    EXPECT_EQ(item("step_row_0")->property("border").value<QObject*>()->property("width").toInt(), 1);
    EXPECT_EQ(item("add_step_button")->property("border").value<QObject*>()->property("width").toInt(), 2);
    // The text cursors stay one pixel wide.
    click_at(rect_of("step_name_box").center());
    // The cursor is looked up only after the click has given the input focus. The assertion stops
    // the test before a missing cursor is dereferenced on the next line.
    ASSERT_NE(inside("step_row_0", "step_name_cursor"), nullptr);
    EXPECT_EQ(inside("step_row_0", "step_name_cursor")->width(), 1);
    click_at(rect_of("name_box").center());
    ASSERT_NE(item("name_cursor"), nullptr);
    EXPECT_EQ(item("name_cursor")->width(), 1);

    const QRectF strip = rect_of("workflow_strip");
    EXPECT_EQ(strip, QRectF(16 * s, 64 * s, 248 * s, 64 * s));
    EXPECT_EQ(scene_rect(inside("workflow_strip", "workflow_badge")).translated(-strip.topLeft()),
              QRectF(248 * s - 36 * s, 12 * s, 24 * s, 24 * s));
    // One row of 72: the content is the list's height plus an unscaled 100.
    QQuickItem* list = item("workflow_list_view");
    // At scale 1 the one row needs only 72, far less than the list's height plus 100, so the
    // larger value wins. The 100 is the same at scale 2, which is why it is not multiplied by s.
    EXPECT_EQ(list->property("contentHeight").toDouble(), list->height() + 100);
}

INSTANTIATE_TEST_SUITE_P(Scales, Geometry, ::testing::Values(1.0f, 2.0f));

// The other side of the rule checked in Geometry: ten rows need 10 * 72 = 720, and the content
// takes the larger of that and the list's height plus 100. Row 9 must start 648 below row 0 in
// either case.
TEST_F(WindowTest, TheListsContentIsTheRowPitchOnceRowsOutgrowIt) {
    start();
    for (int i = 0; i < 10; ++i) app->window().create_workflow();
    turn();
    QQuickItem* list = item("workflow_list_view");
    EXPECT_EQ(list->property("contentHeight").toDouble(), std::max(720.0, list->height() + 100));
    EXPECT_EQ(rect_of("workflow_row_9").y() - rect_of("workflow_row_0").y(), 9 * 72);
}

// A reload after a rename changes the rows in place: the list keeps every row's element.
TEST_F(WindowTest, RenamingKeepsTheListsRowElements) {
    start();
    for (int i = 0; i < 3; ++i) app->window().create_workflow();
    turn();
    const std::string newest = app->workflows().row(0).id;
    // The rename acts on the selected workflow, so row 0 is selected first. The turn lets the list
    // settle before its elements are remembered.
    app->window().select_workflow(QString::fromStdString(newest));
    turn();
    // A QPointer turns null when its item is destroyed. If the reload rebuilt a row, the
    // comparison below would therefore see null against the new item, instead of a stale address
    // that a new item might happen to reuse.
    std::vector<QPointer<QQuickItem>> rows;
    for (const char* name : {"workflow_row_0", "workflow_row_1", "workflow_row_2"}) rows.emplace_back(item(name));
    app->window().rename_workflow("Renamed");
    turn();
    EXPECT_EQ(app->workflows().row(0).name, "Renamed");
    EXPECT_EQ(rows[0].data(), item("workflow_row_0"));
    EXPECT_EQ(rows[1].data(), item("workflow_row_1"));
    EXPECT_EQ(rows[2].data(), item("workflow_row_2"));
    ASSERT_NE(inside("workflow_row_0", "workflow_name"), nullptr);
    EXPECT_EQ(inside("workflow_row_0", "workflow_name")->property("text").toString(), "Renamed");
}

TEST_F(WindowTest, TheStatusColoursFollowTheFlagsAsPresented) {
    start();
    make_workflow(1);
    // One row of expectations. The flags are words in a single string, and a strip colour of 0
    // stands for no strip at all, in which case strip_text is not looked at.
    struct Case {
        const char* flags;
        std::uint32_t background, border, badge, strip, strip_text;
        bool number_grey;
    };
    // The flags can overlap, and the parts rank them differently. With completed and failed both
    // set, the badge stays green for completed while the border and the strip turn red for failed.
    const std::vector<Case> cases = {
        {"pending", 0xFFFFFF, 0xE0E0E0, 0xE0E0E0, 0, 0, true},
        {"running", 0xFFFFFF, 0x2196F3, 0x2196F3, 0xE8F5E9, 0x2E7D32, false},
        {"completed", 0xFFFFFF, 0xE0E0E0, 0x4CAF50, 0xE8F5E9, 0x2E7D32, false},
        {"failed", 0xFFFFFF, 0xF44336, 0xF44336, 0xFFEBEE, 0xC62828, false},
        {"completed failed", 0xFFFFFF, 0xF44336, 0x4CAF50, 0xFFEBEE, 0xC62828, false},
        {"highlighted pending", 0xE3F2FD, 0xE0E0E0, 0xE0E0E0, 0, 0, true},
        {"shaded pending", 0xF5F5F5, 0xE0E0E0, 0xE0E0E0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        StepItem row = app->steps().row(0);
        const std::string f = c.flags;
        // Every flag is assigned, set or cleared, so nothing carries over from the case before.
        // Searching for substrings works because no flag's name is contained in another's; a new
        // flag must keep to that.
        row.pending = f.find("pending") != std::string::npos;
        row.running = f.find("running") != std::string::npos;
        row.completed = f.find("completed") != std::string::npos;
        row.failed = f.find("failed") != std::string::npos;
        row.highlighted = f.find("highlighted") != std::string::npos;
        row.shaded = f.find("shaded") != std::string::npos;
        row.output = "";
        app->steps().set_row(0, row);
        turn();
        const QRectF r = rect_of("step_row_0");
        // The sample point lies left of the row's contents, which start at 12, and below the
        // prompt box, which ends at 52 + 80 = 132. Only the row's own background shows there.
        EXPECT_EQ(pixel({r.x() + 6, r.y() + 150}), rgb(c.background));
        EXPECT_EQ(pixel({r.x(), r.center().y()}), rgb(c.border));
        const QRectF badge = rect_of("number_badge");
        // Five pixels in from the badge's left edge is inside its fill but clear of the number in
        // the middle. The number's colour is read as a property, since smoothed glyph edges would
        // make a pixel unreliable.
        EXPECT_EQ(pixel({badge.x() + 5, badge.center().y()}), rgb(c.badge));
        EXPECT_EQ(inside("step_row_0", "number_label")->property("color").value<QColor>(),
                  QColor(c.number_grey ? "#757575" : "#ffffff"));
        QQuickItem* strip = inside("step_row_0", "step_indicator");
        // Without a strip the row keeps its base height of 160. With one, the strip starts at 140,
        // which is 8 below the end of the prompt box.
        if (c.strip == 0) {
            EXPECT_EQ(strip, nullptr);
            EXPECT_EQ(r.height(), 160);
        } else {
            ASSERT_NE(strip, nullptr);
            const QRectF sr = scene_rect(strip);
            EXPECT_EQ(sr.y() - r.y(), 140);
            // Empty output: the strip's minimum plus the row's spare 16.
            EXPECT_EQ(sr.height(), 56);
            // Sampled near the left edge, away from where the text would be. The text colour comes
            // from the property because the output is empty and draws no glyphs.
            EXPECT_EQ(pixel({sr.x() + 4, sr.center().y()}), rgb(c.strip));
            EXPECT_EQ(inside("step_row_0", "output_text")->property("color").value<QColor>(),
                      QColor::fromRgb(c.strip_text));
        }
    }
}

TEST_F(WindowTest, HoverColoursFollowThePointer) {
    start();
    make_workflow(1);
    app->window().set_selected_workflow_id("");
    app->window().create_workflow();  // two rows, the second unselected
    app->window().set_selected_workflow_id("");
    // The selected id and the list's rows are written separately, so both are cleared; otherwise
    // the sidebar row could show a selected colour instead of the idle one expected below.
    // Clearing the id also brings up the placeholder with new_workflow_button.
    update_selected_workflow(app->workflows(), "");
    turn();
    struct Case {
        const char* name;
        std::uint32_t idle, hovered;
        QPointF offset;  // from the element's top-left corner, clear of its text
    };
    const std::vector<Case> cases = {
        {"create_button", 0xF5F5F5, 0xE3F2FD, {3, 16}},
        {"new_workflow_button", 0x2196F3, 0x1976D2, {30, 20}},
        {"workflow_row_1", 0xFFFFFF, 0xF5F5F5, {20, 57}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRectF r = rect_of(c.name);
        // The pointer is parked in the window's lower right corner first, so the idle colour is
        // read with nothing hovered, whatever the previous case left behind.
        move_to({890, 490});
        // This group gets 150 ms before each reading, idle and hovered. In the panel group below,
        // the hovered colour is read straight after the move, so a fade added there would fail the
        // test.
        settle(150ms);
        EXPECT_EQ(pixel(r.topLeft() + c.offset), rgb(c.idle));
        move_to(r.topLeft() + c.offset);
        settle(150ms);
        EXPECT_EQ(pixel(r.topLeft() + c.offset), rgb(c.hovered));
    }
    // The panel's hover colours.
    std::string id = app->workflows().row(0).id;
    // The panel's elements exist only with a workflow selected, and the remove and handle boxes
    // need a step as well. The application's own handlers are still in place here, so these calls
    // really change the models.
    app->window().select_workflow(QString::fromStdString(id));
    turn();
    app->window().add_step();
    turn();
    // Each offset avoids the element's label: the run button is sampled at its horizontal middle
    // but only 4 below its top, and the small boxes 3 from their left edge.
    const std::vector<Case> panel = {
        {"run_button", 0x4CAF50, 0x388E3C, {50, 4}},
        {"name_box", 0xFAFAFA, 0xF5F5F5, {3, 3}},
        {"add_step_button", 0xFFFFFF, 0xE3F2FD, {10, 10}},
        {"remove_box", 0xFFFFFF, 0xFFEBEE, {3, 16}},
        {"handle_box", 0xFFFFFF, 0xE0E0E0, {3, 12}},
    };
    for (const Case& c : panel) {
        SCOPED_TRACE(c.name);
        const QRectF r = rect_of(c.name);
        move_to({890, 490});
        settle(50ms);
        EXPECT_EQ(pixel(r.topLeft() + c.offset), rgb(c.idle));
        move_to(r.topLeft() + c.offset);
        EXPECT_EQ(pixel(r.topLeft() + c.offset), rgb(c.hovered));
    }
    // The same button turns red while a run is on, with a darker shade under the pointer. Only the
    // window's property is set, so no run is started.
    app->window().set_is_running(true);
    move_to(rect_of("run_button").topLeft() + QPointF(50, 4));
    EXPECT_EQ(pixel(rect_of("run_button").topLeft() + QPointF(50, 4)), rgb(0xD32F2F));
    move_to({890, 490});
    EXPECT_EQ(pixel(rect_of("run_button").topLeft() + QPointF(50, 4)), rgb(0xF44336));
}

TEST_F(WindowTest, SwipesRevealOneDeleteSquareAndSwallowTheirClick) {
    start();
    app->window().create_workflow();
    app->window().create_workflow();
    app->window().set_selected_workflow_id("");
    update_selected_workflow(app->workflows(), "");
    turn();
    const std::string first = app->workflows().row(0).id;
    const std::string second = app->workflows().row(1).id;
    Recorded r;
    // Recording starts after the setup, so the log holds only what the drags cause. As
    // select_workflow is no longer handled, a click that selects leaves the models as they are and
    // each case meets the same rows.
    record_all(*app, r);
    // Both strips rest where the revealed row puts them: the slide has ended, however
    // long the frames took.
    const auto strips_rest = [&] {
        // Goes by position, not by elapsed time: the strip of the revealed row must be at -64 and
        // the other at 0. A strip that is not there yet counts as still moving, so the wait goes
        // on.
        const std::string swiped = root_property("swiped_workflow_id").toString().toStdString();
        for (const auto& [row, id] :
             {std::pair{"workflow_row_0", first}, std::pair{"workflow_row_1", second}}) {
            QQuickItem* strip = inside(row, "workflow_strip");
            if (strip == nullptr || strip->x() != (id == swiped ? -64.0 : 0.0)) return false;
        }
        return true;
    };
    // A negative dx is a drag to the left. The last two fields are what must hold once the strips
    // are at rest again: whether the delete square shows, and whether select_workflow was raised.
    struct Case {
        const char* what;
        bool revealed_before;
        float dx;
        bool revealed_after;
        bool selects;
    };
    // A left drag must exceed 5 to reveal; at exactly 5 the gesture still counts as a click and
    // selects. On a revealed row a plain click only closes it, while a drag of 10 to the right
    // closes it and selects as well.
    const std::vector<Case> cases = {
        {"exactly 5 left", false, -5, false, true},
        {"6 left", false, -6, true, false},
        {"left on a revealed row", true, -10, true, false},
        {"right on a revealed row", true, 10, false, true},
        {"click on a revealed row", true, 0, false, false},
        {"right on a closed row", false, 10, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.calls.clear();
        // The starting state is written straight into the property, so a case does not depend on
        // an earlier drag having worked.
        app->window().root()->setProperty("swiped_workflow_id",
                                          QString::fromStdString(c.revealed_before ? first : ""));
        ASSERT_TRUE(wait_until(strips_rest));
        // Measured only once the strip is at rest, because the drag aims at its centre. A closed
        // strip spans 16 to 264 with its centre at 140; a revealed one starts at -48, which puts
        // the centre at 76.
        const QRectF strip = scene_rect(inside("workflow_row_0", "workflow_strip"));
        send_all(input::drag(static_cast<float>(strip.center().x()),
                             static_cast<float>(strip.center().y()), c.dx));
        ASSERT_TRUE(wait_until(strips_rest));
        EXPECT_EQ(root_property("swiped_workflow_id").toString().toStdString(),
                  c.revealed_after ? first : "");
        // The delete square exists only while its row is revealed, so it cannot be found or
        // clicked under a closed strip.
        EXPECT_EQ(inside("workflow_row_0", "delete_workflow_button") != nullptr, c.revealed_after);
        EXPECT_EQ(r.calls, c.selects ? std::vector<std::string>{"select_workflow " + first}
                                     : std::vector<std::string>{});
        // A sideways drag must not be taken up by the list as scrolling.
        EXPECT_EQ(item("workflow_list_view")->property("contentY").toDouble(), 0.0);
    }
    // The swallowed click is only the one that ends the drag.
    r.calls.clear();
    app->window().root()->setProperty("swiped_workflow_id", "");
    ASSERT_TRUE(wait_until(strips_rest));
    QRectF strip = scene_rect(inside("workflow_row_0", "workflow_strip"));
    // Twenty is well past the threshold of 5, so this reveals the first row. The same drag on the
    // second must then close the first without any click on it.
    send_all(input::drag(static_cast<float>(strip.center().x()), static_cast<float>(strip.center().y()), -20));
    ASSERT_TRUE(wait_until(strips_rest));
    strip = scene_rect(inside("workflow_row_1", "workflow_strip"));
    send_all(input::drag(static_cast<float>(strip.center().x()), static_cast<float>(strip.center().y()), -20));
    ASSERT_TRUE(wait_until(strips_rest));
    // One revealed row at a time.
    EXPECT_EQ(root_property("swiped_workflow_id").toString().toStdString(), second);
    EXPECT_EQ(inside("workflow_row_0", "delete_workflow_button"), nullptr);
    EXPECT_EQ(scene_rect(inside("workflow_row_1", "workflow_strip")).x(), 16 - 64);
    // The delete square hides itself, then deletes.
    std::string swiped_at_delete = "unset";
    // Replaces the recording handler for this one callback so that it can read the property during
    // the call. Reading it afterwards would not show whether the square was hidden before or after
    // the deletion was raised. The initial "unset" tells a handler that never ran from one that
    // saw an empty id.
    app->window().handlers().delete_workflow = [&](std::string id) {
        swiped_at_delete = root_property("swiped_workflow_id").toString().toStdString();
        r.calls.push_back("delete_workflow " + id);
    };
    click_at(rect_of("delete_workflow_button").center());
    EXPECT_EQ(swiped_at_delete, "");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"delete_workflow " + second}));
}

TEST_F(WindowTest, EveryCallbackIsRaisedOnceWithItsArguments) {
    start();
    const std::string workflow = make_workflow(1);
    const std::string step = app->steps().row(0).id;
    // With the selection cleared, the placeholder's button is on screen for the second case. The
    // fourth case selects the workflow again to bring the panel back.
    app->window().set_selected_workflow_id("");
    turn();
    Recorded r;
    record_all(*app, r);
    struct Case {
        std::function<void()> act;
        std::string expected;
    };
    // The cases share one window and depend on their order: those after the fourth need the panel
    // it opens, and is_running stays true from the seventh on. Nothing is handled, so delete_step
    // leaves the step in place for the later clicks, and start_run does not itself switch the
    // button to stop.
    const std::vector<Case> cases = {
        {[&] { click_on("create_button"); }, "create_workflow"},
        {[&] { click_on("new_workflow_button"); }, "create_workflow"},
        {[&] { click_on("workflow_row_0"); }, "select_workflow " + workflow},
        {[&] {
             app->window().set_selected_workflow_id(workflow);
             turn();
             click_on("add_step_button");
         },
         "add_step"},
        {[&] { click_on("remove_box"); }, "delete_step " + step},
        {[&] { click_on("run_button"); }, "start_run"},
        {[&] {
             app->window().set_is_running(true);
             turn();
             click_on("run_button");
         },
         "stop_run"},
        {[&] {
             QMetaObject::invokeMethod(app->window().root(), "move_step", Q_ARG(int, 2), Q_ARG(int, 3));
         },
         "move_step 2 3"},
        {[&] {
             click_on("step_name_box");
             type("x");
         },
         "edit_step " + step + " [Step 1x] []"},
        {[&] {
             click_on("prompt_box");
             type("y");
         },
         "edit_step " + step + " [Step 1] [y]"},
        {[&] {
             click_on("name_box");
             type("z");
         },
         "rename_workflow [New Workflowz]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        r.calls.clear();
        c.act();
        // Comparing with a vector of one entry rejects a missing call, a repeated one and any
        // other callback raised alongside.
        EXPECT_EQ(r.calls, std::vector<std::string>{c.expected});
    }
    // The step id is the row's at the moment of the call.
    StepItem changed = app->steps().row(0);
    // Only the id changes and the row stays where it was. A button that had kept the id it was
    // created with would still send the old one.
    changed.id = "replaced";
    app->steps().set_row(0, changed);
    turn();
    r.calls.clear();
    click_on("remove_box");
    EXPECT_EQ(r.calls, std::vector<std::string>{"delete_step replaced"});
    // The drag handle writes drag_source_index and raises nothing.
    r.calls.clear();
    const QPointF handle = rect_of("handle_box").center();
    send(input::pointer_down(static_cast<float>(handle.x()), static_cast<float>(handle.y())));
    turn();
    // While the handle is pressed the property holds the index of the pressed row, here 0; the
    // release puts it back to -1, meaning no drag.
    EXPECT_EQ(root_property("drag_source_index").toInt(), 0);
    send(input::pointer_up(static_cast<float>(handle.x()), static_cast<float>(handle.y())));
    turn();
    EXPECT_EQ(root_property("drag_source_index").toInt(), -1);
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(WindowTest, TypingRaisesAnEditPerChangeAndTheApplicationsWritesNone) {
    start();
    make_workflow(1);
    // The names are emptied so that the recorded text is exactly what was typed. The prompt is
    // filled, which lets the step edits below show that it travels along unchanged.
    StepItem blank = app->steps().row(0);
    blank.name = "";
    blank.prompt = "the prompt";
    app->steps().set_row(0, blank);
    app->window().set_selected_workflow_name("");
    turn();
    Recorded r;
    record_all(*app, r);
    const std::string step = blank.id;

    click_on("name_box");
    type("ab");
    // Two keystrokes raise two calls, and each carries the whole text so far, not the character
    // just added.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"rename_workflow [a]", "rename_workflow [ab]"}));
    EXPECT_EQ(app->window().selected_workflow_name(), "ab");  // the input writes the property back
    r.calls.clear();
    click_on("step_name_box");
    type("ab");
    // An edit to either field sends both, so the handler can store name and prompt together.
    // Sending only the changed one would leave the other blank.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"edit_step " + step + " [a] [the prompt]",
                                                 "edit_step " + step + " [ab] [the prompt]"}));
    r.calls.clear();
    // Enter adds no line break and raises nothing.
    type("\n");
    EXPECT_TRUE(r.calls.empty());

    // The other direction: these values come from the application, so no edit may be raised. If
    // one were, every reload would come back as a user edit and be handled as such.
    app->window().set_selected_workflow_name("from the application");
    StepItem written = app->steps().row(0);
    written.name = "written name";
    written.prompt = "written prompt";
    app->steps().set_row(0, written);
    turn();
    EXPECT_TRUE(r.calls.empty());
    // Both name inputs were typed into above, so this also shows that a user's edit does not cut
    // an input off from later writes by the application.
    EXPECT_EQ(item("name_input")->property("text").toString(), "from the application");
    EXPECT_EQ(inside("step_row_0", "step_name_input")->property("text").toString(), "written name");
    EXPECT_EQ(inside("step_row_0", "prompt_input")->property("text").toString(), "written prompt");
    // And after the application's write the user's edit is of the new text.
    click_on("name_box");
    // The click puts the cursor wherever it landed in the text. End moves it behind the last
    // character, so the exclamation mark is appended and the expected string does not depend on
    // the font.
    for (const auto& e : input::key_press(ipc::KeyCodeName::End, false)) send(e);
    type("!");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"rename_workflow [from the application!]"}));
}

// Names the element under the pointer and the list that has to move. The row is needed for
// elements that occur once per step, where a plain lookup by name would not say which one is
// meant.
struct WheelCase {
    const char* row;  // the element is looked for inside it; none: anywhere
    const char* over;
    const char* list;
};

class Wheel : public TaskloomAppTest, public ::testing::WithParamInterface<WheelCase> {};

// One turn of the wheel per process: the toolkit drops a second one that carries the
// same event time.
TEST_P(Wheel, OverAButtonScrollsTheList) {
    const WheelCase c = GetParam();
    start();
    // At their row pitches, twelve workflows take 12 * 72 = 864 and six steps take 6 * 172 = 1032,
    // which gives either list something to scroll.
    for (int i = 0; i < 12; ++i) app->window().create_workflow();
    for (int i = 0; i < 6; ++i) app->window().add_step();
    turn();
    QQuickItem* list = item(c.list);
    QQuickItem* target = c.row == nullptr ? item(c.over) : inside(c.row, c.over);
    ASSERT_NE(target, nullptr);
    // A turn of -1 scrolls down, so contentY must rise from 0. The pointer is over a child with
    // its own pointer handling, which must let the wheel through to the list.
    wheel(scene_rect(target).center(), -1);
    // The list moves over the toolkit's frames, however many a loaded machine fits in.
    EXPECT_TRUE(wait_until([&] { return list->property("contentY").toDouble() > 0.0; }))
        << list->property("contentY").toDouble();
}

// The prompt box is here because it holds a text input, which could keep the wheel for itself.
// Each value becomes a test of its own, so it can be run in a separate process.
INSTANTIATE_TEST_SUITE_P(Targets, Wheel,
                         ::testing::Values(WheelCase{"step_row_1", "handle_box", "step_list_view"},
                                           WheelCase{"step_row_1", "remove_box", "step_list_view"},
                                           WheelCase{"step_row_1", "prompt_box", "step_list_view"},
                                           WheelCase{nullptr, "workflow_strip", "workflow_list_view"}));

TEST_F(WindowTest, TextsReportTheirRolesAndLabels) {
    start();
    make_workflow(1);
    // Revealing the row creates its delete square; without it the lookup of delete_workflow_label
    // below would find nothing.
    app->window().root()->setProperty("swiped_workflow_id",
                                      QString::fromStdString(app->workflows().row(0).id));
    turn();
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"sidebar_title", "Workflows"},
        {"create_label", "+"},
        {"workflow_name", "New Workflow"},
        {"workflow_description", "No description"},
        {"workflow_count", "1"},
        {"delete_workflow_label", "Delete"},
        {"run_label", "Run"},
        {"add_step_plus", "+"},
        {"add_step_label", "Add Step"},
        {"handle_label", "\u22EE\u22EE"},
        {"number_label", "1"},
        {"remove_label", "\u00D7"},
    };
    // The accessible name must equal the visible text, down to the two vertical ellipses of the
    // handle and the multiplication sign of the remove box. Changing a label in the window means
    // changing it here too.
    for (const auto& [name, label] : texts) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item(name));
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), label) << name;
    }
    // Inputs need a different role from labels, and must be neither read-only nor disabled, so
    // that assistive tools offer them for editing.
    for (const char* name : {"name_input", "step_name_input", "prompt_input"}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item(name));
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->role(), QAccessible::EditableText) << name;
        EXPECT_FALSE(a->state().readOnly) << name;
        EXPECT_FALSE(a->state().disabled) << name;
    }
    app->window().set_selected_workflow_id("");
    turn();
    // These two texts belong to the placeholder, which replaces the panel when nothing is
    // selected. They cannot share the table above, whose entries need a selected workflow.
    for (const auto& [name, label] : std::vector<std::pair<const char*, std::string>>{
             {"placeholder_hint", "Select or create a workflow"}, {"new_workflow_label", "New Workflow"}}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item(name));
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), label) << name;
    }
}

TEST_F(WindowTest, DataTextsShowMarkupAsCharacters) {
    start();
    make_workflow(1);
    const std::string markup = "<b>x</b><img src=\"file:///nowhere.png\" width=\"400\">&amp;";
    StepItem row = app->steps().row(0);
    // A finished step shows the strip that holds output_text; a pending one has no strip, and the
    // lookup below would return null.
    row.completed = true;
    row.pending = false;
    row.output = "x";
    app->steps().set_row(0, row);
    turn();
    QQuickItem* output = item("output_text");
    ASSERT_NE(output, nullptr);
    // The width of a single x in the current font serves as the yardstick, so the bounds below do
    // not rely on a particular font size.
    const double one = output->property("implicitWidth").toDouble();
    row.output = markup;
    app->steps().set_row(0, row);
    turn();
    EXPECT_EQ(output->property("text").toString().toStdString(), markup);
    // Every character is laid out, and no 400-wide image: markup would show "x&".
    const double shown = output->property("implicitWidth").toDouble();
    // The markup string has 56 characters, so even narrow letters take it past twenty x widths,
    // while the rendered form "x&" would be about two. The upper bound rules out the image, which
    // alone would be 400 wide.
    EXPECT_GT(shown, 20 * one);
    EXPECT_LT(shown, 400);
    for (const char* name : {"output_text", "workflow_name", "workflow_description", "workflow_count",
                             "number_label", "run_label"}) {
        EXPECT_EQ(item(name)->property("textFormat").toInt(), 0) << name;  // Text.PlainText
    }
    app->window().set_is_running(true);
    turn();  // the first advance; the clock stands still from here
    // Set after the first advance, which would otherwise overwrite it with the indicator's own
    // text.
    app->window().set_indicator_text(markup);
    turn();
    EXPECT_EQ(item("run_indicator_text")->property("text").toString().toStdString(), markup);
    EXPECT_EQ(item("run_indicator_text")->property("textFormat").toInt(), 0);
}

TEST_F(WindowTest, TheColourSchemeStaysUnknownAndItsDarkBranchColoursTheInputs) {
    start();
    make_workflow(1);
    // The same item is read before and after the scheme changes, so new colours must reach an
    // existing input, not just one created later.
    QQuickItem* input = item("step_name_input");
    EXPECT_EQ(input->property("color").value<QColor>(), QColor("#1c1c1e"));
    EXPECT_EQ(input->property("selectedTextColor").value<QColor>(), QColor("#1c1c1e"));
    // Qt reads eight hex digits as alpha, red, green, blue, so this blue is about half
    // transparent. It is the same in both schemes; only the text colours change.
    EXPECT_EQ(input->property("selectionColor").value<QColor>(), QColor("#80326ccf"));
    // The argument is wrapped in a QVariant because an untyped QML function takes its parameters
    // as QVariant, and a plain int would not match its signature. The value 1 selects the dark
    // branch.
    QMetaObject::invokeMethod(app->window().root(), "set_color_scheme", Q_ARG(QVariant, QVariant(1)));
    turn();
    EXPECT_EQ(input->property("color").value<QColor>(), QColor("#f2f2f7"));
    EXPECT_EQ(input->property("selectedTextColor").value<QColor>(), QColor("#f2f2f7"));
    EXPECT_EQ(item("name_input")->property("selectedTextColor").value<QColor>(), QColor("#f2f2f7"));
    EXPECT_EQ(item("name_input")->property("selectionColor").value<QColor>(), QColor("#80326ccf"));
    // The name input keeps its own text colour.
    EXPECT_EQ(item("name_input")->property("color").value<QColor>(), QColor("#212121"));
}

}  // namespace
}  // namespace taskloom
