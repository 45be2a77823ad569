// The detail view's sections in the real window: what each state shows, typing and
// clicks through the host's input, hover tints and colours in the presented frames, the
// whole window's geometry at two scales and across the column thresholds, and what the
// window tells the accessibility layer.
#include <QtGui/QAccessible>
#include <QtGui/QAccessibleInterface>
#include <QtQuick/QQuickWindow>

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>

#include "window_fixture.hpp"

namespace plugbay::testsupport {
namespace {

// The plain window background of each theme. Translucent tints are blended over it to get the
// expected pixels, and the dark one is also what counts as empty in the frame checks further down.
constexpr std::uint32_t kDarkBackground = 0x1C1C1E;
constexpr std::uint32_t kLightBackground = 0xFAFAFA;

// An integration with every section: two fields, setup text, connected.
IntegrationItem full_integration(int status = 2) {
    // Status numbers as the tests use them: 0 is not installed, 1 is setup needed, 2 is connected
    // and 3 requires authentication. Most tests start from this item and change only the
    // properties they are about.
    IntegrationItem i = integration("spot", status);
    i.name = "Spotify";
    i.description = "Music from your account";
    i.setup_hint = "Create an app in the developer dashboard and paste its keys below.";
    i.field_count = 2;
    // This flag and the field count act separately: field_count decides which fields are shown,
    // while clearing has_config takes away the disconnect row even at status 2.
    i.has_config = true;
    i.field_label_1 = "Client ID";
    i.field_label_2 = "Client Secret";
    i.field_secret_2 = true;
    // 120, 120, 130 is 0x787882, the value the colour test expects in the save and action buttons;
    // change both together.
    i.accent_r = 120;
    i.accent_g = 120;
    i.accent_b = 130;
    return i;
}

std::vector<ActionItem> four_actions() {
    // The ids differ from the labels on purpose of the click test, which expects the id in the
    // call: the second button raises run_action(spot,pl).
    return {{"sync", "Sync Library"}, {"pl", "Export Playlists"}, {"x", "Clear Cache"}, {"re", "Re-index"}};
}

std::vector<std::string> tools_of(int n) {
    std::vector<std::string> tools;
    // The number in the name is the index of the chip, so tool_chip_0 shows tool_0.
    for (int i = 0; i < n; ++i) tools.push_back("tool_" + std::to_string(i));
    return tools;
}

// Shared helpers for the detail view. They read the live items, so a rectangle taken before a
// scroll or a turn is out of date afterwards and has to be fetched again.
class SectionsTest : public PlugbayWindowTest {
  protected:
    // The detail view of `item`, with its actions and tools.
    void open(const IntegrationItem& item, std::vector<ActionItem> actions = {},
              std::vector<std::string> tools = {}) {
        // All four writes come before the one turn, so the window settles once on the complete
        // state. Actions and tools are written even when the caller gives none, which clears those
        // of an earlier open in the same test.
        window->set_selected(item);
        window->set_actions(std::move(actions));
        window->set_tools(std::move(tools));
        window->set_detail_open(true);
        turn();
    }
    // A named element inside another, shown or not.
    QQuickItem* inside(const char* outer, const char* name) const {
        // Both fields contain a field_input and both notes a note_text, so such names are only
        // unique within their outer element.
        return find_item(item(outer), QString::fromLatin1(name));
    }
    // A null result is a valid answer here: the state test uses it to check that an element is
    // absent.
    QQuickItem* item_or_null(const std::string& name) const { return item(name.c_str()); }
    // Scrolls the detail view so that the element stands near the window's top: the
    // window is 580 high and the full detail view is not.
    QQuickItem* reveal(QQuickItem* at) {
        QQuickItem* scroll = any("detail_scroll");
        // rect is relative to the window, so adding the scroll offset gives the place in the
        // content. With contentY 200 and the element at 500, its place is 700 and the new offset
        // 660, which puts the element 40 below the top.
        const double y = rect(at).y() + scroll->property("contentY").toDouble();
        // Content shorter than the view would make this negative, and std::clamp needs its upper
        // bound not to be below the lower one; hence the floor of 0.
        const double most = std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->height());
        scroll->setProperty("contentY", std::clamp(y - 40, 0.0, most));
        // The new offset has to take effect before a caller reads the element's rectangle or
        // clicks on it.
        turn();
        return at;
    }
    QQuickItem* reveal(const char* name) { return reveal(item(name)); }
    double natural_width(QQuickItem* text) const {
        // Layout sizes are built from text sizes rounded up to whole pixels, so a label 61.3 wide
        // counts as 62. Deriving expectations from the measured text keeps them independent of the
        // font.
        return std::ceil(text->property("implicitWidth").toDouble());
    }
    double natural_height(QQuickItem* text) const {
        return std::ceil(text->property("implicitHeight").toDouble());
    }
};

// ---- what each state shows ----

TEST_F(SectionsTest, EachStateShowsItsComponentsAndTheirTexts) {
    start();
    struct Case {
        const char* name;
        // Applied to a fresh full_integration(), so a case states only how it differs from a
        // connected integration with two fields.
        std::function<void(IntegrationItem&)> item;
        std::string auth_status, action_status;
        bool action_ok = false;
        std::string config_status;
        bool config_ok = false, saving = false;
        std::map<std::string, std::string> texts;  // element: its text; "" = absent
    };
    // Two cases pin the exact spelling of auth_status: "pending" shows the waiting note, while
    // "Pending" is taken as a message and shown as an error. The running case has action_ok set
    // and still expects neither action note.
    const std::vector<Case> cases = {
        {"connected, idle", [](IntegrationItem&) {}, "", "", false, "", false, false,
         {{"setup_title", "SETUP INSTRUCTIONS"},
          {"toggle_label", "Disable"},
          {"save_label", "Save Configuration"},
          {"disconnect_label", "Disconnect"},
          {"config_status_note", ""},
          {"action_success_note", ""},
          {"action_error_note", ""},
          {"auth_section", ""},
          {"permission_hint", ""},
          {"not_installed_notice", ""}}},
        {"not installed", [](IntegrationItem& i) { i.status = 0; }, "", "", false, "", false, false,
         {{"setup_title", "INSTALLATION"},
          {"toggle_button", ""},
          {"disconnect_row", ""},
          {"not_installed_notice",
           "This integration is not installed in the current bundle. Build it and redeploy to use it."}}},
        {"disabled", [](IntegrationItem& i) { i.disabled = true; }, "", "", false, "", false, false,
         {{"toggle_label", "Enable"}, {"setup_title", "SETUP INSTRUCTIONS"}}},
        {"setup needed without fields",
         [](IntegrationItem& i) {
             // The permission hint takes the place of the configuration section when setup is
             // needed but there is no field to fill in.
             i.status = 1;
             i.field_count = 0;
             i.has_config = false;
         },
         "", "", false, "", false, false,
         {{"config_section", ""},
          {"permission_hint",
           "Grant access when macOS prompts you the first time Nuvi uses this integration."}}},
        {"saving", [](IntegrationItem&) {}, "", "", false, "", false, true, {{"save_label", "Saving..."}}},
        {"saved", [](IntegrationItem&) {}, "", "", false, "Configuration saved.", true, false,
         {{"config_status_note", "Configuration saved."}}},
        {"save failed", [](IntegrationItem&) {}, "", "", false, "Error: disk full", false, false,
         {{"config_status_note", "Error: disk full"}}},
        {"one field, connected without config flag",
         [](IntegrationItem& i) {
             // The status stays 2, so this shows that being connected is not enough for the
             // disconnect row.
             i.field_count = 1;
             i.has_config = false;
         },
         "", "", false, "", false, false, {{"second_field", ""}, {"disconnect_row", ""}}},
        {"three fields show two", [](IntegrationItem& i) { i.field_count = 3; }, "", "", false, "", false,
         false, {{"field_label", "Client ID"}}},
        {"action running", [](IntegrationItem&) {}, "", "running", true, "", false, false,
         {{"action_label", "Running..."}, {"action_success_note", ""}, {"action_error_note", ""}}},
        {"action succeeded", [](IntegrationItem&) {}, "", "Action completed successfully.", true, "", false,
         false,
         {{"action_label", "Sync Library"},
          {"action_error_note", ""},
          {"action_success_note", "Action completed successfully."}}},
        {"action failed", [](IntegrationItem&) {}, "", "Error: action timed out.", false, "", false, false,
         {{"action_success_note", ""}, {"action_error_note", "Error: action timed out."}}},
        {"needs authorisation", [](IntegrationItem& i) { i.status = 3; }, "", "", false, "", false, false,
         {{"connect_label", "Connect Account"}, {"auth_waiting_note", ""}, {"auth_error_note", ""},
          {"disconnect_row", ""}}},
        {"authorising", [](IntegrationItem& i) { i.status = 3; }, "pending", "", false, "", false, false,
         {{"connect_row", ""},
          {"auth_error_note", ""},
          {"auth_waiting_note",
           "Waiting for authorization... Your browser should have opened. Approve access on the Spotify "
           "page, then come back here."}}},
        {"authorisation failed", [](IntegrationItem& i) { i.status = 3; }, "Pending", "", false, "", false,
         false, {{"connect_row", ""}, {"auth_waiting_note", ""}, {"auth_error_note", "Pending"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy each time keeps the change of one case out of the next.
        IntegrationItem shown = full_integration();
        c.item(shown);
        // Every status property is written in every case, at its default too, because the one
        // window keeps the values of the case before.
        window->set_auth_status(c.auth_status);
        window->set_action_status(c.action_status);
        window->set_action_ok(c.action_ok);
        window->set_config_status(c.config_status);
        window->set_config_ok(c.config_ok);
        window->set_saving(c.saving);
        open(shown, four_actions(), tools_of(3));
        for (const auto& [name, text] : c.texts) {
            QQuickItem* found = item_or_null(name);
            // An empty expectation means that the element must not be there at all, not that its
            // text is empty.
            if (text.empty()) {
                EXPECT_EQ(found, nullptr) << name;
                continue;
            }
            // The text is read through this pointer next, so a missing element ends the whole test
            // and not just this case.
            ASSERT_NE(found, nullptr) << name;
            // A note is checked through its message.
            QQuickItem* t = found->property("text").isValid() ? found
                                                              : find_item(found, QStringLiteral("note_text"));
            EXPECT_EQ(text_of(t).toStdString(), text) << name;
        }
    }
}

// ---- typing and clicks through the host ----

TEST_F(SectionsTest, TypingChangesBothValuesKeystrokeByKeystrokeAndWritesReplaceTheText) {
    start();
    // Both values start empty, so that after each key the value equals exactly what has been
    // typed.
    window->set_config_value_1("");
    window->set_config_value_2("");
    open(full_integration());
    QQuickItem* first = inside("first_field", "field_input");
    QQuickItem* second = inside("second_field", "field_input");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    struct Field {
        QQuickItem* input;
        std::function<std::string()> value;
    };
    // Each input is paired with the getter of its own property; crossed bindings between the two
    // fields would fail at the first key.
    for (const Field& f : {Field{first, [&] { return window->config_value_1(); }},
                           Field{second, [&] { return window->config_value_2(); }}}) {
        // The field may lie below the visible part of the window, where a click through the host
        // would miss it, so it is scrolled into view first.
        click_on(reveal(f.input));
        // Without focus the keys below would go elsewhere and every comparison would fail for the
        // wrong reason.
        ASSERT_TRUE(f.input->hasActiveFocus());
        std::string typed;
        // The text has a space inside, so the value must pass through "a", "ab", "ab " and "ab c";
        // a trimmed trailing space would show at the third key.
        for (char ch : std::string("ab c")) {
            type(std::string(1, ch));
            typed += ch;
            EXPECT_EQ(f.value(), typed);
        }
    }
    // Selection colours from the style palette: #326CCF at half alpha, the foreground of
    // a scheme that is not dark.
    for (QQuickItem* input : {first, second}) {
        EXPECT_EQ(input->property("selectionColor").value<QColor>(), QColor::fromRgb(0x32, 0x6C, 0xCF, 128));
        EXPECT_EQ(input->property("selectedTextColor").value<QColor>(), QColor::fromRgb(0x1C1C1E));
        EXPECT_EQ(input->property("color").value<QColor>(), QColor::fromRgb(0xE8E8EA));
    }
    // The secret field shows a mask and holds the clear text.
    EXPECT_EQ(second->property("echoMode").toInt(), 2);  // TextInput.Password
    // The value getter has already returned the clear text for this field, so only the display may
    // differ from it.
    EXPECT_NE(second->property("displayText").toString(), QStringLiteral("ab c"));
    EXPECT_EQ(first->property("displayText").toString(), QStringLiteral("ab c"));
    // The application's write replaces what the user typed.
    window->set_config_value_1("from the app");
    // An empty write counts as well: it must clear the "ab c" still standing in the secret field.
    window->set_config_value_2("");
    turn();
    EXPECT_EQ(first->property("text").toString(), QStringLiteral("from the app"));
    EXPECT_EQ(second->property("text").toString(), QString());
    click_on(reveal(first));
    // A click puts the cursor where it lands, possibly inside the text. End moves it behind the
    // last character, so that the "!" is appended.
    key(ipc::KeyCodeName::End);
    type("!");
    // Typing still reaches the property after the application's write, so the binding works in
    // both directions after being overwritten.
    EXPECT_EQ(window->config_value_1(), "from the app!");
}

TEST_F(SectionsTest, ClicksRaiseTheirCallbacksWithTheirArguments) {
    start();
    IntegrationItem shown = full_integration();
    window->set_config_value_1("id-123");
    window->set_config_value_2("");
    open(shown, four_actions());
    // Drops whatever was recorded while the view opened, so that the lists below hold only the
    // calls of the clicks.
    take_calls();

    click_on(reveal("save_button"));
    // The arguments are the id and the two values; the empty second value leaves nothing after the
    // last comma.
    EXPECT_THAT(take_calls(), ::testing::ElementsAre("save_config(spot,id-123,)"));
    window->set_config_value_1("");
    turn();
    // Empty fields do not hold the button back: the call is raised with both values empty.
    click_on(reveal("save_button"));
    EXPECT_THAT(take_calls(), ::testing::ElementsAre("save_config(spot,,)"));
    // Busy: the click is ignored, and the window writes nothing around the calls.
    window->set_saving(true);
    turn();
    click_on(reveal("save_button"));
    EXPECT_THAT(take_calls(), ::testing::IsEmpty());
    // The flag is still as the test set it, so neither the click nor its handling has reset it.
    EXPECT_TRUE(window->saving());
    window->set_saving(false);
    turn();

    click_on(reveal("disconnect_button"));
    click_on(reveal("toggle_button"));
    // These pointers stay usable through the scrolling below, which moves the buttons but does not
    // replace them.
    const auto rows = items("action_button");
    ASSERT_EQ(rows.size(), 4u);
    // Each button is revealed right before its click, because revealing one may scroll another out
    // of the window.
    click_on(reveal(rows[1]));
    click_on(reveal(rows[3]));
    EXPECT_THAT(take_calls(), ::testing::ElementsAre("disconnect(spot)", "toggle_enabled(spot)",
                                                      "run_action(spot,pl)", "run_action(spot,re)"));
    window->set_action_status("running");
    turn();
    // The same button would raise sync at rest; while the status is "running" it must stay silent.
    click_on(reveal(rows[0]));
    EXPECT_THAT(take_calls(), ::testing::IsEmpty());
    EXPECT_EQ(window->action_status(), "running");

    shown.status = 3;
    // Selecting a changed copy is enough to swap the sections; the view stays open and need not be
    // opened again.
    window->set_selected(shown);
    turn();
    click_on(reveal("connect_button"));
    EXPECT_THAT(take_calls(), ::testing::ElementsAre("connect(spot)"));
    // The window raises the call but writes no authorisation status of its own, so no waiting note
    // follows from the click alone.
    EXPECT_EQ(window->auth_status(), "");
}

// ---- colours in the presented frames ----

struct SchemeCase {
    bool light;
    // All are 0xRRGGBB values of the theme. The accent here is the theme's, seen on the focused
    // input and the connect button; the save and action buttons use the integration's own.
    std::uint32_t background, danger, accent, field_background, panel, border, dot;
};

class SectionColours : public SectionsTest, public ::testing::WithParamInterface<SchemeCase> {};

// Each check scrolls its element into view, sets the pointer and then samples the frame. The order
// matters: the selected item and the action status change along the way, and later steps build on
// the earlier ones.
TEST_P(SectionColours, ButtonsNotesChipsAndToggleAsPresented) {
    const SchemeCase& c = GetParam();
    start({.light = c.light});
    // Both notes are set before opening, so the boxes to be sampled are all present in the first
    // layout.
    window->set_config_status("Error: no");
    window->set_config_ok(false);
    window->set_action_status("Done.");
    window->set_action_ok(true);
    open(full_integration(), four_actions(), tools_of(2));
    // The accent of full_integration() as one number: 120, 120, 130.
    const std::uint32_t accent = 0x787882;
    // A point inside each box, clear of its text.
    auto probe = [&](QQuickItem* box) {
        const QRectF r = rect(box);
        return QPointF(r.x() + 6, r.y() + r.height() / 2);
    };
    // Rest and hover: the save and action buttons at 191 and 229.
    for (const char* name : {"save_button", "action_button"}) {
        SCOPED_TRACE(name);
        reveal(name);
        // The corner is away from every button, so this ends any hover left from the step before.
        move_to({1, 1});
        // The second number is the alpha out of 255. In the dark theme the red part is 28 + (120 -
        // 28) * 191 / 255, about 97 at rest, and about 111 with 229; near leaves room for
        // rounding.
        EXPECT_TRUE(near(pixel(probe(item(name))), blend(accent, 191, c.background))) << pixel(probe(item(name)));
        move_to(probe(item(name)));
        EXPECT_TRUE(near(pixel(probe(item(name))), blend(accent, 229, c.background))) << pixel(probe(item(name)));
    }
    // Still hovered while an action runs, through its dimming.
    window->set_action_status("running");
    turn();
    const Pixel running = pixel(probe(item("action_button")));
    // The dimming multiplies the alpha: 229 * 0.55 rounds to 126, and the resting 191 * 0.55 to
    // 105.
    EXPECT_TRUE(near(running, blend(accent, static_cast<int>(std::lround(229 * 0.55)), c.background)))
        << running;
    move_to({1, 1});
    EXPECT_TRUE(near(pixel(probe(item("action_button"))),
                     blend(accent, static_cast<int>(std::lround(191 * 0.55)), c.background)));
    // The disconnect box: transparent, danger at 38 under the pointer.
    reveal("disconnect_button");
    move_to({1, 1});
    // At rest nothing is drawn over the background at this point, so the comparison is exact,
    // without the tolerance used for blends.
    EXPECT_EQ(pixel(probe(item("disconnect_button"))), rgb(c.background));
    move_to(probe(item("disconnect_button")));
    EXPECT_TRUE(near(pixel(probe(item("disconnect_button"))), blend(c.danger, 38, c.background)));
    move_to({1, 1});

    // The red config note over the window's background; its border at 76.
    reveal("config_status_note");
    const QRectF note = rect_of("config_status_note");
    // The note's text keeps 8 free below it, so 4 above the bottom edge is fill without ink.
    EXPECT_TRUE(near(pixel({note.x() + 10, note.bottom() - 4}), blend(c.danger, 25, c.background)));
    // The middle of the top edge is away from the corners, where the border may be curved.
    EXPECT_TRUE(near(pixel({note.x() + note.width() / 2, note.y()}), blend(c.danger, 76, c.background)));
    // The fields card and the focused input's border in the accent.
    reveal("fields_card");
    const QRectF card = rect_of("fields_card");
    EXPECT_EQ(pixel({card.x() + 20, card.bottom() - 4}), rgb(c.field_background));
    EXPECT_EQ(pixel({card.x() + card.width() / 2, card.y()}), rgb(c.border));
    QQuickItem* input_box = inside("first_field", "input_box");
    // The border is a grouped property and reaches C++ as an object, so its colour is read through
    // that. This is the unfocused state; the click below turns it to the accent.
    EXPECT_EQ(input_box->property("border").value<QObject*>()->property("color").value<QColor>(),
              QColor::fromRgb(c.border));
    click_on(inside("first_field", "field_input"));
    const QRectF ib = rect(input_box);
    EXPECT_EQ(pixel({ib.x() + ib.width() / 2, ib.y()}), rgb(c.accent));
    // The tools box and a chip's dot.
    reveal("tools_box");
    // The rectangle is taken after the scroll to the tools box; one taken before would point at
    // another place.
    const QRectF dot = rect(inside("tool_chip_0", "tool_dot"));
    EXPECT_EQ(pixel(dot.center()), rgb(c.dot));
    const QRectF box = rect_of("tools_box");
    EXPECT_EQ(pixel({box.x() + 20, box.bottom() - 4}), rgb(c.panel));
    // The toggle of an enabled integration: danger at 18 inside a border, 36 hovered.
    reveal("toggle_button");
    const QRectF pill = rect_of("toggle_button");
    // The pill's label starts 14 in from the left, so 8 is clear of it, and 3 down is inside the
    // one pixel border.
    EXPECT_TRUE(near(pixel({pill.x() + 8, pill.y() + 3}), blend(c.danger, 18, c.background)));
    move_to({pill.x() + 8, pill.y() + 3});
    EXPECT_TRUE(near(pixel({pill.x() + 8, pill.y() + 3}), blend(c.danger, 36, c.background)));
    move_to({1, 1});
    // A disabled integration's pill is green: success at 31, 56 hovered.
    IntegrationItem off = full_integration();
    off.disabled = true;
    // The selection changes in place, so the pill keeps its position in the view while its colour
    // and label switch.
    window->set_selected(off);
    turn();
    // Read again because the pill follows its label, and "Enable" and "Disable" differ in width.
    const QRectF green = rect_of("toggle_button");
    // The green is the same literal for both themes; only the background under it changes.
    EXPECT_TRUE(near(pixel({green.x() + 8, green.y() + 3}), blend(0x4CAF50, 31, c.background)));
    move_to({green.x() + 8, green.y() + 3});
    EXPECT_TRUE(near(pixel({green.x() + 8, green.y() + 3}), blend(0x4CAF50, 56, c.background)));
    move_to({1, 1});
    // The connect button: the accent at 178, 217 hovered.
    IntegrationItem auth = full_integration(3);
    // At status 3 the authorisation section appears and the disconnect row goes, so the layout has
    // to settle before the button can be found.
    window->set_selected(auth);
    turn();
    reveal("connect_button");
    EXPECT_TRUE(near(pixel(probe(item("connect_button"))), blend(c.accent, 178, c.background)));
    move_to(probe(item("connect_button")));
    EXPECT_TRUE(near(pixel(probe(item("connect_button"))), blend(c.accent, 217, c.background)));
}

// The colours follow the order of the fields in SchemeCase: background, danger, accent, field
// background, panel, border, dot. They all have one type, so a swapped pair would still compile.
INSTANTIATE_TEST_SUITE_P(Schemes, SectionColours,
                         ::testing::Values(SchemeCase{false, kDarkBackground, 0xFF453A, 0x4A9EFF, 0x252528,
                                                      0x1A1A1C, 0x3A3A3E, 0x888890},
                                           SchemeCase{true, kLightBackground, 0xF44336, 0x2196F3, 0xFFFFFF,
                                                      0xF5F5F5, 0xE0E0E0, 0x9E9E9E}),
                         [](const auto& info) { return info.param.light ? "Light" : "Dark"; });

// ---- geometry ----

struct GeometryCase {
    float scale;
    int width;  // the window item's, in device pixels
};

// The cases combine scale and width, since both enter every expected length.
class WindowGeometry : public SectionsTest, public ::testing::WithParamInterface<GeometryCase> {};

// Expected places are computed from measured text sizes and fixed lengths times the scale, then
// compared with the live rectangles. That holds for any font, while a changed padding or gap fails
// at its own line.
TEST_P(WindowGeometry, SectionsStandInOrderWithTheirSpacingAndSizes) {
    const auto [s, width] = GetParam();
    start({.scale = s});
    // The scale is given twice, once to the host at start and once to the window's own property;
    // the lengths below assume that both agree.
    window->set_ui_scale(s);
    root()->setWidth(width);
    window->set_action_status("Done.");
    window->set_action_ok(true);
    window->set_config_status("Configuration saved.");
    window->set_config_ok(true);
    IntegrationItem one_field = full_integration();
    // One field keeps the card's height a simple sum: padding, one row, padding.
    one_field.field_count = 1;
    open(one_field, four_actions(), tools_of(12));
    // The sections keep 48 free on each side. At 900 and scale 1 that leaves 804; at 750 and scale
    // 2 it leaves 750 - 192 = 558.
    const double W = root()->width() - 96 * s;
    const double x = 48 * s;

    // Header, separator, then each section 28 apart, at x 48 and W wide.
    const QRectF header = rect_of("detail_header");
    EXPECT_EQ(header, QRectF(x, 36 * s, W, 72 * s));
    const QRectF separator = rect_of("detail_separator");
    // The separator is one pixel thick at any scale, so it starts at 136 for scale 1 and 272 for
    // scale 2, and what follows is shifted by exactly 1.
    EXPECT_EQ(separator, QRectF(x, 36 * s + 72 * s + 28 * s, W, 1));
    // y runs down the column and holds where the next section has to start: 137 + 28 = 165 for the
    // first one at scale 1.
    double y = separator.bottom() + 28 * s;
    for (const char* name : {"setup_section", "actions_section", "config_section", "tools_section"}) {
        SCOPED_TRACE(name);
        QQuickItem* section = item(name);
        ASSERT_NE(section, nullptr);
        const QRectF r = rect(section);
        EXPECT_DOUBLE_EQ(r.x(), x);
        EXPECT_DOUBLE_EQ(r.width(), W);
        EXPECT_NEAR(r.y(), y, 1e-6);
        // A section is as high as it asks to be; spare room in the window must not stretch it.
        EXPECT_DOUBLE_EQ(r.height(), section->property("preferred_height").toDouble());
        y = r.bottom() + 28 * s;
    }
    // Below the last section: the padding of 48 and the extra room of 60.
    EXPECT_NEAR(any("detail_scroll")->property("contentHeight").toDouble() -
                    rect_of("tools_section").bottom(),
                48 * s + 60 * s, 1e-6);

    // Setup: the box keeps the wrapped text's height + 28, 12 under the title.
    const QRectF setup = rect_of("setup_section");
    const QRectF setup_box = rect_of("setup_box");
    // The 28 are 14 above and 14 below the text, which matches the text's offset checked below;
    // the 36 taken from its width are 18 on each side.
    EXPECT_DOUBLE_EQ(setup_box.height(), natural_height(item("setup_text")) + 28 * s);
    EXPECT_DOUBLE_EQ(setup_box.y() - setup.y(), natural_height(item("setup_title")) + 12 * s);
    EXPECT_DOUBLE_EQ(setup_box.bottom(), setup.bottom());
    EXPECT_EQ(rect_of("setup_text").topLeft(), setup_box.topLeft() + QPointF(18 * s, 14 * s));
    EXPECT_DOUBLE_EQ(rect_of("setup_text").width(), W - 36 * s);

    // Action buttons: label width rounded up + 32, 40 high, 12 apart, under the title.
    const auto buttons = items("action_button");
    // Both the first and the last button are used below, so a wrong count ends the test here.
    ASSERT_EQ(buttons.size(), 4u);
    const QRectF actions = rect_of("actions_section");
    EXPECT_DOUBLE_EQ(rect(buttons[0]).y() - actions.y(),
                     natural_height(item("actions_title")) + 12 * s);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        SCOPED_TRACE(i);
        const QRectF b = rect(buttons[i]);
        QQuickItem* label = find_item(buttons[i], QStringLiteral("action_label"));
        // 32 is the padding of 16 on each side of the label.
        EXPECT_DOUBLE_EQ(b.width(), natural_width(label) + 32 * s);
        EXPECT_DOUBLE_EQ(b.height(), 40 * s);
        EXPECT_DOUBLE_EQ(b.x(), x);
        EXPECT_DOUBLE_EQ(rect(label).x() - b.x(), 16 * s);
        // The first button has none above it; its place was checked against the title already.
        if (i > 0) {
            EXPECT_DOUBLE_EQ(b.y() - rect(buttons[i - 1]).bottom(), 12 * s);
        }
    }
    const QRectF success = rect_of("action_success_note");
    EXPECT_DOUBLE_EQ(success.y() - rect(buttons.back()).bottom(), 12 * s);
    // With a note shown, the note ends the section, so the section must grow by the note and the
    // gap above it.
    EXPECT_DOUBLE_EQ(success.bottom(), actions.bottom());
    EXPECT_DOUBLE_EQ(success.height(), natural_height(inside("action_success_note", "note_text")) + 16 * s);
    EXPECT_EQ(rect(inside("action_success_note", "note_text")).topLeft(), success.topLeft() + QPointF(12 * s, 8 * s));

    // Configuration: the card 16 under the title; a card of one field is 16 + row + 16
    // high, the row its label and, 6 below, the box.
    const QRectF config = rect_of("config_section");
    const QRectF card = rect_of("fields_card");
    EXPECT_DOUBLE_EQ(card.y() - config.y(), natural_height(item("config_title")) + 16 * s);
    QQuickItem* first = item("first_field");
    QQuickItem* label = find_item(first, QStringLiteral("field_label"));
    // The row is the rounded label height, a gap of 6 and the box of 38; the box's bottom is
    // checked against it further down.
    const double row = natural_height(label) + 6 * s + 38 * s;
    EXPECT_DOUBLE_EQ(card.height(), 16 * s + row + 16 * s);
    EXPECT_EQ(rect(first), QRectF(card.x() + 16 * s, card.y() + 16 * s, W - 32 * s, row));
    EXPECT_EQ(rect(label),
              QRectF(card.x() + 16 * s, card.y() + 16 * s, W - 32 * s, natural_height(label)));
    const QRectF input_box = rect(find_item(first, QStringLiteral("input_box")));
    EXPECT_DOUBLE_EQ(input_box.height(), 38 * s);
    EXPECT_DOUBLE_EQ(input_box.y() - rect(label).bottom(), 6 * s);
    EXPECT_DOUBLE_EQ(input_box.bottom(), rect(first).bottom());
    // The input is 12 in from each side of its box, which is where the 24 comes from, and fills
    // the full height, so a click anywhere between top and bottom edge reaches it.
    EXPECT_EQ(rect(find_item(first, QStringLiteral("field_input"))),
              QRectF(input_box.x() + 12 * s, input_box.y(), W - 32 * s - 24 * s, 38 * s));
    const QRectF save = rect_of("save_button");
    EXPECT_DOUBLE_EQ(save.y() - card.bottom(), 16 * s);
    EXPECT_DOUBLE_EQ(save.width(), natural_width(item("save_label")) + 32 * s);
    EXPECT_DOUBLE_EQ(save.height(), 40 * s);
    const QRectF disconnect = rect_of("disconnect_button");
    // The order is fixed: save, disconnect, then the note, each 16 under the one before.
    EXPECT_DOUBLE_EQ(disconnect.y() - save.bottom(), 16 * s);
    EXPECT_DOUBLE_EQ(disconnect.width(), natural_width(item("disconnect_label")) + 32 * s);
    const QRectF note = rect_of("config_status_note");
    EXPECT_DOUBLE_EQ(note.y() - disconnect.bottom(), 16 * s);
    EXPECT_DOUBLE_EQ(note.bottom(), config.bottom());

    // Tools: rule, header row 18 high, then a box 32n + 38 with rows at 10 + 32i.
    const QRectF tools = rect_of("tools_section");
    EXPECT_EQ(rect_of("tools_rule"), QRectF(x, tools.y(), W, 1));
    const QRectF tools_box = rect_of("tools_box");
    // The rule adds one unscaled pixel, so the box starts 43 below the section's top at scale 1
    // and 85 at scale 2.
    EXPECT_DOUBLE_EQ(tools_box.y() - tools.y(), 1 + 12 * s + 18 * s + 12 * s);
    // Twelve tools give 32 * 12 + 38 = 422 at scale 1.
    EXPECT_DOUBLE_EQ(tools_box.height(), (32 * 12 + 38) * s);
    // The first two chips fix the start and the step of 32, the last one shows that the step does
    // not drift: it starts at 10 + 352 = 362.
    for (int i : {0, 1, 11}) {
        const std::string name = "tool_chip_" + std::to_string(i);
        EXPECT_EQ(rect_of(name.c_str()), QRectF(tools_box.x() + 10 * s, tools_box.y() + (10 + 32 * i) * s,
                                                W - 20 * s, 30 * s));
    }
    EXPECT_EQ(text_of("tools_count"), QStringLiteral("12"));
    const QRectF badge = rect_of("tools_badge");
    EXPECT_DOUBLE_EQ(badge.width(), natural_width(item("tools_count")) + 12 * s);
    EXPECT_DOUBLE_EQ(badge.height(), 18 * s);
    // Title, gap and badge centred together in the header row.
    const QRectF title = rect_of("tools_title");
    // Equal margins prove the centring: the space left of the title against the space between the
    // badge and the right edge of the section.
    EXPECT_NEAR(title.x() - x, W - badge.right() + x, 1e-6);
    EXPECT_DOUBLE_EQ(badge.x() - title.right(), 8 * s);
    // A short name and its dot centred together after the row's left padding of 8.
    const QRectF chip = rect_of("tool_chip_0");
    const QRectF dot = rect(inside("tool_chip_0", "tool_dot"));
    const QRectF name = rect(inside("tool_chip_0", "tool_name"));
    EXPECT_EQ(dot.size(), QSizeF(5 * s, 5 * s));
    // The dot is centred in the row of 30: (30 - 5) / 2 = 12.5.
    EXPECT_DOUBLE_EQ(dot.y() - chip.y(), 12.5 * s);
    // The 15 are the dot's 5 and a gap of 10.
    EXPECT_DOUBLE_EQ(name.x() - dot.x(), 15 * s);
    // The left padding of 8 is not part of the centring, so it is taken off before the two sides
    // are compared.
    EXPECT_NEAR((dot.x() - chip.x() - 8 * s), chip.right() - name.right(), 1e-6);

    // The toggle pill in the header: label width + 28, 20 high, 10 after the chip.
    const QRectF pill = rect_of("toggle_button");
    EXPECT_DOUBLE_EQ(pill.width(), natural_width(item("toggle_label")) + 28 * s);
    EXPECT_DOUBLE_EQ(pill.height(), 20 * s);
    EXPECT_DOUBLE_EQ(pill.x() - rect_of("status_chip").right(), 10 * s);
    EXPECT_DOUBLE_EQ(rect_of("toggle_label").x() - pill.x(), 14 * s);

    // Borders and rules stay one pixel wide.
    EXPECT_EQ(item("fields_card")->property("border").value<QObject*>()->property("width").toInt(), 1);
    // This also runs at scale 2, where a scaled line would measure 2.
    EXPECT_EQ(rect_of("tools_rule").height(), 1);
}

// 900 at scale 1 and 1800 at scale 2 are the same layout in different pixels. The others stand at
// the list's column thresholds, and 750 at scale 2 leaves the sections the least room.
INSTANTIATE_TEST_SUITE_P(ScalesAndThresholds, WindowGeometry,
                         ::testing::Values(GeometryCase{1.0f, 900}, GeometryCase{2.0f, 1800},
                                           GeometryCase{1.0f, 499}, GeometryCase{1.0f, 750},
                                           GeometryCase{2.0f, 750}),
                         [](const auto& info) {
                             return "scale" + std::to_string(static_cast<int>(info.param.scale)) + "_width" +
                                    std::to_string(info.param.width);
                         });

class EmptyDetail : public SectionsTest, public ::testing::WithParamInterface<float> {};

TEST_P(EmptyDetail, WithNoSectionTheContentIsTheHeaderTheSeparatorAndItsRoom) {
    const float s = GetParam();
    start({.scale = s});
    window->set_ui_scale(s);
    // An integration with no hint, fields, actions or tools, which leaves every section without
    // content.
    open(integration("bare", 2));
    for (const char* name : {"setup_section", "actions_section", "config_section", "auth_section",
                             "permission_hint", "not_installed_notice", "tools_section"})
        EXPECT_EQ(item(name), nullptr) << name;
    // The sum is 244 scaled and one unscaled pixel for the separator: 245 at scale 1 and 489 at
    // scale 2. No gap of 28 is added for the sections that are absent.
    EXPECT_DOUBLE_EQ(any("detail_scroll")->property("contentHeight").toDouble(), (36 + 72 + 28 + 48 + 60) * s + 1);
    EXPECT_DOUBLE_EQ(any("detail_scroll")->property("contentWidth").toDouble(), root()->width());
}

INSTANTIATE_TEST_SUITE_P(Scales, EmptyDetail, ::testing::Values(1.0f, 2.0f),
                         [](const auto& info) { return "scale" + std::to_string(static_cast<int>(info.param)); });

// ---- the detail column as presented ----

struct PresentedCase {
    float scale;
    // Whether the action note and the configuration note are shown; without them the bands below
    // move up by the notes and their gaps.
    bool notes;
};

// The actions and configuration sections read back from the presented frame: every row
// from the separator down is a gap of plain background, a text with its ink, or a box
// whose first and last rows are its own.
class PresentedDetail : public SectionsTest, public ::testing::WithParamInterface<PresentedCase> {
  protected:
    // The dark theme's field background, as these cases run in the default theme.
    static constexpr std::uint32_t kCard = 0x252528;

    // Compares with a tolerance, so a pixel only slightly off the colour does not count as ink.
    bool differs(int x, int y, std::uint32_t colour) const {
        return !near(presented_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
                     rgb(colour));
    }
    // The first row in [top, bottom) of columns [left, right) holding anything but colour.
    std::optional<int> first_inked(int left, int right, int top, int bottom,
                                   std::uint32_t colour) const {
        // Rows are scanned from the top, so the result is the highest row with ink. An empty range
        // gives no result, the same as a plain one.
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
                if (differs(x, y, colour)) return y;
        return std::nullopt;
    }
    void expect_gap(const char* what, int left, int right, int top, int bottom,
                    std::uint32_t colour) const {
        // An empty band would pass the check below without looking at a single pixel, so the range
        // is checked first.
        EXPECT_LT(top, bottom) << what;
        const auto inked = first_inked(left, right, top, bottom, colour);
        EXPECT_FALSE(inked) << what << ": rows " << top << " to " << bottom << " drawn on at row "
                            << inked.value_or(-1);
    }
    void expect_text(const char* what, int left, int right, int top, int bottom,
                     std::uint32_t colour) const {
        // Any ink in the band is enough. The place of the text is pinned by the gaps checked
        // before and after it, which must have none.
        EXPECT_TRUE(first_inked(left, right, top, bottom, colour))
            << what << ": no ink in rows " << top << " to " << bottom;
    }
    void expect_box(const char* what, int x, int top, int bottom, std::uint32_t outside) const {
        // Four rows of one column fix both edges. For a box from 100 to 140, rows 99 and 140 show
        // the outside and rows 100 and 139 do not, so a shift of one pixel either way fails.
        EXPECT_FALSE(differs(x, top - 1, outside))
            << what << ": row " << top - 1 << " is not outside";
        EXPECT_TRUE(differs(x, top, outside)) << what << ": its first row " << top << " is outside";
        EXPECT_TRUE(differs(x, bottom - 1, outside))
            << what << ": its last row " << bottom - 1 << " is outside";
        EXPECT_FALSE(differs(x, bottom, outside))
            << what << ": row " << bottom << " is not outside";
    }
};

// The other geometry tests read item properties; this one walks down the drawn frame and accounts
// for each row, so an item drawn elsewhere than its rectangle says is caught.
TEST_P(PresentedDetail, TitlesCardsFieldsButtonsAndNotesStandWhereTheLayoutPutsThem) {
    const auto [s, notes] = GetParam();
    start({.scale = s});
    window->set_ui_scale(s);
    // The config note would go after 3000 ms; it stays for this test.
    QObject* timer = root()->findChild<QObject*>(QStringLiteral("config_status_timer"));
    ASSERT_NE(timer, nullptr);
    // The interval is raised to an hour before the status is written, so that no short run of the
    // timer can already be under way.
    timer->setProperty("interval", 3600 * 1000);
    IntegrationItem shown = full_integration(1);
    // Without a hint there is no setup section, and the actions follow directly after the
    // separator; with status 1 the bands below have no disconnect row either.
    shown.setup_hint = "";
    shown.field_count = 1;
    if (notes) {
        window->set_action_status("Error: process exited with exit status: 2.");
        window->set_action_ok(false);
        window->set_config_status("Configuration saved.");
        window->set_config_ok(true);
    }
    open(shown, {{"sync", "Sync Library"}});
    // The returned colour is not needed. The call is made so that the last frame in the list shows
    // the state just set.
    pixel(0, 0);  // a fresh frame
    // The surface is looked up through the last frame, because its size bounds the scan of the
    // rows under the last section.
    const auto& surface = announced.surfaces.at(frames.back().surface_index);
    const int frame_height = static_cast<int>(surface.height);

    // Columns: the section's, a probe clear of every corner, the field's.
    const int left = static_cast<int>(48 * s);
    const int right = static_cast<int>(root()->width() - 48 * s);
    // 88 is 40 inside the section and 24 inside the field's box, so one column serves for the
    // buttons, the notes, the card and the input box.
    const int probe = static_cast<int>(88 * s);
    // 64 is the section's 48 and the card's padding of 16.
    const int field_left = static_cast<int>(64 * s);
    const int field_right = right - static_cast<int>(16 * s);
    // The cast cuts off fractions. At scales 1 and 2 the lengths used here are whole numbers, so
    // nothing is lost.
    auto px = [&](double length) { return static_cast<int>(length * s); };

    // The rows from the separator down, band by band; y is the next band's first row.
    int y = px(36 + 72 + 28) + 1;
    // Each helper checks its band and then moves y on by the band's rows, so an error in one
    // height makes the following bands fail too. -1 stands for the section's own columns.
    auto gap = [&](const char* what, int rows, int from = -1, int to = -1,
                   std::uint32_t colour = kDarkBackground) {
        expect_gap(what, from < 0 ? left : from, to < 0 ? right : to, y, y + rows, colour);
        y += rows;
    };
    auto text = [&](const char* what, QQuickItem* shown_text, int from,
                    std::uint32_t colour = kDarkBackground) {
        // The rows come from the measured text, since its height depends on the font.
        const int rows = static_cast<int>(natural_height(shown_text));
        expect_text(what, from, from + static_cast<int>(natural_width(shown_text)), y, y + rows,
                    colour);
        y += rows;
    };
    auto box = [&](const char* what, int rows, std::uint32_t outside = kDarkBackground) {
        // The edges are probed at one column only; what is inside the box is left to the other
        // tests.
        expect_box(what, probe, y, y + rows, outside);
        y += rows;
    };
    auto note = [&](const char* what, const char* name, int above) {
        // A note is its gap and then its box, whose height is the wrapped text and 8 above and
        // below.
        gap(what, above);
        box(what, static_cast<int>(natural_height(inside(name, "note_text"))) + px(16));
    };

    gap("above the actions", px(28));
    text("ACTIONS", item("actions_title"), left);
    gap("under ACTIONS", px(12));
    box("action button", px(40));
    // The note belongs to the actions section, so the gap of 28 to the next section is counted
    // from the note when there is one.
    if (notes) note("action note", "action_error_note", px(12));
    gap("between the sections", px(28));
    text("CONFIGURATION", item("config_title"), left);
    gap("under CONFIGURATION", px(16));

    // The card: 16, the label, 6, the 38 box, 16.
    QQuickItem* label = inside("first_field", "field_label");
    const int card_top = y;
    const int card_bottom =
        card_top + px(16) + static_cast<int>(natural_height(label)) + px(6 + 38) + px(16);
    // Called directly and not through the box helper, because y has to stay at the card's top for
    // the bands inside it.
    expect_box("fields card", probe, card_top, card_bottom, kDarkBackground);
    // The card's first row is its border and not its fill, so the padding above the label has 15
    // plain rows at scale 1 and 31 at scale 2.
    y = card_top + 1;
    gap("above the label", px(16) - 1, field_left, field_right, kCard);
    text("field label", label, field_left, kCard);
    gap("between label and box", px(6), field_left, field_right, kCard);
    // Inside the card the outside of the box is the card's fill, not the window's background.
    box("input box", px(38), kCard);
    // The last row before card_bottom is the border again and is left out, as at the top.
    gap("under the box", card_bottom - 1 - y, field_left, field_right, kCard);
    y = card_bottom;

    gap("above the save button", px(16));
    box("save button", px(40));
    if (notes) note("config note", "config_status_note", px(16));
    // Nothing under the last section but the window's background.
    ASSERT_LT(y, frame_height);
    // Scans the full width and not just the section's columns, so anything drawn in the margins
    // below the sections is found as well.
    gap("below the last section", frame_height - y, 0, static_cast<int>(root()->width()));
}

INSTANTIATE_TEST_SUITE_P(ScalesAndNotes, PresentedDetail,
                         ::testing::Values(PresentedCase{1.0f, false}, PresentedCase{1.0f, true},
                                           PresentedCase{2.0f, false}, PresentedCase{2.0f, true}),
                         [](const auto& param_info) {
                             // Scale and notes together make the four names unique.
                             return "scale" +
                                    std::to_string(static_cast<int>(param_info.param.scale)) +
                                    (param_info.param.notes ? "_with_notes" : "_without_notes");
                         });

TEST_F(SectionsTest, EverySectionKeepsItsOwnHeightAndTheExtraRoomStandsBelowTheLast) {
    start();
    struct Case {
        const char* name;
        std::function<void(IntegrationItem&)> item;
        int actions, tools;
        std::string action_status, config_status;
        // The sections are looked up by name; the lowest bottom edge among them decides where the
        // content has to end.
        std::vector<std::string> sections;  // present, in order
    };
    const std::vector<Case> cases = {
        {"setup and tools",
         [](IntegrationItem& i) {
             // With no field and no stored configuration the configuration section goes, so tools
             // follow setup directly.
             i.field_count = 0;
             i.has_config = false;
         },
         0,
         3,
         "",
         "",
         {"setup_section", "tools_section"}},
        {"every section",
         [](IntegrationItem&) {},
         4,
         12,
         "Done.",
         "Saved.",
         {"setup_section", "actions_section", "config_section", "tools_section"}},
        {"fixed sections only",
         [](IntegrationItem& i) {
             // With the hint, the fields and the actions removed and status 3, only authorisation
             // and tools are left.
             i.setup_hint = "";
             i.field_count = 0;
             i.has_config = false;
             i.status = 3;
         },
         0,
         2,
         "",
         "",
         {"auth_section", "tools_section"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntegrationItem shown = full_integration();
        c.item(shown);
        window->set_action_status(c.action_status);
        window->set_action_ok(true);
        window->set_config_status(c.config_status);
        window->set_config_ok(true);
        const auto all = four_actions();
        // Takes the first few of the four actions; a count of 0 gives an empty list and removes
        // the section.
        open(shown, std::vector<ActionItem>(all.begin(), all.begin() + c.actions), tools_of(c.tools));
        double last = 0;
        for (const std::string& name : c.sections) {
            QQuickItem* section = item_or_null(name);
            ASSERT_NE(section, nullptr) << name;
            // The cases range from little content to more than the window holds, and in none of
            // them may a section be stretched or squeezed.
            EXPECT_DOUBLE_EQ(section->height(), section->property("preferred_height").toDouble())
                << name;
            last = std::max(last, rect(section).bottom());
        }
        // This test does not scroll, so places in the window equal places in the content and the
        // two can be compared directly.
        EXPECT_NEAR(any("detail_scroll")->property("contentHeight").toDouble(), last + 48 + 60,
                    1e-6);
    }
    // In the setup section the box stands 12 under the title.
    IntegrationItem setup_only = full_integration();
    setup_only.field_count = 0;
    setup_only.has_config = false;
    // The actions and tools of the last case are cleared by the defaults of open, which leaves
    // setup as the only section.
    open(setup_only);
    const QRectF title = rect_of("setup_title");
    EXPECT_DOUBLE_EQ(title.height(), natural_height(item("setup_title")));
    EXPECT_DOUBLE_EQ(rect_of("setup_box").y() - title.y(),
                     natural_height(item("setup_title")) + 12);
}

TEST_F(SectionsTest, ButtonsFollowTheirLabelsAndWrappedNotesGrow) {
    start();
    window->set_action_status("short");
    window->set_action_ok(false);
    open(full_integration(), {{"a", "Go"}, {"b", "A much longer action label"}});
    const auto buttons = items("action_button");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_LT(rect(buttons[0]).width(), rect(buttons[1]).width());
    // An empty label leaves 32.
    window->set_actions({{"e", ""}});
    turn();
    // An empty label is 0 wide, so only the padding of 16 on each side remains.
    EXPECT_DOUBLE_EQ(rect_of("action_button").width(), 32);
    // "Running..." sizes every button alike.
    window->set_actions(four_actions());
    window->set_action_status("running");
    turn();
    const double running = natural_width(item("action_label")) + 32;
    // While an action runs, all buttons carry the same label, so the differing widths from before
    // become one.
    for (QQuickItem* b : items("action_button")) EXPECT_DOUBLE_EQ(rect(b).width(), running);
    // The save button narrows to "Saving..." while busy, with opacity 0.55.
    const double idle = rect_of("save_button").width();
    window->set_saving(true);
    turn();
    EXPECT_LT(rect_of("save_button").width(), idle);
    EXPECT_DOUBLE_EQ(item("save_opacity")->opacity(), 0.55);
    // The action status is still "running" from above, so both groups are dimmed at the same time.
    EXPECT_DOUBLE_EQ(item("action_opacity")->opacity(), 0.55);

    // A longer error wraps inside the note; the note grows by the lines, the buttons stay.
    window->set_action_status("Error: short");
    turn();
    const double one_line = rect_of("action_error_note").height();
    const double button_y = rect_of("action_button").y();
    // Four words of 60 characters with spaces between them: too long for one line, yet with places
    // where the text can wrap.
    window->set_action_status(std::string("Error: ") + std::string(60, 'x') + " " + std::string(60, 'y') + " " +
                              std::string(60, 'z') + " " + std::string(60, 'w'));
    turn();
    // The factor only asks for clearly more than one line, since the number of lines depends on
    // the font. The exact height is checked against the text below.
    EXPECT_GT(rect_of("action_error_note").height(), one_line * 1.5);
    // The note stands under the buttons, so its growth must push down what follows and not what is
    // above.
    EXPECT_DOUBLE_EQ(rect_of("action_button").y(), button_y);
    EXPECT_DOUBLE_EQ(rect_of("action_error_note").height(),
                     natural_height(inside("action_error_note", "note_text")) + 16);
}

TEST_F(SectionsTest, LongTextsRunPastTheirBoxesAndWidenTheContent) {
    start();
    root()->setWidth(600);
    const std::string long_name(120, 'n');
    window->set_config_value_1("");
    open(full_integration(), {}, {"short", long_name});
    QQuickItem* scroll = any("detail_scroll");
    QQuickItem* long_chip_name = inside("tool_chip_1", "tool_name");
    const double name_width = natural_width(long_chip_name);
    // The rest assumes a name wider than the window. With a narrower font the expectations would
    // not apply, so the test ends here instead.
    ASSERT_GT(name_width, 600);
    // The long name widens the content to the tools section's minimum; the section keeps
    // its 48 on each side, and the name starts after the dot at 23, keeps its whole
    // width and runs past its row and the box.
    EXPECT_DOUBLE_EQ(scroll->property("contentWidth").toDouble(), 10 + 23 + name_width + 10);
    const QRectF chip = rect_of("tool_chip_1");
    const QRectF name = rect(long_chip_name);
    EXPECT_DOUBLE_EQ(name.x() - chip.x(), 23);
    EXPECT_DOUBLE_EQ(name.width(), name_width);
    // With a name n wide the content is n + 43, the section 96 less, and the chip another 20 less,
    // so n - 73. The name ends at 23 + n from the chip's left, which is 96 past its right edge.
    EXPECT_DOUBLE_EQ(name.right() - chip.right(), 96);
    EXPECT_GT(name.right(), rect_of("tools_box").right());
    // No space is left to share out, so the dot falls back to the row's left padding.
    EXPECT_DOUBLE_EQ(rect(inside("tool_chip_1", "tool_dot")).x() - chip.x(), 8);
    // The short one stays centred with its dot.
    const QRectF short_chip = rect_of("tool_chip_0");
    const QRectF short_name = rect(inside("tool_chip_0", "tool_name"));
    EXPECT_NEAR(rect(inside("tool_chip_0", "tool_dot")).x() - short_chip.x() - 8, short_chip.right() - short_name.right(),
                1e-6);

    // A value wider than its box: the content widens to the configuration section's
    // minimum, and the input keeps its text's width past the box's right edge.
    window->set_tools({});
    window->set_config_value_1(std::string(150, 'v'));
    turn();
    QQuickItem* input = inside("first_field", "field_input");
    // For an input this is the width of its text, not of the item, which is what the layout has to
    // make room for.
    const double text_width = std::ceil(input->property("contentWidth").toDouble());
    ASSERT_GT(text_width, 600);
    // The 24 are the input's 12 on each side within its box, the 32 the card's 16 on each side.
    EXPECT_DOUBLE_EQ(scroll->property("contentWidth").toDouble(), text_width + 24 + 32);
    EXPECT_DOUBLE_EQ(rect(input).width(), text_width);
    EXPECT_GT(rect(input).right(), rect(inside("first_field", "input_box")).right());
}

// ---- accessibility ----

TEST_F(SectionsTest, EveryTextReportsItsRoleAndShownLabelAndTheInputsTheirStates) {
    start();
    window->set_external_rows(rows_of(2));
    window->set_action_status("Done.");
    window->set_action_ok(true);
    window->set_config_status("Configuration saved.");
    window->set_config_ok(true);
    window->set_config_value_1("client");
    // A distinctive value, so that the walk over the whole tree below can search for a part of it.
    window->set_config_value_2("s3cret-value");
    open(full_integration(), {{"sync", "Sync Library"}}, {"search", "play"});
    // Each entry is the enclosing element, the name and the expected label. The enclosing element
    // is given where a name occurs in more than one note; otherwise null searches the whole
    // window.
    const std::vector<std::tuple<const char*, const char*, std::string>> texts = {
        {nullptr, "detail_name", "Spotify"},
        {nullptr, "detail_description", "Music from your account"},
        {nullptr, "detail_icon_glyph", "\xee\xa1\xb1"},
        {nullptr, "close_glyph", "\xee\x97\x8d"},
        {nullptr, "status_chip_text", "Connected"},
        {nullptr, "toggle_label", "Disable"},
        {nullptr, "setup_title", "SETUP INSTRUCTIONS"},
        {nullptr, "setup_text", "Create an app in the developer dashboard and paste its keys below."},
        {nullptr, "actions_title", "ACTIONS"},
        {nullptr, "action_label", "Sync Library"},
        {"action_success_note", "note_text", "Done."},
        {nullptr, "config_title", "CONFIGURATION"},
        {nullptr, "field_label", "Client ID"},
        {nullptr, "save_label", "Save Configuration"},
        {nullptr, "disconnect_label", "Disconnect"},
        {"config_status_note", "note_text", "Configuration saved."},
        {nullptr, "tools_title", "AVAILABLE TOOLS"},
        {nullptr, "tools_count", "2"},
        {nullptr, "tool_name", "search"},
    };
    for (const auto& [outer, name, label] : texts) {
        QQuickItem* found = outer ? inside(outer, name) : item(name);
        ASSERT_NE(found, nullptr) << name;
        // Qt returns null for an object that has no accessible interface, hence the check before
        // the first use.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(found);
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), label) << name;
        EXPECT_EQ(a->text(QAccessible::Description), QString()) << name;
        // No actions of the window's own: only the SetFocus that Qt 6.4 gives every
        // text it exposes.
        QAccessibleActionInterface* actions = a->actionInterface();
        // Having no action interface at all is fine too; only an action other than SetFocus fails.
        if (actions != nullptr) {
            for (const QString& action : actions->actionNames())
                EXPECT_EQ(action, QAccessibleActionInterface::setFocusAction()) << name;
        }
    }
    // The second field's label.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(inside("second_field", "field_label"))
                  ->text(QAccessible::Name)
                  .toStdString(),
              "Client Secret");
    // The two inputs: text input, enabled, editable, no label; the secret one keeps its
    // value to itself.
    // The secret one keeps its value to itself: it is exposed through a stand-in, and the
    // input itself is left out of the tree.
    struct Input {
        const char* field;
        const char* exposed;
        QString value;
    };
    // The first input shows its value to assistive tools, the second must report an empty one
    // although the property holds text.
    for (const Input& in : {Input{"first_field", "field_input", "client"},
                            Input{"second_field", "secret_input_access", ""}}) {
        SCOPED_TRACE(in.field);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(inside(in.field, in.exposed));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::EditableText);
        EXPECT_FALSE(a->state().disabled);
        EXPECT_FALSE(a->state().readOnly);
        EXPECT_EQ(a->text(QAccessible::Name), QString());
        EXPECT_EQ(a->text(QAccessible::Value), in.value);
        // Qt gives a focusable input its SetFocus action and nothing else.
        ASSERT_NE(a->actionInterface(), nullptr);
        EXPECT_EQ(a->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::setFocusAction()});
        // The text interface is a second way to read the contents, so it must agree with the
        // reported value, and for the secret field give nothing.
        if (QAccessibleTextInterface* t = a->textInterface()) {
            EXPECT_EQ(t->text(0, t->characterCount()), in.value);
        }
    }
    // Nothing else is exposed: every accessible element under the detail view is a text
    // or one of the two inputs.
    QObject* scene = root()->window();
    // A walk over the tree with a stack, starting at the window. The order does not matter, since
    // the elements are only counted and checked one by one.
    std::vector<QAccessibleInterface*> pending{QAccessible::queryAccessibleInterface(scene)};
    int texts_seen = 0, inputs_seen = 0;
    while (!pending.empty()) {
        QAccessibleInterface* a = pending.back();
        pending.pop_back();
        ASSERT_NE(a, nullptr);
        for (int i = 0; i < a->childCount(); ++i) pending.push_back(a->child(i));
        // The window itself is neither a text nor an input, so it is skipped after its children
        // have been queued.
        if (a->object() == scene) continue;
        // Checked on every element and not just on the secret field, so that no other element can
        // report the value either.
        EXPECT_THAT(a->text(QAccessible::Value).toStdString(), ::testing::Not(::testing::HasSubstr("s3cret")));
        if (a->role() == QAccessible::StaticText)
            ++texts_seen;
        else if (a->role() == QAccessible::EditableText)
            ++inputs_seen;
        else
            ADD_FAILURE() << a->object()->objectName().toStdString() << " has role " << a->role();
    }
    // More than the table lists, because it leaves out repeated elements such as the second
    // field's label and the second tool's name.
    EXPECT_GT(texts_seen, static_cast<int>(texts.size()));
    EXPECT_EQ(inputs_seen, 2);
    // The values follow every edit and every selection.
    window->set_config_value_1("other");
    // Only the name differs, so the label read afterwards shows whether the accessible name
    // follows the selection.
    IntegrationItem next = full_integration();
    next.name = "Tidal";
    window->set_selected(next);
    turn();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(inside("first_field", "field_input"))->text(QAccessible::Value),
              QStringLiteral("other"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(item("detail_name"))->text(QAccessible::Name),
              QStringLiteral("Tidal"));
}

TEST_F(SectionsTest, TheListsTextsReportTheirRoleAndLabel) {
    start();
    window->set_external_rows(rows_of(2));
    // Two external and one system integration, so the badge must report 3, the sum over both
    // lists.
    window->set_system_rows(rows_of(1, "sys"));
    turn();
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"list_title", "Integrations"},
        {"count_badge_text", "3"},
        {"section_caption", "EXTERNAL"},
        {"card_icon_glyph", "\xee\xa1\xb1"},
        {"card_name", "Integration ext0"},
        {"card_status_text", "Connected"},
    };
    for (const auto& [name, label] : texts) {
        // Names such as card_name occur on several cards; the expected labels are those of the
        // first, Integration ext0.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item(name));
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), label) << name;
    }
}

}  // namespace
}  // namespace plugbay::testsupport
