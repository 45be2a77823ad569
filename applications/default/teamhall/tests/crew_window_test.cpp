// The crew window as the application drives it and the user meets it: its public
// interface, the editor that selected_kind names, the directive tree and its click rule,
// the text fields, the delete dialog, geometry at two scales and both appearances.
#include <QtGui/QAccessible>
#include <QtCore/QTimer>
#include <QtGui/QFont>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "window_fixture.hpp"

namespace teamhall {
namespace {

using namespace testsupport;
using crew::DirectiveRow;
using crew::RoleRow;
using ipc::KeyCodeName;

class WindowTest : public CrewWindowTest {
  protected:
    DirectiveRow directive(const char* id, bool expanded = false, bool selected = false) {
        return {"", id, QStringLiteral("Directive ") + id, 0, expanded, selected};
    }
    RoleRow role(const char* id, const char* of, bool selected = false) {
        return {"low", "", of, id, QStringLiteral("Role ") + id, "", selected};
    }
    std::vector<QString> texts(const char* name) const {
        std::vector<std::pair<double, QString>> found;
        for (QQuickItem* i : items(name)) found.emplace_back(rect(i).y(), i->property("text").toString());
        std::sort(found.begin(), found.end());
        std::vector<QString> out;
        for (auto& [y, text] : found) out.push_back(text);
        return out;
    }
};

TEST_F(WindowTest, PublicInterfaceStartsAtItsDefaults) {
    start();
    CrewWindow& w = *window;
    EXPECT_EQ(w.selected_kind(), "none");
    for (const std::string& value :
         {w.selected_directive_id(), w.selected_role_id(), w.delete_target_name(), w.delete_warning(),
          w.directive_id(), w.directive_name(), w.directive_description(), w.directive_body(),
          w.role_id(), w.role_directive_id(), w.role_name(), w.role_description(), w.role_autonomy(),
          w.role_tools(), w.role_body(), w.role_tasks(), w.role_learnings(), w.prime_directive(),
          w.tool_search_text()}) {
        EXPECT_EQ(value, "");
    }
    for (bool flag : {w.delete_dialog_visible(), w.instructions_expanded(), w.tasks_expanded(),
                      w.learnings_expanded(), w.tool_picker_open(), w.light_appearance()}) {
        EXPECT_FALSE(flag);
    }
    for (float length : {w.directive_body_height(), w.role_body_height(), w.tasks_height(),
                         w.learnings_height(), w.prime_directive_height()}) {
        EXPECT_EQ(length, 0.0f);
    }
    EXPECT_EQ(w.role_autonomy_index(), 0);
    EXPECT_EQ(w.ui_scale(), 1.0f);
    EXPECT_EQ(w.autonomy_options(), (std::vector<std::string>{"low", "medium", "high"}));
    EXPECT_EQ(w.editor_area_width(), 960.0f - 221.0f);
    EXPECT_EQ(w.editor_area_height(), 600.0f);
}

TEST_F(WindowTest, EveryPropertyWrittenReadsBack) {
    start();
    CrewWindow& w = *window;
    w.set_selected_directive_id("d1");
    w.set_selected_role_id("r1");
    w.set_directive_id("d2");
    w.set_role_id("r2");
    w.set_role_directive_id("d3");
    w.set_role_name("Scout");
    w.set_role_description("looks ahead");
    w.set_role_autonomy("high");
    w.set_role_autonomy_index(2);
    w.set_role_tools("search,write");
    w.set_role_body("body");
    w.set_role_body_height(42);
    w.set_role_tasks("tasks");
    w.set_tasks_height(63);
    w.set_role_learnings("learned");
    w.set_learnings_height(84);
    w.set_instructions_expanded(true);
    w.set_tasks_expanded(true);
    w.set_learnings_expanded(true);
    w.set_tool_search_text("sea");
    w.set_tool_picker_open(true);
    w.set_prime_directive_height(21);
    w.set_directive_body_height(126);
    EXPECT_EQ(w.selected_directive_id(), "d1");
    EXPECT_EQ(w.selected_role_id(), "r1");
    EXPECT_EQ(w.directive_id(), "d2");
    EXPECT_EQ(w.role_id(), "r2");
    EXPECT_EQ(w.role_directive_id(), "d3");
    EXPECT_EQ(w.role_name(), "Scout");
    EXPECT_EQ(w.role_description(), "looks ahead");
    EXPECT_EQ(w.role_autonomy(), "high");
    EXPECT_EQ(w.role_autonomy_index(), 2);
    EXPECT_EQ(w.role_tools(), "search,write");
    EXPECT_EQ(w.role_body(), "body");
    EXPECT_EQ(w.role_body_height(), 42.0f);
    EXPECT_EQ(w.role_tasks(), "tasks");
    EXPECT_EQ(w.tasks_height(), 63.0f);
    EXPECT_EQ(w.role_learnings(), "learned");
    EXPECT_EQ(w.learnings_height(), 84.0f);
    EXPECT_TRUE(w.instructions_expanded());
    EXPECT_TRUE(w.tasks_expanded());
    EXPECT_TRUE(w.learnings_expanded());
    EXPECT_EQ(w.tool_search_text(), "sea");
    EXPECT_TRUE(w.tool_picker_open());
    EXPECT_EQ(w.prime_directive_height(), 21.0f);
    EXPECT_EQ(w.directive_body_height(), 126.0f);
}

TEST_F(WindowTest, SelectedKindChoosesTheEditorAndTheDialogGoesOverEach) {
    start();
    struct Case {
        const char* kind;
        const char* shown;  // nullptr: the editor area stays empty
    };
    const Case cases[] = {
        {"none", "empty_hint"},     {"prime", "prime_editor"}, {"directive", "directive_editor"},
        {"Prime", nullptr},         {"", nullptr},             {"role", nullptr},
    };
    const char* editors[] = {"empty_hint", "prime_editor", "directive_editor"};
    for (const Case& c : cases) {
        for (bool dialog : {false, true}) {
            window->set_selected_kind(c.kind);
            window->set_delete_dialog_visible(dialog);
            turn();
            for (const char* editor : editors) {
                EXPECT_EQ(shown(editor), c.shown != nullptr && std::string(editor) == c.shown)
                    << c.kind << " " << editor;
            }
            EXPECT_EQ(shown("dialog_backdrop"), dialog) << c.kind;
            if (dialog) {
                EXPECT_GT(item("dialog_backdrop")->z() + 1, 0);
                // Drawn over the editor: the dialog's slot is the editor area's last child.
                auto kids = item("editor_area")->childItems();
                EXPECT_EQ(kids.back()->objectName(), "delete_dialog_slot");
            }
        }
    }
    // Only the exact "prime" selects the prime entry.
    window->set_selected_kind("Prime");
    turn();
    EXPECT_EQ(colour_of("prime_entry"), QColor(Qt::transparent));
    window->set_selected_kind("prime");
    turn();
    EXPECT_EQ(colour_of("prime_entry"), QColor("#4a9eff"));
    EXPECT_EQ(colour_of("prime_glyph"), QColor("#ffffff"));
    EXPECT_EQ(colour_of("prime_label"), QColor("#ffffff"));
}

TEST_F(WindowTest, DirectiveClickRule) {
    start();
    struct Case {
        bool expanded, selected;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {false, false, {"select_directive(d1)", "toggle_directive_expanded(d1)"}},
        {false, true, {"select_directive(d1)", "toggle_directive_expanded(d1)"}},
        {true, false, {"select_directive(d1)"}},
        {true, true, {"toggle_directive_expanded(d1)"}},
    };
    directives->replace_all({directive("d0"), directive("d1")});
    for (const Case& c : cases) {
        directives->replace_row(1, directive("d1", c.expanded, c.selected));
        turn();
        take_calls();
        click_on(items("directive_header")[1]);
        EXPECT_EQ(take_calls(), c.calls) << c.expanded << c.selected;
    }
}

TEST_F(WindowTest, RolesShowUnderTheirDirectiveInModelOrder) {
    start();
    directives->replace_all({directive("a", true), directive("b", true), directive("c")});
    roles->replace_all({role("r1", "b"), role("r2", "a"), role("r3", "nowhere"), role("r4", "b"),
                        role("r5", "c")});
    turn();
    EXPECT_EQ(texts("role_label"),
              (std::vector<QString>{"Role r2", "Role r1", "Role r4"}));
    auto headers = items("directive_header");
    ASSERT_EQ(headers.size(), 3u);
    // a: one role; b: two; the "+ Role" lines between.
    const auto add_roles = items("add_role_button");
    ASSERT_EQ(add_roles.size(), 2u);
    // A role that moves to another directive moves in the tree, without a reset.
    roles->replace_row(2, role("r3", "a"));
    turn();
    EXPECT_EQ(texts("role_label"),
              (std::vector<QString>{"Role r2", "Role r3", "Role r1", "Role r4"}));
    // "+ Role" has a hover fill; the lines have none.
    QQuickItem* add_role = items("add_role_button").back();
    EXPECT_EQ(add_role->property("color").value<QColor>(), QColor(Qt::transparent));
    move(static_cast<float>(rect(add_role).center().x()), static_cast<float>(rect(add_role).center().y()));
    EXPECT_EQ(add_role->property("color").value<QColor>(), QColor("#2e2e32"));
    move(600, 300);
    EXPECT_EQ(add_role->property("color").value<QColor>(), QColor(Qt::transparent));
    click_on(items("add_role_touch").back());
    click_on(items("role_touch").back());
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"create_role(b)", "select_role(b,r4)"}));
}

