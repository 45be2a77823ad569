// The whole window at once: which element holds which, the drawing order, which
// conditional and repeated parts exist in which state, and what each text and input
// tells an accessibility client.
#include <QtGui/QAccessible>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "window_fixture.hpp"

namespace teamhall {
namespace {

using namespace testsupport;

// Adds one crowded state of the window and two ways to read the visual tree: upwards from an
// element to its named ancestor, and downwards as a flat list of names. The three option lists are
// null until fill() has run; start() alone does not set them.
class WindowStructureTest : public CrewWindowTest {
  protected:
    // Everything the window can show beside the role editor, all at once.
    void fill(bool dialog = true) {
        start();
        // A fatal failure in start() returns only from start(), so filling has to stop here before
        // the window is used.
        ASSERT_FALSE(HasFatalFailure());
        // The three lists belong together by position: row 0 is Alpha, t.alpha and "does a", and
        // row 1 is Beta, t.beta and an empty description. A change to one list has to keep the
        // rows lined up.
        labels = std::make_shared<crew::StringListModel>(std::vector<QString>{"Alpha", "Beta"});
        ids = std::make_shared<crew::StringListModel>(std::vector<QString>{"t.alpha", "t.beta"});
        descriptions = std::make_shared<crew::StringListModel>(std::vector<QString>{"does a", ""});
        window->set_tool_options(labels);
        window->set_tool_option_ids(ids);
        window->set_tool_option_descriptions(descriptions);
        // d1 is expanded and d2 collapsed, so the tests see both states of a directive row at
        // once.
        directives->replace_all({{"", "d1", "Scouts", 1, true, false}, {"", "d2", "Others", 0, false, false}});
        // r2 names the directive d9, which no row has, so its label must turn up nowhere; r1
        // belongs to the expanded d1 and is the one role to be seen.
        roles->replace_all({{"low", "", "d1", "r1", "Lookout", "", true}, {"low", "", "d9", "r2", "Lost", "", false}});
        tool_list->replace_all({"search"});
        window->set_selected_kind("role");
        window->set_role_name("Lookout");
        window->set_instructions_expanded(true);
        window->set_tasks_expanded(true);
        window->set_learnings_expanded(true);
        // Nothing in the fixture works out page heights, so the test gives the three expanded
        // pages a height itself.
        window->set_role_body_height(42);
        window->set_tasks_height(42);
        window->set_learnings_height(42);
        window->set_tool_picker_open(true);
        window->set_delete_dialog_visible(dialog);
        // Set even when the dialog stays hidden, so a test that shows it later finds the title
        // "Delete "Lookout"?" ready.
        window->set_delete_target_name("Lookout");
        turn();
    }
    // The nearest ancestor with a name.
    static QString named_parent(QQuickItem* at) {
        // Starts at the parent, so the element's own name does not count, and climbs the visual
        // tree past unnamed wrappers. At the top without a name it gives an empty string, which
        // matches no expected parent.
        for (QQuickItem* p = at->parentItem(); p != nullptr; p = p->parentItem()) {
            if (!p->objectName().isEmpty()) return p->objectName();
        }
        return {};
    }
    // Every shown element's name in tree (drawing) order.
    std::vector<QString> walk() const {
        // A depth-first walk with its own stack: an element is written down when it is taken off,
        // before its children, so a parent comes before all it holds.
        std::vector<QString> out;
        std::vector<QQuickItem*> pending{window->root()};
        while (!pending.empty()) {
            QQuickItem* at = pending.back();
            pending.pop_back();
            // Skipping here also leaves out the whole subtree, since the children of a hidden
            // element are not pushed.
            if (!at->isVisible()) continue;
            if (!at->objectName().isEmpty()) out.push_back(at->objectName());
            const auto kids = at->childItems();
            // Pushed last to first, because the stack gives back the newest entry first. With
            // children A and B, B goes on before A, so A and everything under it are listed before
            // B.
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(*it);
        }
        return out;
    }
    // Handed to the window by fill() and kept here, so a test can change their rows while the
    // window shows them.
    std::shared_ptr<crew::StringListModel> labels, ids, descriptions;
};

TEST_F(WindowStructureTest, HierarchyAndDrawingOrder) {
    // The dialog stays away at first: its backdrop lies over the role editor with a touch area of
    // its own, and the click below has to reach the selector.
    fill(false);
    // The selector's popup joins the window's popup layer; the dialog comes over the rest.
    click_on("autonomy_selector_touch");
    ASSERT_TRUE(shown("selector_popup"));
    // Set again after the click, so the dropdown entries of the table do not depend on what the
    // click did to the picker.
    window->set_tool_picker_open(true);
    window->set_delete_dialog_visible(true);
    turn();
    // Each element under its nearest named ancestor, listed in drawing order within it.
    const std::vector<std::pair<const char*, std::vector<const char*>>> tree = {
        {"main_window", {"sidebar", "sidebar_divider", "editor_area", "popup_layer"}},
        {"sidebar", {"sidebar_header", "prime_entry", "directive_list"}},
        {"sidebar_header", {"header_glyph", "header_title"}},
        {"prime_entry", {"prime_glyph", "prime_label", "prime_touch"}},
        {"directive_list", {"directive_list_content"}},
        // The lazy list builds its footer (spacer and button) apart from the rows; the two
        // never overlap, so their order among the list's children does not show.
        {"directive_list_content", {"directive_row"}},
        {"directive_list_content", {"directive_list_footer"}},
        {"directive_list_footer", {"add_directive_button"}},
        {"add_directive_button", {"add_directive_label", "add_directive_touch"}},
        {"directive_row", {"directive_header", "children_column"}},
        {"directive_header", {"expand_glyph", "directive_label", "directive_header_touch"}},
        {"children_column", {"role_slot", "add_role_button"}},
        {"role_slot", {"role_entry"}},
        {"role_entry", {"role_bullet", "role_label", "role_touch"}},
        {"add_role_button", {"add_role_label", "add_role_touch"}},
        {"editor_area", {"empty_hint_slot", "prime_editor_slot", "directive_editor_slot", "role_editor_slot",
                         "delete_dialog_slot"}},
        {"role_editor_slot", {"role_editor"}},
        {"role_editor", {"header_row", "name_row", "description_row", "autonomy_row", "tools_section",
                         "instructions_divider", "instructions_header", "instructions_page_slot",
                         "tasks_divider", "tasks_header", "tasks_page_slot", "learnings_divider",
                         "learnings_header", "learnings_page_slot", "bottom_filler"}},
        {"header_row", {"heading_text", "delete_button"}},
        {"delete_button", {"delete_button_label", "delete_button_touch"}},
        {"name_row", {"name_label", "name_editor"}},
        {"name_editor", {"name_editor_clip"}},
        {"name_editor_clip", {"name_editor_single_line_input"}},
        {"description_row", {"description_label", "description_editor"}},
        {"description_editor", {"description_editor_clip"}},
        {"description_editor_clip", {"description_editor_single_line_input", "description_editor_placeholder_text"}},
        {"autonomy_row", {"autonomy_label", "autonomy_selector"}},
        {"autonomy_selector", {"autonomy_selector_value", "autonomy_selector_arrow", "autonomy_selector_touch"}},
        {"tools_section", {"tools_label", "tools_body"}},
        {"tools_body", {"tool_chips_slot", "tool_search_box", "tool_dropdown"}},
        {"tool_chips_slot", {"chip_strip"}},
        {"chip_strip", {"chip_strip_content"}},
        {"chip_strip_content", {"chip_frame"}},
        {"chip_frame", {"chip_name", "chip_remove"}},
        {"chip_remove", {"chip_remove_glyph", "chip_remove_touch"}},
        {"tool_search_box", {"tool_search_input", "tool_search_touch", "tool_search_placeholder_slot"}},
        {"tool_search_placeholder_slot", {"search_placeholder"}},
        {"tool_dropdown", {"tool_dropdown_shadow", "tool_dropdown_frame"}},
        {"tool_dropdown_frame", {"tool_dropdown_clip"}},
        {"tool_dropdown_clip", {"tool_dropdown_list", "tool_description_panel"}},
        {"tool_dropdown_list", {"tool_dropdown_list_content"}},
        {"tool_dropdown_list_content", {"option_frame"}},
        {"option_frame", {"option_text", "option_touch"}},
        {"tool_description_panel", {"tool_description_divider", "tool_description_text"}},
        {"instructions_header", {"instructions_header_frame"}},
        {"instructions_header_frame", {"instructions_header_arrow", "instructions_header_title",
                                       "instructions_header_touch"}},
        {"instructions_page_slot", {"instructions_page"}},
        {"instructions_page", {"instructions_page_clip"}},
        {"instructions_page_clip", {"instructions_page_multi_line_scroll", "instructions_page_placeholder_text"}},
        {"tasks_page_slot", {"tasks_page"}},
        {"learnings_page_slot", {"learnings_page"}},
        {"delete_dialog_slot", {"dialog_backdrop"}},
        {"dialog_backdrop", {"dialog_backdrop_touch", "card"}},
        {"card", {"title_text", "body_text", "button_row"}},
        {"button_row", {"cancel_button", "confirm_button"}},
        {"popup_layer", {"popup_dismiss_area", "selector_popup"}},
        {"selector_popup", {"selector_popup_shadow", "selector_popup_frame"}},
        {"selector_popup_frame", {"item_frame"}},
        {"item_frame", {"item_text", "item_touch"}},
    };
    // One snapshot, taken after the last turn, serves all the comparisons below.
    const std::vector<QString> order = walk();
    // Gives the position of the name's first appearance. A name that is not shown gives
    // order.size(), which the ASSERT_LT below catches for the parents.
    auto first = [&](const char* name) {
        return std::find(order.begin(), order.end(), QString::fromLatin1(name)) - order.begin();
    };
    for (const auto& [parent, children] : tree) {
        // The parent's own position is the starting mark, so the first child has to come after its
        // parent and each later child after the one listed before it. If prime_entry stood at 5,
        // its glyph, label and touch area could stand at 6, 7 and 8, but a label at 6 and a glyph
        // at 7 would fail.
        ptrdiff_t previous = first(parent);
        ASSERT_LT(previous, static_cast<ptrdiff_t>(order.size())) << parent << " is not shown";
        for (const char* child : children) {
            auto found = items(child);
            ASSERT_FALSE(found.empty()) << child;
            // Checks each element of that name, not just the first: both directive rows must sit
            // in the list's content. A name in the table may therefore have only one named parent
            // in this state.
            for (QQuickItem* each : found) EXPECT_EQ(named_parent(each), parent) << child;
            // Order is compared by first appearance only, which is enough where a part repeats, as
            // the rows of one model stand together.
            EXPECT_GT(first(child), previous) << child << " drawn before its elder sibling in " << parent;
            previous = first(child);
        }
    }
    // Repeated parts: one per row, in model order, the roles only under their own
    // directive (the role of a directive not shown is built nowhere); the popup's rows
    // follow the selector's three levels.
    EXPECT_EQ(items("directive_row").size(), 2u);
    // Only d1 is expanded; d2 has its header but no column for children.
    EXPECT_EQ(items("children_column").size(), 1u);
    EXPECT_EQ(items("role_slot").size(), 1u);
    EXPECT_EQ(items("role_entry").size(), 1u);
    // One chip for the single tool "search", and below it two options for Alpha and Beta.
    EXPECT_EQ(items("chip_frame").size(), 1u);
    EXPECT_EQ(items("option_frame").size(), 2u);
    EXPECT_EQ(items("item_frame").size(), 3u);
}

TEST_F(WindowStructureTest, ConditionalPartsFollowTheirConditions) {
    fill();
    // The change gets the window for its setters; lambdas that capture this reach the fixture's
    // models instead. An empty change looks at another element in the state the case before left
    // behind.
    struct Case {
        const char* what;
        std::function<void(CrewWindow&)> change;
        const char* element;
        bool shown;
    };
    // The cases run in order on one window and build on each other, so none can be moved or
    // dropped alone. For example, emptying labels hides the dropdown; the next case puts Alpha
    // back and closes the picker, so that only the closed flag can be hiding it; the one after
    // opens the picker again and finds the description "does a", still in its list.
    const Case cases[] = {
        {"chips while the role has tools", [](CrewWindow&) {}, "chip_strip", true},
        {"no strip without tools", [this](CrewWindow&) { tool_list->replace_all({}); }, "chip_strip", false},
        {"the first tool brings the strip", [this](CrewWindow&) { tool_list->append_row("x"); }, "chip_strip", true},
        {"hint while the search is empty", [](CrewWindow&) {}, "search_placeholder", true},
        {"no hint once typed", [](CrewWindow& w) { w.set_tool_search_text("a"); }, "search_placeholder", false},
        {"dropdown shown while open and matching", [](CrewWindow&) {}, "tool_dropdown_shadow", true},
        {"hidden once nothing matches",
         [this](CrewWindow&) { labels->replace_all({}); }, "tool_dropdown_shadow", false},
        {"hidden while closed",
         [this](CrewWindow& w) { labels->replace_all({"Alpha"}); w.set_tool_picker_open(false); },
         "tool_dropdown_shadow", false},
        {"description of the highlighted row",
         [](CrewWindow& w) { w.set_tool_picker_open(true); }, "tool_description_text", true},
        {"no description for an empty one",
         [this](CrewWindow&) { descriptions->replace_all({""}); }, "tool_description_text", false},
        {"each page with its flag", [](CrewWindow& w) { w.set_tasks_expanded(false); }, "tasks_page", false},
        {"the others stay", [](CrewWindow&) {}, "learnings_page", true},
        {"a page comes back", [](CrewWindow& w) { w.set_tasks_expanded(true); }, "tasks_page", true},
        {"the dialog over the role editor", [](CrewWindow&) {}, "dialog_backdrop", true},
        {"the role editor under it", [](CrewWindow&) {}, "role_editor", true},
        {"a collapsed directive drops its roles",
         [this](CrewWindow&) { directives->replace_row(0, {"", "d1", "Scouts", 1, false, false}); },
         "role_entry", false},
        {"another kind drops the role editor", [](CrewWindow& w) { w.set_selected_kind("directive"); },
         "role_editor", false},
        {"and its pages", [](CrewWindow&) {}, "tasks_page", false},
    };
    for (const Case& c : cases) {
        c.change(*window);
        // The change has to pass through a turn of the loop before the tree is read.
        turn();
        // Hidden and not built count alike here, so these cases do not tell which of the two the
        // window does.
        EXPECT_EQ(shown(c.element), c.shown) << c.what;
    }
}

TEST_F(WindowStructureTest, AccessibleTextsAndInputs) {
    // Without the dialog, so the click on the selector gets through; the last of the states below
    // brings it in.
    fill(false);
    // Gives the description input a text, so its accessible value is tested with something other
    // than an empty string.
    window->set_role_description("watches");
    turn();
    // Opens the popup, without which item_text would not be shown.
    click_on("autonomy_selector_touch");
    window->set_tool_picker_open(true);
    turn();
    // Texts answer their role and a label; the placeholders theirs.
    const std::pair<const char*, const char*> texts[] = {
        {"header_glyph", "✦"},
        {"header_title", "Crew"},
        {"prime_glyph", "★"},
        {"prime_label", "Prime Directive"},
        {"add_directive_label", "+ Directive"},
        {"expand_glyph", "▼"},
        {"add_role_label", "+ Role"},
        {"role_bullet", "●"},
        {"role_label", "Lookout"},
        {"heading_text", "Lookout"},
        {"delete_button_label", "Delete"},
        {"name_label", "Name"},
        {"description_label", "Desc"},
        {"autonomy_label", "Autonomy"},
        {"tools_label", "Tools"},
        {"autonomy_selector_value", "low"},
        {"autonomy_selector_arrow", "▼"},
        {"tool_description_text", "does a"},
        {"instructions_header_arrow", "▼"},
        {"instructions_header_title", "Instructions"},
        {"tasks_header_title", "Tasks"},
        {"learnings_header_title", "Learnings"},
        {"chip_name", "search"},
        {"chip_remove_glyph", "×"},
        {"search_placeholder", "Search tools..."},
        {"option_text", "Alpha"},
        {"item_text", "low"},
        {"tasks_page_placeholder_text", "No tasks..."},
    };
    // Where a name repeats, the first element stands for all: option_text is Alpha and item_text
    // is low. The glyph "▼" of expand_glyph is that of the expanded d1.
    for (const auto& [name, label] : texts) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr) << name;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(found);
        // Qt gives null for an object without an accessible interface, so this must hold before
        // the role and text are asked.
        ASSERT_NE(face, nullptr) << name;
        EXPECT_EQ(face->role(), QAccessible::StaticText) << name;
        // The labels hold characters outside Latin-1, such as "✦", so they are read as UTF-8; the
        // element names are plain ASCII and get by with fromLatin1.
        EXPECT_EQ(face->text(QAccessible::Name), QString::fromUtf8(label)) << name;
    }
    // Inputs answer their text as the value, and no label.
    const std::pair<const char*, const char*> inputs[] = {
        {"tool_search_input", ""},
        {"name_editor_single_line_input", "Lookout"},
        {"description_editor_single_line_input", "watches"},
    };
    for (const auto& [name, value] : inputs) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr) << name;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(found);
        ASSERT_NE(face, nullptr) << name;
        EXPECT_EQ(face->role(), QAccessible::EditableText) << name;
        // An input's content is asked as Value; the static texts above answer through Name.
        EXPECT_EQ(face->text(QAccessible::Value), QString::fromUtf8(value)) << name;
        // Both flags have to be clear, or a client would be told that the field cannot be edited.
        EXPECT_FALSE(face->state().readOnly) << name;
        EXPECT_FALSE(face->state().disabled) << name;
    }
    // Boxes, lines, touch areas and containers are no text.
    for (const char* name : {"tool_search_box", "tool_dropdown_frame", "instructions_divider", "chip_frame",
                             "autonomy_selector", "tool_search_touch", "role_editor", "selector_popup"}) {
        QQuickItem* found = item(name);
        // The element must exist, otherwise a renamed one would pass the check below without being
        // tested.
        ASSERT_NE(found, nullptr) << name;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(found);
        // Having no interface at all is fine for a container, since it then announces no text; one
        // that has an interface must take neither of the two text roles.
        if (face == nullptr) continue;
        EXPECT_NE(face->role(), QAccessible::StaticText) << name;
        EXPECT_NE(face->role(), QAccessible::EditableText) << name;
    }
    // The other editors and the dialog, each in its state.
    struct State {
        const char* kind;
        bool dialog;
        std::vector<std::pair<const char*, const char*>> labels;
    };
    // The dialog is tested over the directive editor and names Lookout, because the target name
    // set by fill() does not depend on the selected kind.
    const State states[] = {
        {"none", false, {{"hint_text", "Select a directive or role to edit."}}},
        {"prime", false, {{"prime_title", "Prime Directive"}, {"prime_text_editor_placeholder_text",
                                                               "Enter prime directive instructions..."}}},
        {"directive", true,
         {{"heading_text", "Directive"}, {"delete_button_label", "Delete"}, {"name_label", "Name"},
          {"description_label", "Desc"}, {"title_text", "Delete \"Lookout\"?"},
          {"body_text", "This cannot be undone."}, {"cancel_button_label", "Cancel"},
          {"confirm_button_label", "Delete"}}},
    };
    for (const State& state : states) {
        window->set_selected_kind(state.kind);
        // Set in each pass, not only when true, so every state fixes the dialog itself whatever
        // came before.
        window->set_delete_dialog_visible(state.dialog);
        turn();
        for (const auto& [name, label] : state.labels) {
            QQuickItem* found = item(name);
            // The kind goes into the message because a name such as heading_text is used by more
            // than one editor.
            ASSERT_NE(found, nullptr) << state.kind << " " << name;
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(found);
            ASSERT_NE(face, nullptr) << name;
            EXPECT_EQ(face->role(), QAccessible::StaticText) << name;
            EXPECT_EQ(face->text(QAccessible::Name), QString::fromUtf8(label)) << name;
        }
    }
}

