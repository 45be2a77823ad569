// The window as the user meets it: start-up state, geometry, menus and their dismiss
// areas, theme and scale, the clipboard. Driven through host input.
#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include "app_fixture.hpp"
#include "storage/pasteboard.hpp"
#include "text_stats.hpp"

namespace scribepad {
namespace {

using namespace testsupport;
using ipc::KeyCodeName;

// Adds nothing to the shared fixture. Each test calls start() itself, so one can pass StartOptions
// first, as the light theme test does with a scale of 2.
class WindowTest : public EditorAppTest {};

TEST_F(WindowTest, StartsEmptyWithNothingShownAndAFocusedDocument) {
    start();
    EditorWindow& w = app->window();
    EXPECT_EQ(w.document_text(), "");
    // An empty text still counts as one line, while its character count is 0.
    EXPECT_EQ(w.line_count(), 1);
    EXPECT_EQ(w.char_count(), 0);
    EXPECT_EQ(w.selected_file_index(), -1);
    EXPECT_EQ(w.save_as_name(), "document.txt");
    EXPECT_FALSE(w.light_theme());
    // These parts must be absent at start-up. The dismiss areas are listed beside the menus
    // because one left behind would swallow clicks meant for the document or the tool bar.
    for (const char* name : {"save_dialog_backdrop", "open_dialog_backdrop", "file_menu_shadow",
                             "ai_menu_shadow", "file_menu_dismiss_touch", "ai_menu_dismiss_touch",
                             "thinking_backdrop", "suggestion_backdrop"}) {
        EXPECT_FALSE(shown(name)) << name;
    }
    EXPECT_EQ(item("lines_label")->property("text").toString(), "Lines: 1");
    EXPECT_EQ(item("chars_label")->property("text").toString(), "Characters: 0");
    EXPECT_FALSE(item("title_label")->isVisible());
    EXPECT_TRUE(item("document_input")->hasActiveFocus());
    // The first point lies in the document area and the second in the status bar, which spans y
    // 575 to 600, so both backgrounds are checked in the presented frame and not just as
    // properties.
    EXPECT_EQ(rgb(0x1c1c1e), pixel(400, 300));  // dark by default
    EXPECT_EQ(rgb(0x007acc), pixel(400, 590));
}

TEST_F(WindowTest, TypingMarksTheDocumentModifiedAndCountsCodePointsAndLines) {
    start();
    type("caf\xC3\xA9\nnew line");
    EditorWindow& w = app->window();
    EXPECT_EQ(w.document_text(), "caf\xC3\xA9\nnew line");
    EXPECT_EQ(app->state().text, "caf\xC3\xA9\nnew line");
    EXPECT_TRUE(w.is_modified());
    // Code points, not bytes: "caf" and the accented letter make 4, the line feed 1 and "new line"
    // 8, so 13, although the accented letter takes two bytes and the string is 14 bytes long.
    EXPECT_EQ(w.char_count(), 13);
    EXPECT_EQ(w.line_count(), 2);
    EXPECT_EQ(item("chars_label")->property("text").toString(), "Characters: 13");
    // Untitled: the title stays hidden even though the document is modified.
    EXPECT_FALSE(item("title_label")->isVisible());
}

TEST_F(WindowTest, ApplicationWritesAreNotUserEdits) {
    start();
    int edits = 0;
    // The counter tells the two sources of change apart: set_document_text must leave it at 0, and
    // one typed letter must raise it to exactly 1. If the application's writes counted as edits,
    // merely loading a text would mark it modified.
    app->window().on(Callback::TextEdited, [&](std::string) { ++edits; });
    app->window().set_document_text("from the application");
    turn();
    EXPECT_EQ(edits, 0);
    EXPECT_FALSE(app->window().is_modified());
    type("x");
    EXPECT_EQ(edits, 1);
    EXPECT_TRUE(app->window().is_modified());
}

TEST_F(WindowTest, TitleShowsTheNameAndTheModifiedMark) {
    start();
    EditorWindow& w = app->window();
    w.set_file_name("notes.txt");
    turn();
    QQuickItem* title = item("title_label");
    EXPECT_TRUE(title->isVisible());
    EXPECT_EQ(title->property("text").toString(), "notes.txt");
    EXPECT_EQ(title->property("color").value<QColor>(), QColor("#888890"));
    w.set_is_modified(true);
    turn();
    EXPECT_EQ(title->property("text").toString(), QString::fromUtf8("\xE2\x97\x8F notes.txt"));
    EXPECT_EQ(title->property("color").value<QColor>(), QColor("#a0a0a8"));
}

TEST_F(WindowTest, ToolBarAndStatusBarGeometry) {
    start();
    // The parts fit together: the document area ends at 40 + 535 = 575, where the status bar
    // starts, and that ends at the window's height of 600. The title box starts 8 after the AI
    // button (78 + 60 + 8 = 146) and ends at 790, 10 short of the right edge. The document view is
    // inset by 16 at the sides and 12 at top and bottom. The buttons end at y 42, 2 below the tool
    // bar.
    const std::pair<const char*, QRectF> cases[] = {
        {"tool_bar", {0, 0, 800, 40}},        {"file_button", {10, 12, 60, 30}},
        {"ai_button", {78, 12, 60, 30}},      {"title_box", {146, 12, 644, 16}},
        {"document_area", {0, 40, 800, 535}}, {"document_view", {16, 52, 768, 511}},
        {"status_bar", {0, 575, 800, 25}},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(rect_of(name), expected) << name;
    EXPECT_EQ(rect_of("lines_label").x(), 10);
    // The label's box is 1 high and centred in the status bar: 575 + 25 / 2 = 587.5 is the middle
    // of 587 to 588.
    EXPECT_EQ(rect_of("lines_label").y(), 587);
    EXPECT_EQ(rect_of("lines_label").height(), 1);
    EXPECT_EQ(rect_of("chars_label").x(), rect_of("lines_label").right() + 20);
    // The left edge depends on the width of the text, so the right edge is compared with a
    // tolerance for rounding. It keeps the same margin of 10 as the left label.
    EXPECT_DOUBLE_EQ(rect_of("brand_label").right(), 790);
}

TEST_F(WindowTest, MenuButtonsToggleAndClearTheOtherMenu) {
    start();
    EditorWindow& w = app->window();
    click(40, 27);  // File ▾
    EXPECT_TRUE(w.file_menu_open());
    EXPECT_TRUE(shown("file_menu_shadow"));
    // The dismiss area lies over the tool bar: "AI" only closes the File menu.
    click(108, 27);
    EXPECT_FALSE(w.file_menu_open());
    EXPECT_FALSE(w.ai_menu_open());
    click(108, 27);
    EXPECT_TRUE(w.ai_menu_open());
    // The menu lines up with its button's left edge at 78 and opens 3 below the button's bottom
    // edge at 42.
    EXPECT_EQ(rect_of("ai_menu_shadow"), QRectF(78, 45, 160, 253));
    // A click on the menu's padding or a separator falls through to the dismiss area.
    click(80, 47);
    EXPECT_FALSE(w.ai_menu_open());
    click(108, 27);
    // 158 is the middle of the menu, 78 + 160 / 2, so this click is well inside the box and closes
    // the menu only because the separator takes no input.
    click(158, 45 + 72);  // the first separator line
    EXPECT_FALSE(w.ai_menu_open());
    // The application may open both; the AI menu's dismiss area then covers the File menu.
    w.set_file_menu_open(true);
    w.set_ai_menu_open(true);
    turn();
    click(400, 400);
    EXPECT_TRUE(w.file_menu_open());
    EXPECT_FALSE(w.ai_menu_open());
}

TEST_F(WindowTest, DismissingAMenuLeavesTheDocumentAlone) {
    start();
    type("keep me");
    const int cursor = item("document_input")->property("cursorPosition").toInt();
    click(40, 27);
    click(400, 300);  // on the document, under the dismiss area
    EXPECT_FALSE(app->window().file_menu_open());
    EXPECT_EQ(item("document_input")->property("cursorPosition").toInt(), cursor);
    EXPECT_EQ(app->window().document_text(), "keep me");
}

TEST_F(WindowTest, ClosedMenusAreReallyDestroyed) {
    start();
    click(40, 27);
    // A QPointer turns null when its object is destroyed, so the loop below can watch the menu go
    // without touching a dangling pointer.
    QPointer<QQuickItem> menu = item("file_menu_shadow");
    ASSERT_FALSE(menu.isNull());
    click(400, 300);
    // Destruction may come some turns after the click, so up to five are allowed. A menu that was
    // merely hidden would keep the pointer set and fail the test.
    for (int i = 0; i < 5 && !menu.isNull(); ++i) turn();
    EXPECT_TRUE(menu.isNull());
}

TEST_F(WindowTest, SaveIsDisabledUntilTheDocumentIsModified) {
    start();
    int saves = 0;
    app->window().on(Callback::SaveFile, [&] { ++saves; });
    click(40, 27);
    EXPECT_EQ(item("file_save_label")->property("color").value<QColor>(), QColor("#555558"));
    // Since this click closes the menu as well, the File button has to be clicked again below
    // before the enabled row can be tried.
    click(80, 136);  // "Save": not taken, the dismiss area closes the menu
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(app->window().file_menu_open());
    type("x");
    click(40, 27);
    EXPECT_EQ(item("file_save_label")->property("color").value<QColor>(), QColor("#e8e8ea"));
    click(80, 136);
    // The same point now reaches the row: one click gives exactly one callback, and the menu
    // closes.
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(app->window().file_menu_open());
}

TEST_F(WindowTest, HoverHighlightsARowAtOnce) {
    start();
    click(40, 27);
    move(80, 65);
    // The colour is read straight after the move, with no extra turn, so a highlight that faded in
    // would still show an in-between value.
    EXPECT_EQ(item("file_new_row")->property("color").value<QColor>(), QColor("#2e2e32"));
    EXPECT_EQ(item("file_open_row")->property("color").value<QColor>(), QColor(Qt::transparent));
    // The menu starts at y 45, so this is y 82, just past the first row. The highlight must go
    // even though the pointer is still inside the menu.
    move(80, 45 + 37);  // the gap between two rows
    EXPECT_EQ(item("file_new_row")->property("color").value<QColor>(), QColor(Qt::transparent));
}

TEST_F(WindowTest, NothingBeneathAnOpenMenuOrDialogReactsToThePointer) {
    start();
    QQuickItem* ai_button = item("ai_button");
    move(108, 27);
    // First show that the button does react when nothing covers it; without this the later checks
    // would pass even if hovering never worked.
    EXPECT_EQ(ai_button->property("color").value<QColor>(), QColor("#4a3a6a"));
    move(400, 300);
    EXPECT_EQ(ai_button->property("color").value<QColor>(), QColor("#3d2d5a"));
    click(40, 27);  // the File menu's dismiss area now covers the tool bar
    move(108, 27);
    EXPECT_EQ(ai_button->property("color").value<QColor>(), QColor("#3d2d5a"));
    click(400, 300);
    // The dialog is opened from the application's side, so its backdrop alone has to keep the
    // pointer from the tool bar; the File menu was closed by the click before.
    app->window().set_show_save_dialog(true);
    turn();
    move(108, 27);
    EXPECT_EQ(ai_button->property("color").value<QColor>(), QColor("#3d2d5a"));
}

TEST_F(WindowTest, LightThemeFromTheHostAndScaleTwo) {
    StartOptions options;
    options.scale = 2.0f;
    options.color_scheme = ipc::ColorScheme::Light;
    start(options);
    EXPECT_TRUE(app->window().light_theme());
    EXPECT_EQ(app->window().ui_scale(), 2.0f);
    // pixel() and rect_of() work in physical pixels here, while click() takes logical ones. This
    // is logical (400, 300), and the next point is logical (400, 595) in the status bar.
    EXPECT_EQ(rgb(0xfafafa), pixel(800, 600));
    EXPECT_EQ(rgb(0x2196f3), pixel(800, 1190));
    click(40, 27);  // logical; the button spans 20..140 x 12..72 physical
    // Twice the logical box of 10, 45, 140 x 145.
    EXPECT_EQ(rect_of("file_menu_shadow"), QRectF(20, 90, 280, 290));
    EXPECT_EQ(rect_of("file_save_as_row"), QRectF(28, 308, 264, 64));
    // Closes the File menu first; its dismiss area would otherwise take the click on the AI
    // button.
    click(400, 500);
    click(120, 20);  // AI
    EXPECT_EQ(rect_of("ai_menu_shadow"), QRectF(156, 90, 320, 506));
    EXPECT_EQ(item("ai_rewrite_label")->property("font").value<QFont>().pixelSize(), 26);
}

TEST_F(WindowTest, ResizeSetsTheScaleOncePerTurn) {
    start();
    host.send(ipc::Resize{"main", 400, 300, 800, 600, 2.0f});
    // Both messages arrive before the same turn and the later one must win. The physical size
    // stays 800 x 600 while the logical size shrinks, so the scale is 800 / 320 = 2.5.
    host.send(ipc::Resize{"main", 320, 240, 800, 600, 2.5f});
    turn();
    EXPECT_EQ(app->window().ui_scale(), 2.5f);
    // A further turn must not bring back the earlier scale of 2.
    turn();
    EXPECT_EQ(app->window().ui_scale(), 2.5f);
}

TEST_F(WindowTest, ThemeChangeRecoloursAnOpenDialog) {
    start();
    app->window().set_show_save_dialog(true);
    turn();
    EXPECT_EQ(item("save_dialog_box")->property("color").value<QColor>(), QColor("#252528"));
    // The dialog is already open when the theme changes, so its colours have to follow the theme
    // while it is shown, not just when it is created.
    app->window().set_light_theme(true);
    turn();
    EXPECT_EQ(item("save_dialog_box")->property("color").value<QColor>(), QColor("#ffffff"));
    EXPECT_EQ(rgb(0xffffff), pixel(400, 220));
}

TEST_F(WindowTest, CopyAndPasteGoThroughThePasteboard) {
    start();
    type("copy this");
    key(KeyCodeName::A, true);
    key(KeyCodeName::C, true);
    // A second Pasteboard on the same file stands in for another program: reading it shows that
    // the copy really left the window.
    zorvan::framework::Pasteboard board(host.dir() / "zorvan" / "pasteboard.txt");
    auto copied = board.read_text();
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, "copy this");

    // Written behind the window's back, so the paste below gives this text only if the window
    // reads the pasteboard afresh instead of reusing what it copied.
    ASSERT_TRUE(board.write_text(" and more"));
    // Everything is still selected from the copy. End drops the selection and puts the cursor
    // after the text; otherwise the paste would replace it.
    key(KeyCodeName::End);
    key(KeyCodeName::V, true);
    EXPECT_EQ(app->window().document_text(), "copy this and more");
    EXPECT_EQ(app->state().text, "copy this and more");
    EXPECT_TRUE(app->window().is_modified());
}

// The window follows the document edit by edit; whatever the edit, the application must
// be handed the input's own text, and the status bar must count that text.
TEST_F(WindowTest, EveryKindOfEditHandsOnTheInputsOwnText) {
    start();
    EditorWindow& w = app->window();
    QQuickItem* input = item("document_input");
    // Compares three things after each step: the application's state with the window's text, and
    // both status bar counts with a count taken from that same text. The step name tells which
    // edit went wrong.
    const auto expect_in_step = [&](const char* step) {
        const std::string shown = w.document_text();
        EXPECT_EQ(app->state().text, shown) << step;
        const TextCounts counts = count_text(shown);
        EXPECT_EQ(w.char_count(), counts.code_points) << step;
        EXPECT_EQ(w.line_count(), counts.lines) << step;
    };
    // é, 📄 (a surrogate pair), a no-break space and a line separator.
    type(
        "caf\xC3\xA9 \xF0\x9F\x93\x84 one\ntwo\xC2\xA0three\xE2\x80\xA8"
        "four");
    expect_in_step("typing");
    // Control+Home then End puts the cursor at the end of the first line, not of the document, so
    // the edits below fall in the middle of the text.
    key(KeyCodeName::Home, true);
    key(KeyCodeName::End);
    key(KeyCodeName::Backspace);
    key(KeyCodeName::Backspace);
    key(KeyCodeName::Backspace);
    key(KeyCodeName::Backspace);
    // Four presses remove "e", "n", "o" and the space; this fifth one must take both halves of the
    // surrogate pair at once.
    key(KeyCodeName::Backspace);  // " one" and the pair
    EXPECT_EQ(w.document_text(),
              "caf\xC3\xA9 \ntwo\xC2\xA0three\xE2\x80\xA8"
              "four");
    expect_in_step("backspace");
    // Joins the first two lines, so the line count has to fall along with the character count.
    key(KeyCodeName::Delete);  // the line feed
    expect_in_step("delete");

    zorvan::framework::Pasteboard board(host.dir() / "zorvan" / "pasteboard.txt");
    ASSERT_TRUE(board.write_text("p1\np2\n\xF0\x9F\x93\x84"));
    key(KeyCodeName::V, true);
    expect_in_step("paste");
    key(KeyCodeName::Z, true);
    expect_in_step("undo");
    // Redo is called on the input itself, so no key event announces the edit. It also needs its
    // own turn() before the check.
    ASSERT_TRUE(QMetaObject::invokeMethod(input, "redo"));
    turn();
    expect_in_step("redo");

    key(KeyCodeName::A, true);
    // Typing over a selection removes and inserts in one go, here leaving a text shorter than the
    // one replaced.
    type("x\ny");
    EXPECT_EQ(w.document_text(), "x\ny");
    expect_in_step("replacing the selection");

    // Programmatic edits that split a surrogate pair or join one.
    type("\xF0\x9F\x93\x84!");
    // Positions count UTF-16 units: "x" is 0, the line feed 1, "y" 2, the pair 3 and 4, and "!" 5.
    // Removing 3 up to 4 takes the first half and leaves the second on its own.
    ASSERT_TRUE(QMetaObject::invokeMethod(input, "remove", Q_ARG(int, 3), Q_ARG(int, 4)));
    turn();
    expect_in_step("half a pair removed");
    // Puts the first half back in front of the second. A window that converted just the inserted
    // piece would get a lone half; the whole character appears only when its neighbour is
    // considered too.
    ASSERT_TRUE(QMetaObject::invokeMethod(input, "insert", Q_ARG(int, 3),
                                          Q_ARG(QString, QString(QChar(0xD83D)))));
    turn();
    EXPECT_EQ(w.document_text(), "x\ny\xF0\x9F\x93\x84!");
    expect_in_step("the pair joined again");

    // The application's own replacement, then an edit of it.
    app->window().set_document_text("from the application\nsecond");
    turn();
    // Control+End goes to the end of the whole document, so the "!" lands after "second". An
    // application write raises no edit callback, so the state is compared after this typed edit.
    key(KeyCodeName::End, true);
    type("!");
    EXPECT_EQ(app->state().text, "from the application\nsecond!");
    expect_in_step("after a replacement");
}

// Shift+Tab is Backtab, which types nothing: "ab", Shift+Tab, "c" never makes "ab\tc".
// Tab alone types its tab.
TEST_F(WindowTest, ShiftTabTypesNoTabIntoTheDocument) {
    start();
    EditorWindow& w = app->window();
    type("ab");
    // Sent as single events so that Shift is held down across the Tab, whose event still carries a
    // tab as its text.
    send(input::key_down(KeyCodeName::Shift, std::nullopt));
    send(input::key_down(KeyCodeName::Tab, "\t"));
    send(input::key_up(KeyCodeName::Tab));
    send(input::key_up(KeyCodeName::Shift));
    type("c");
    EXPECT_EQ(w.document_text(), "abc");
    EXPECT_EQ(app->state().text, "abc");
    // The counterpart: without Shift the same key must still type its tab.
    key(KeyCodeName::Tab);
    type("d");
    EXPECT_EQ(app->state().text, "abc\td");
}

TEST_F(WindowTest, SelectionColoursFollowTheTheme) {
    start();
    QQuickItem* input = item("document_input");
    EXPECT_EQ(input->property("selectionColor").value<QColor>(), QColor("#264f78"));
    EXPECT_EQ(input->property("selectedTextColor").value<QColor>(), QColor("#ffffff"));
    app->window().set_light_theme(true);
    turn();
    EXPECT_EQ(input->property("selectionColor").value<QColor>(), QColor("#bbdefb"));
}

TEST_F(WindowTest, ALongDocumentKeepsTheCursorInViewAndScrollsWithTheWheel) {
    start();
    std::string text;
    for (int i = 0; i < 100; ++i) text += "l" + std::to_string(i % 10) + "\n";
    type(text);
    EXPECT_EQ(app->window().line_count(), 101);
    QQuickItem* view = item("document_view");
    QQuickItem* input = item("document_input");
    const qreal content_y = view->property("contentY").toReal();
    EXPECT_GT(content_y, 0);
    const QRectF cursor = input->property("cursorRectangle").toRectF();
    // The cursor has to lie within the visible stretch of the content, which runs from contentY to
    // contentY plus the view's height.
    EXPECT_GE(cursor.y(), content_y);
    EXPECT_LE(cursor.bottom(), content_y + view->height());
    // No scroll bars: the wheel alone moves the text.
    host.send(ipc::Input{"main", ipc::Scroll{{400, 300}, ipc::ScrollDelta::lines(0, 5), {}, 2}});
    turn();
    EXPECT_LT(view->property("contentY").toReal(), content_y);
    // Far more lines than the document has: the view must stop at the top and not scroll past it.
    host.send(ipc::Input{"main", ipc::Scroll{{400, 300}, ipc::ScrollDelta::lines(0, 500), {}, 3}});
    turn();
    EXPECT_EQ(view->property("contentY").toReal(), 0);
}

TEST_F(WindowTest, AssistiveTechnologySeesTheTextsAndTheInput) {
    start();
    // The File menu is opened because its labels, listed below, exist only while it is open.
    click(40, 27);
    const std::pair<const char*, const char*> texts[] = {
        {"file_button_label", "File \xE2\x96\xBE"},
        {"ai_button_label", "AI"},
        {"lines_label", "Lines: 1"},
        {"chars_label", "Characters: 0"},
        {"brand_label", "Zorvan Text Editor"},
        {"file_new_label", "New"},
        {"file_save_as_label", "Save As..."},
    };
    for (const auto& [name, label] : texts) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item(name));
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), label) << name;
    }
    QAccessibleInterface* input = QAccessible::queryAccessibleInterface(item("document_input"));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->role(), QAccessible::EditableText);
    EXPECT_FALSE(input->state().readOnly);
    for (const char* name : {"file_button", "file_button_touch", "file_new_row", "tool_bar"}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item(name));
        // An item counts as silent if it has no accessible interface, no role or just the generic
        // client role, or is marked invisible. Boxes and touch areas must be silent and nameless,
        // or a screen reader would meet them in addition to their labels.
        const bool silent = a == nullptr || a->role() == QAccessible::NoRole ||
                            a->role() == QAccessible::Client || a->state().invisible;
        EXPECT_TRUE(silent) << name << " role " << (a ? int(a->role()) : -1);
        EXPECT_TRUE(a == nullptr || a->text(QAccessible::Name).isEmpty()) << name;
    }
}

TEST_F(WindowTest, CloseEndsTheLoopWithoutAnotherFrame) {
    start();
    const auto before = frames.size();
    host.send(ipc::CloseWindow{"main"});
    // turn() reports false once the loop has ended. The frame count taken before the close must
    // not have grown by then.
    EXPECT_FALSE(turn());
    EXPECT_EQ(frames.size(), before);
}

}  // namespace
}  // namespace scribepad