// An open directive builds its own roles only, and keeps each one's line while its row
// changes in place; a role that changes directive goes from one to the other, and rows
// that come and go take their lines with them.
TEST_F(WindowTest, OpenDirectiveBuildsOnlyItsRolesAndKeepsTheirLines) {
    start();
    directives->replace_all({directive("a", true), directive("b", true), directive("c")});
    roles->replace_all({role("r1", "a"), role("r2", "c"), role("r3", "b"), role("r4", "a"),
                        role("r5", "c"), role("r6", "c")});
    turn();
    EXPECT_EQ(items("role_slot").size(), 3u);
    EXPECT_EQ(texts("role_label"), (std::vector<QString>{"Role r1", "Role r4", "Role r3"}));
    auto line_of = [&](const char* id) -> QQuickItem* {
        for (QQuickItem* line : items("role_entry")) {
            if (line->property("role_id").toString() == id) return line;
        }
        return nullptr;
    };
    QPointer<QQuickItem> r1 = line_of("r1"), r3 = line_of("r3");
    ASSERT_TRUE(r1 && r3);
    // In place: the same line, showing the new fields.
    roles->replace_row(0, {"high", "", "a", "r1", "First", "", true});
    turn();
    ASSERT_FALSE(r1.isNull());
    EXPECT_EQ(line_of("r1"), r1.data());
    EXPECT_TRUE(r1->property("selected").toBool());
    EXPECT_EQ(texts("role_label"), (std::vector<QString>{"First", "Role r4", "Role r3"}));
    // r4 moves from a to b (after r3 there, as in the roles) and r3 keeps its line.
    roles->replace_row(3, role("r4", "b"));
    turn();
    EXPECT_EQ(texts("role_label"), (std::vector<QString>{"First", "Role r3", "Role r4"}));
    EXPECT_EQ(line_of("r3"), r3.data());
    EXPECT_EQ(line_of("r1"), r1.data());
    // Into the closed directive: it leaves the tree until c opens.
    roles->replace_row(2, role("r3", "c"));
    turn();
    EXPECT_EQ(texts("role_label"), (std::vector<QString>{"First", "Role r4"}));
    directives->replace_row(2, directive("c", true));
    turn();
    EXPECT_EQ(texts("role_label"),
              (std::vector<QString>{"First", "Role r4", "Role r2", "Role r3", "Role r5", "Role r6"}));
    EXPECT_EQ(items("role_slot").size(), 6u);
    // Rows that come and go.
    roles->append_row(role("r7", "a"));
    roles->remove_row(1);
    turn();
    EXPECT_EQ(texts("role_label"),
              (std::vector<QString>{"First", "Role r7", "Role r4", "Role r3", "Role r5", "Role r6"}));
    EXPECT_EQ(items("role_slot").size(), 6u);
    EXPECT_EQ(line_of("r1"), r1.data());
    // A role of no directive shown is built nowhere.
    roles->append_row(role("r8", "nowhere"));
    turn();
    EXPECT_EQ(items("role_slot").size(), 6u);
}