TEST_F(WindowStructureTest, ALongTreeBuildsOnlyTheRowsNearTheView) {
    // Starts from empty models instead of fill(), so the sidebar holds nothing but the thousand
    // rows put in below.
    start();
    std::vector<crew::DirectiveRow> many;
    for (int i = 0; i < 1000; ++i) {
        // Collapsed and without roles, so no children add to the height of a row.
        many.push_back({"", QStringLiteral("d%1").arg(i), QStringLiteral("Directive %1").arg(i), 0, false, false});
    }
    directives->replace_all(many);
    turn();
    const std::size_t built = items("directive_row").size();
    EXPECT_GT(built, 14u);  // the view's 508 px hold 15 rows
    // The upper bound leaves room for rows the list builds beyond the view, while a list that
    // built all 1000 would fail it.
    EXPECT_LT(built, 100u);
    // Scrolled to the end, the last row is there and "+ Directive" follows it.
    QMetaObject::invokeMethod(item("directive_list"), "positionViewAtEnd");
    turn();
    turn();
    QQuickItem* last = nullptr;
    for (QQuickItem* row : items("directive_row")) {
        // Looks the row up by its directive_id, as the order in which a lazy list holds its items
        // need not be the order of the rows.
        if (row->property("directive_id").toString() == "d999") last = row;
    }
    ASSERT_NE(last, nullptr);
    // The button starts 2 px below the last row, the gap left by the footer's spacer.
    EXPECT_EQ(rect_of("add_directive_button").y(), rect(last).bottom() + 2);
    // 592 is 8 px short of the default window height of 600, so scrolling to the end has brought
    // the whole button into view.
    EXPECT_EQ(rect_of("add_directive_button").bottom(), 592);
    // A replaced row far from the view changes nothing that shows.
    directives->replace_row(3, {"", "d3", "Renamed", 0, false, true});
    turn();
    // Row 3 lies far above the view, now at d999, and its name and selected flag have changed;
    // telling the list about it must not make it build the rows in between.
    EXPECT_LT(items("directive_row").size(), 100u);
}

}  // namespace
}  // namespace teamhall