TEST_F(WindowTest, TreeAndPanesGeometry) {
    start();
    directives->replace_all({directive("a", true), directive("b"), directive("c", true)});
    roles->replace_all({role("r1", "a"), role("r2", "a"), role("r3", "b")});
    turn();
    auto rows = items("directive_row");
    ASSERT_EQ(rows.size(), 3u);
    std::sort(rows.begin(), rows.end(), [](auto* l, auto* r) { return rect(l).y() < rect(r).y(); });
    EXPECT_EQ(rect(rows[0]).height(), 34 + 30 * 2 + 28);
    EXPECT_EQ(rect(rows[1]).height(), 34);
    EXPECT_EQ(rect(rows[2]).height(), 34 + 28);
    EXPECT_EQ(rect(rows[1]).y(), rect(rows[0]).bottom() + 1);
    EXPECT_EQ(rect(rows[2]).y(), rect(rows[1]).bottom() + 1);
    EXPECT_EQ(rect(rows[0]).topLeft(), QPointF(8, 84));
    EXPECT_EQ(rect(rows[0]).width(), 204);
    EXPECT_EQ(rect_of("sidebar"), QRectF(0, 0, 220, 600));
    EXPECT_EQ(rect_of("sidebar_divider"), QRectF(220, 0, 1, 600));
    EXPECT_EQ(rect_of("editor_area"), QRectF(221, 0, 739, 600));
    EXPECT_EQ(rect_of("sidebar_header"), QRectF(8, 8, 204, 36));
    EXPECT_EQ(rect_of("prime_entry"), QRectF(8, 46, 204, 36));
    // While the rows fit, "+ Directive" sits at the bottom of the list.
    EXPECT_EQ(rect_of("add_directive_button"), QRectF(8, 560, 204, 32));
    EXPECT_EQ(rect_of("add_directive_label").x(), 18);
    EXPECT_EQ(rect(items("expand_glyph")[0]).x() - rect(rows[0]).x(), 10);
    EXPECT_EQ(rect(items("directive_label")[0]).x() - rect(rows[0]).x(), 28);
    EXPECT_EQ(rect(items("role_bullet")[0]).x() - rect(rows[0]).x(), 28);
    EXPECT_EQ(rect(items("role_label")[0]).x() - rect(rows[0]).x(), 46);
    EXPECT_EQ(window->minimum_width(), 221.0f);
    EXPECT_EQ(window->minimum_height(), 92.0f);
    // Once they do not, it follows the last row and the list scrolls.
    std::vector<DirectiveRow> many;
    for (int i = 0; i < 30; ++i) many.push_back(directive("m"));
    directives->replace_all(many);
    turn();
    rows = items("directive_row");
    ASSERT_EQ(rows.size(), 30u);
    double last = 0;
    for (QQuickItem* row : rows) last = std::max(last, rect(row).bottom());
    // The empty spacer between them keeps its two 1 px gaps.
    EXPECT_EQ(rect_of("add_directive_button").y(), last + 2);
    EXPECT_EQ(item("directive_list")->property("contentHeight").toDouble(), 30 * 34 + 31 + 32);
}

class ScaledWindowTest : public WindowTest {};

TEST_F(ScaledWindowTest, DoubleScaleKeepsOnePixelLines) {
    // The window is 960 x 600 logical, so 1920 x 1200 physical.
    start({.scale = 2.0f});
    directives->replace_all({directive("a", true), directive("b")});
    roles->replace_all({role("r1", "a")});
    turn();
    auto rows = items("directive_row");
    ASSERT_EQ(rows.size(), 2u);
    std::sort(rows.begin(), rows.end(), [](auto* l, auto* r) { return rect(l).y() < rect(r).y(); });
    EXPECT_EQ(rect(rows[0]).height(), (34 + 30 + 28) * 2);
    EXPECT_EQ(rect(rows[1]).y(), rect(rows[0]).bottom() + 1);
    EXPECT_EQ(rect(rows[0]).topLeft(), QPointF(16, 168));
    EXPECT_EQ(rect_of("sidebar"), QRectF(0, 0, 440, 1200));
    EXPECT_EQ(rect_of("sidebar_divider"), QRectF(440, 0, 1, 1200));
    EXPECT_EQ(rect_of("editor_area"), QRectF(441, 0, 1920 - 441, 1200));
    EXPECT_EQ(rect_of("add_directive_button"), QRectF(16, 1200 - 80, 408, 64));
    EXPECT_EQ(rect(items("role_label")[0]).x() - rect(rows[0]).x(), 92);
    EXPECT_EQ(window->minimum_width(), 441.0f);
    EXPECT_EQ(window->minimum_height(), 184.0f);
    window->set_selected_kind("directive");
    turn();
    EXPECT_EQ(rect_of("body_divider").height(), 1);
    EXPECT_EQ(rect_of("header_row"), QRectF(441 + 40, 40, 1479 - 80, 64));
    EXPECT_EQ(rect_of("name_editor").height(), 64);
    EXPECT_EQ(rect_of("body_editor").bottom(), 1200 - 40);
    EXPECT_EQ(item("name_editor_single_line_input")->property("font").value<QFont>().pixelSize(), 26);
    EXPECT_EQ(item("name_editor")->property("radius").toDouble(), 12);
}

TEST_F(WindowTest, DirectiveEditorGeometryAndTexts) {
    start();
    window->set_selected_kind("directive");
    turn();
    const double ax = 221;
    EXPECT_EQ(text_of("heading_text"), "Directive");
    EXPECT_EQ(rect_of("header_row"), QRectF(ax + 20, 20, 739 - 40, 32));
    EXPECT_EQ(rect_of("name_row"), QRectF(ax + 20, 62, 699, 32));
    EXPECT_EQ(rect_of("description_row"), QRectF(ax + 20, 104, 699, 32));
    EXPECT_EQ(rect_of("body_divider"), QRectF(ax + 20, 146, 699, 1));
    EXPECT_EQ(rect_of("body_editor"), QRectF(ax + 20, 157, 699, 600 - 20 - 157));
    EXPECT_EQ(rect_of("name_label"), QRectF(ax + 20, 62, 60, 32));
    EXPECT_EQ(rect_of("name_editor"), QRectF(ax + 88, 62, 699 - 68, 32));
    const QRectF button = rect_of("delete_button");
    EXPECT_EQ(button.right(), ax + 20 + 699);
    EXPECT_EQ(button.height(), 32);
    EXPECT_EQ(button.width(), std::ceil(item("delete_button_label")->implicitWidth()) + 24);
    EXPECT_EQ(text_of("name_label"), "Name");
    EXPECT_EQ(text_of("description_label"), "Desc");
    EXPECT_EQ(text_of("name_editor_placeholder_text"), "Directive name");
    EXPECT_EQ(text_of("description_editor_placeholder_text"), "Short description");
    EXPECT_EQ(text_of("body_editor_placeholder_text"), "Directive instructions...");
    EXPECT_TRUE(shown("body_editor_multi_line_input"));
    EXPECT_FALSE(shown("body_editor_single_line_input"));
    EXPECT_TRUE(shown("name_editor_single_line_input"));
    EXPECT_EQ(rect_of("name_editor_single_line_input"), QRectF(ax + 94, 68, 699 - 68 - 12, 20));
    // A long name elides, and "Delete" stays in the row.
    window->set_directive_name(std::string(300, 'W'));
    turn();
    EXPECT_EQ(rect_of("delete_button"), button);
    EXPECT_LE(rect_of("heading_text").right(), button.left());
    EXPECT_TRUE(item("heading_text")->property("truncated").toBool());
    click_on("delete_button");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"request_delete()"}));
}

TEST_F(WindowTest, TypingRaisesEditedOnceWithTheWholeTextAndWritesDoNot) {
    start();
    window->set_selected_kind("directive");
    window->set_directive_name("Old");
    window->set_directive_body("first line");
    turn();
    EXPECT_EQ(text_of("heading_text"), "Old");
    EXPECT_TRUE(take_calls().empty());
    click_on("name_editor");
    key(KeyCodeName::End);
    type("er");
    EXPECT_EQ(take_calls(),
              (std::vector<std::string>{"directive_name_edited(Olde)", "directive_name_edited(Older)"}));
    EXPECT_EQ(window->directive_name(), "Older");
    EXPECT_EQ(text_of("heading_text"), "Older");
    // The application's write reaches the field and raises nothing.
    window->set_directive_name("Fresh");
    turn();
    EXPECT_EQ(item("name_editor_single_line_input")->property("text").toString(), "Fresh");
    EXPECT_TRUE(take_calls().empty());
    // Typing still follows the property after the application's write.
    type("x");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"directive_name_edited(Freshx)"}));
    // Return in a one-line field inserts nothing and raises the field's accepted; a
    // timer's start slot stands in as the listener.
    QTimer name_accepted, body_accepted;
    for (QTimer* t : {&name_accepted, &body_accepted}) t->setInterval(std::chrono::hours(1));
    ASSERT_TRUE(QObject::connect(item("name_editor"), SIGNAL(accepted()), &name_accepted, SLOT(start())));
    ASSERT_TRUE(QObject::connect(item("body_editor"), SIGNAL(accepted()), &body_accepted, SLOT(start())));
    key(KeyCodeName::Enter);
    EXPECT_EQ(window->directive_name(), "Freshx");
    EXPECT_TRUE(take_calls().empty());
    EXPECT_TRUE(name_accepted.isActive());
    // The multi-line body takes Return as a new line.
    click_on("body_editor");
    key(KeyCodeName::End);
    type("\nz");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"directive_body_edited(first line\n)",
                                                      "directive_body_edited(first line\nz)"}));
    EXPECT_EQ(window->directive_body(), "first line\nz");
    EXPECT_FALSE(body_accepted.isActive());
    window->set_directive_body("");
    turn();
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(item("body_editor_multi_line_input")->property("text").toString(), "");
}

TEST_F(WindowTest, PlaceholdersComeAndGo) {
    start();
    window->set_selected_kind("prime");
    turn();
    EXPECT_EQ(text_of("prime_text_editor_placeholder_text"), "Enter prime directive instructions...");
    EXPECT_EQ(colour_of("prime_text_editor_placeholder_text"), QColor("#888890"));
    click_on("prime_text_editor");
    type("a");
    EXPECT_FALSE(shown("prime_text_editor_placeholder_text"));
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"prime_directive_edited(a)"}));
    EXPECT_EQ(window->prime_directive(), "a");
    key(KeyCodeName::Backspace);
    EXPECT_TRUE(shown("prime_text_editor_placeholder_text"));
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"prime_directive_edited()"}));
    window->set_prime_directive("loaded");
    turn();
    EXPECT_FALSE(shown("prime_text_editor_placeholder_text"));
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(WindowTest, PrimeEditorGeometryAndScrollExtent) {
    start();
    window->set_selected_kind("prime");
    turn();
    const double ax = 221;
    const QRectF title = rect_of("prime_title");
    EXPECT_EQ(title.topLeft(), QPointF(ax + 20, 20));
    EXPECT_EQ(text_of("prime_title"), "Prime Directive");
    const QRectF line = rect_of("prime_divider");
    EXPECT_EQ(line, QRectF(ax + 20, title.bottom() + 12, 699, 1));
    const QRectF field = rect_of("prime_text_editor");
    EXPECT_EQ(field, QRectF(ax + 20, line.bottom() + 12, 699, 600 - 20 - (line.bottom() + 12)));
    QQuickItem* scroll = item("prime_text_editor_multi_line_scroll");
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(rect(scroll), field.adjusted(6, 6, -6, -6));
    EXPECT_EQ(scroll->property("contentHeight").toDouble(), field.height() - 12);
    window->set_prime_directive_height(2000);
    turn();
    EXPECT_EQ(scroll->property("contentHeight").toDouble(), 2000);
    EXPECT_EQ(item("prime_text_editor_multi_line_input")->height(), 2000);
    EXPECT_EQ(rect_of("prime_text_editor"), field);
}

TEST_F(WindowTest, EmptyHintIsCentred) {
    start();
    QQuickItem* hint = item("hint_text");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->property("text").toString(), "Select a directive or role to edit.");
    const QRectF r = rect(hint);
    EXPECT_EQ(r.left(), 221);
    EXPECT_EQ(r.width(), 739);
    EXPECT_EQ(r.center().y(), 300);
    EXPECT_EQ(colour_of("hint_text"), QColor("#888890"));
}

TEST_F(WindowTest, DeleteDialogTextsAndClicks) {
    start();
    struct Case {
        const char* name;
        const char* warning;
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        {"Scout", "", "Delete \"Scout\"?", "This cannot be undone."},
        {"Ops", "This will also delete 2 roles.", "Delete \"Ops\"?",
         "This will also delete 2 roles. This cannot be undone."},
        {"", "", "Delete \"\"?", "This cannot be undone."},
    };
    window->set_delete_dialog_visible(true);
    for (const Case& c : cases) {
        window->set_delete_target_name(c.name);
        window->set_delete_warning(c.warning);
        turn();
        EXPECT_EQ(text_of("title_text"), c.title);
        EXPECT_EQ(text_of("body_text"), c.body);
    }
    const QRectF card = rect_of("card");
    EXPECT_EQ(card, QRectF(221 + (739 - 320) / 2.0, (600 - 160) / 2.0, 320, 160));
    const QRectF confirm = rect_of("confirm_button");
    const QRectF cancel = rect_of("cancel_button");
    EXPECT_EQ(confirm.right(), card.left() + 300);
    EXPECT_EQ(confirm.bottom(), card.bottom() - 20);
    EXPECT_EQ(cancel.right(), confirm.left() - 8);
    EXPECT_EQ(text_of("cancel_button_label"), "Cancel");
    EXPECT_EQ(text_of("confirm_button_label"), "Delete");
    // The dialog only raises; the flag is the application's.
    const std::pair<QPointF, const char*> clicks[] = {
        {{300, 20}, "cancel_delete()"},                                 // the dimmed area
        {card.center(), "cancel_delete()"},                             // the card itself
        {{card.left() + 5, card.top() + 5}, "cancel_delete()"},         // its corner
        {rect_of("title_text").center(), "cancel_delete()"},            // its title
        {cancel.center(), "cancel_delete()"},
        {confirm.center(), "confirm_delete()"},
    };
    for (const auto& [at, expected] : clicks) {
        click(static_cast<float>(at.x()), static_cast<float>(at.y()));
        EXPECT_EQ(take_calls(), (std::vector<std::string>{expected})) << at.x() << "," << at.y();
        EXPECT_TRUE(shown("dialog_backdrop"));
    }
    // The sidebar is not covered.
    click_on("add_directive_touch");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"create_directive()"}));
}

TEST_F(WindowTest, ReplacedRowKeepsItsDelegate) {
    start();
    directives->replace_all({directive("a"), directive("b")});
    turn();
    auto rows = items("directive_row");
    ASSERT_EQ(rows.size(), 2u);
    QPointer<QQuickItem> second = rows[0]->property("directive_id").toString() == "b" ? rows[0] : rows[1];
    directives->replace_row(1, directive("b", false, true));
    turn();
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->property("selected").toBool());
    EXPECT_EQ(items("directive_row").size(), 2u);
    bool still_there = false;
    for (QQuickItem* row : items("directive_row")) still_there |= row == second.data();
    EXPECT_TRUE(still_there);
    directives->append_row(directive("c"));
    directives->remove_row(0);
    turn();
    EXPECT_EQ(texts("directive_label"), (std::vector<QString>{"Directive b", "Directive c"}));
}

TEST_F(WindowTest, ColoursInTheDarkAppearance) {
    start();
    directives->replace_all({directive("a", false, true), directive("b")});
    turn();
    EXPECT_EQ(pixel(100, 590), rgb(0x252528));  // the sidebar, under the list
    EXPECT_EQ(pixel(220, 300), rgb(0x3a3a3e));  // the divider
    EXPECT_EQ(pixel(600, 50), rgb(0x1c1c1e));   // the editor area
    EXPECT_EQ(pixel(200, 84 + 17), rgb(0x4a9eff));  // the selected directive's line
    EXPECT_EQ(colour_of("header_title"), QColor("#e8e8ea"));
    EXPECT_EQ(colour_of("header_glyph"), QColor("#9c78d8"));
    EXPECT_EQ(colour_of("prime_glyph"), QColor("#ffc107"));
    EXPECT_EQ(colour_of("add_directive_label"), QColor("#4caf50"));
    move(100, 576);
    EXPECT_EQ(pixel(200, 576), rgb(0x2e2e32));  // "+ Directive" under the pointer
    window->set_delete_dialog_visible(true);
    turn();
    // Half-opaque black over the dark editor area.
    const Pixel dimmed = pixel(600, 50);
    EXPECT_NEAR(dimmed.r, 0x1c / 2, 1);
    EXPECT_EQ(colour_of("card"), QColor("#252528"));
    EXPECT_EQ(colour_of("confirm_button"), QColor("#ff453a"));
    EXPECT_EQ(colour_of("cancel_button"), QColor("#2e2e32"));
    move(static_cast<float>(rect_of("confirm_button").center().x()),
         static_cast<float>(rect_of("confirm_button").center().y()));
    EXPECT_EQ(colour_of("confirm_button"), QColor("#a00000"));
}

TEST_F(WindowTest, ColoursInTheLightAppearance) {
    start({.light = true});
    directives->replace_all({directive("a", false, true), directive("b")});
    turn();
    EXPECT_TRUE(window->light_appearance());
    EXPECT_EQ(pixel(100, 590), rgb(0xffffff));
    EXPECT_EQ(pixel(220, 300), rgb(0xe0e0e0));
    EXPECT_EQ(pixel(600, 50), rgb(0xfafafa));
    EXPECT_EQ(pixel(200, 84 + 17), rgb(0x2196f3));
    EXPECT_EQ(colour_of("header_title"), QColor("#212121"));
    EXPECT_EQ(texts("directive_label").size(), 2u);
    EXPECT_EQ(colour_of("expand_glyph"), QColor("#ffffff"));  // the selected row's
    window->set_delete_dialog_visible(true);
    turn();
    EXPECT_EQ(colour_of("dialog_backdrop"), QColor::fromRgba(0x40000000));
    EXPECT_EQ(colour_of("card"), QColor("#ffffff"));
    EXPECT_EQ(colour_of("cancel_button"), QColor("#fafafa"));
    EXPECT_EQ(colour_of("confirm_button"), QColor("#f44336"));
}

TEST_F(WindowTest, SidebarClicksAndAccessibility) {
    start();
    click_on("prime_touch");
    click_on("add_directive_touch");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"select_prime()", "create_directive()"}));
    // The application's handler may raise its own callback again: that raise does nothing.
    int raised = 0;
    window->on(Callback::SelectPrime, [&] {
        ++raised;
        QMetaObject::invokeMethod(window->root(), "select_prime");
    });
    click_on("prime_touch");
    EXPECT_EQ(raised, 1);
    for (const char* name : {"header_title", "prime_label", "add_directive_label", "hint_text"}) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr) << name;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(found);
        ASSERT_NE(face, nullptr) << name;
        EXPECT_EQ(face->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(face->text(QAccessible::Name), found->property("text").toString()) << name;
    }
}

TEST_F(WindowTest, AGoneWindowTakesNoWrites) {
    start();
    window->set_directive_name("kept");
    EXPECT_EQ(window->directive_name(), "kept");
    guest_window.reset();
    EXPECT_FALSE(window->exists());
    window->set_directive_name("lost");
    window->set_directives(directives);
    window->set_light_appearance(true);
    EXPECT_EQ(window->directive_name(), "");
    EXPECT_EQ(window->selected_kind(), "none");
    EXPECT_EQ(window->ui_scale(), 1.0f);
    EXPECT_EQ(window->autonomy_options().size(), 3u);
    EXPECT_FALSE(window->light_appearance());
}

}  // namespace
}  // namespace teamhall
