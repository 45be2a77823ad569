// The detail view of the real window and what the window does by itself: the slot
// conditions, the element order, the close click, the equal-item setter, the colours in
// the presented frames, the status timers, the icon font and the window's teardown.
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtGui/QRawFont>

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "window_fixture.hpp"

namespace plugbay::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The order matters: the active slots are gathered in this order and compared as a whole list, so
// the expected lists below must follow it too. The toggle comes first although it sits in the
// header's status row.
const std::vector<std::string> kDetailSlots = {
    "toggle_button_slot",      "setup_section_slot",   "actions_section_slot",
    "config_section_slot",     "auth_section_slot",    "permission_hint_slot",
    "not_installed_notice_slot", "tools_section_slot",
};

// Each case sets the selection and both models, then reads which slots are active, so a slot that
// opens wrongly fails the test just as a missing one does.
TEST_F(PlugbayWindowTest, DetailSectionsFollowTheSelectedIntegrationAndTheModels) {
    start();
    window->set_detail_open(true);
    struct Case {
        int status;
        int field_count;
        std::string setup_hint;
        int tools;
        int actions;
        std::vector<std::string> expected;
    };
    // The first number is the status, which also picks the chip's word below. With status 1, no
    // fields give the permission hint and two fields give the config section instead. A hint of a
    // single space still counts as a hint and opens the setup section.
    const Case cases[] = {
        {0, 0, "", 0, 0, {"not_installed_notice_slot"}},
        {0, 0, "Build it", 0, 0, {"setup_section_slot", "not_installed_notice_slot"}},
        {1, 0, "", 0, 0, {"toggle_button_slot", "permission_hint_slot"}},
        {1, 2, "", 0, 0, {"toggle_button_slot", "config_section_slot"}},
        {2, 1, " ", 3, 2,
         {"toggle_button_slot", "setup_section_slot", "actions_section_slot", "config_section_slot",
          "tools_section_slot"}},
        {3, 0, "", 1, 0, {"toggle_button_slot", "auth_section_slot", "tools_section_slot"}},
        {3, 1, "", 0, 1,
         {"toggle_button_slot", "actions_section_slot", "config_section_slot", "auth_section_slot"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.status << ", fields " << c.field_count
                                          << ", hint \"" << c.setup_hint << "\", tools " << c.tools
                                          << ", actions " << c.actions);
        // The item is built afresh and both lists are set even when empty, so nothing carries over
        // from the case before.
        IntegrationItem selected = integration("one", c.status);
        selected.field_count = c.field_count;
        selected.has_config = c.field_count > 0;
        selected.setup_hint = c.setup_hint;
        window->set_selected(selected);
        window->set_tools(std::vector<std::string>(static_cast<std::size_t>(c.tools), "tool"));
        window->set_actions(std::vector<ActionItem>(static_cast<std::size_t>(c.actions), {"run", "Run"}));
        turn();
        std::vector<std::string> active;
        for (const auto& name : kDetailSlots) {
            // The lookup must include hidden elements, because an inactive slot need not be shown
            // and would then come back as null.
            QQuickItem* slot = any(name.c_str());
            ASSERT_NE(slot, nullptr) << name;
            if (slot->property("active").toBool()) active.push_back(name);
        }
        EXPECT_EQ(active, c.expected);
        // The chip's word follows the status; the disabled flag wins.
        EXPECT_EQ(text_of("status_chip_text").toStdString(),
                  std::vector<std::string>({"Not installed", "Setup needed", "Connected",
                                            "Requires Authentication"})[static_cast<std::size_t>(c.status)]);
    }
    // Without the flag, status 2 would read "Connected".
    IntegrationItem disabled = integration("one", 2, true);
    window->set_selected(disabled);
    turn();
    EXPECT_EQ(text_of("status_chip_text"), "Disabled");
}

// The elements' kinds and order, addressed by their roles.
TEST_F(PlugbayWindowTest, ElementsStandInTheirOrder) {
    start();
    // Four items fill exactly one row, so a single external_row is expected in the column, and no
    // system row.
    window->set_external_rows(rows_of(4));
    turn();
    // Lists the direct visual children by name. Unnamed ones are skipped, so adding one does not
    // upset the order, and a missing parent gives an empty list that fails the comparison instead
    // of crashing.
    auto children = [&](QQuickItem* parent) {
        std::vector<std::string> names;
        if (parent == nullptr) return names;
        for (QQuickItem* child : parent->childItems())
            if (!child->objectName().isEmpty()) names.push_back(child->objectName().toStdString());
        return names;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(children(root()), (V{"list_view", "detail_view"}));
    EXPECT_EQ(children(any("list_view")), (V{"list_header", "list_scroll"}));
    EXPECT_EQ(children(any("list_header")), (V{"list_header_rule", "list_title", "count_badge"}));
    // A repeater's rows stand just before it.
    EXPECT_EQ(children(any("list_column")),
              (V{"external_header_slot", "external_row", "external_rows_repeater",
                 "system_header_slot", "system_rows_repeater"}));
    EXPECT_EQ(children(any("detail_cells")),
              (V{"detail_header", "detail_separator", "setup_section_slot", "actions_section_slot",
                 "config_section_slot", "auth_section_slot", "permission_hint_slot",
                 "not_installed_notice_slot", "tools_section_slot"}));
    EXPECT_EQ(children(any("detail_header")), (V{"detail_icon_box", "detail_name_column", "close_button"}));
    EXPECT_EQ(children(any("detail_name_column")),
              (V{"detail_name", "detail_description", "detail_status_row"}));
    EXPECT_EQ(children(any("detail_status_row")), (V{"status_chip", "toggle_button_slot"}));
    EXPECT_EQ(children(any("close_button")), (V{"close_area", "close_glyph"}));
    // The first card stands directly in the row while the other three sit in wrappers, so a lookup
    // of card_2 has to search deeper than the row's children.
    EXPECT_EQ(children(any("external_row")), (V{"card_1", "card_2_wrapper", "card_3_wrapper", "card_4_wrapper"}));
    EXPECT_EQ(children(any("card_1")), (V{"card_touch", "card_icon_column", "card_text_column"}));
    EXPECT_EQ(children(any("card_text_column")), (V{"card_name", "card_status_line"}));
    EXPECT_EQ(children(any("card_status_line")), (V{"card_status_dot", "card_status_text"}));
    EXPECT_EQ(children(any("external_header")),
              (V{"section_rule_left", "section_caption", "section_rule_right"}));
}

TEST_F(PlugbayWindowTest, TheHiddenViewIsClippedAwayAndKeepsItsScrollPosition) {
    start();
    // Forty items pack into ten rows, which gives the list something to scroll.
    window->set_external_rows(rows_of(40));
    turn();
    QQuickItem* list = any("list_scroll");
    list->setProperty("contentY", 300.0);
    window->set_selected(integration("one"));
    window->set_detail_open(true);
    turn();
    // The check climbs the parents and also counts an element as hidden when a clipping ancestor
    // has no width or height, so it holds even though the list may still call itself visible.
    EXPECT_FALSE(shown("list_scroll"));
    EXPECT_TRUE(shown("detail_scroll"));
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), 300.0);
    // The list's cards under the pointer take no click while the detail view is shown.
    click_at(QPointF(450, 400));
    // The fixture records the callbacks it handles, so an empty record means that the click
    // selected no card.
    EXPECT_TRUE(take_calls().empty());
    window->set_detail_open(false);
    turn();
    EXPECT_TRUE(shown("list_scroll"));
    EXPECT_FALSE(shown("detail_scroll"));
    // Going back must not reset the offset either; the check above covers only the way in.
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), 300.0);
}

// All three states are filled first, so that the test can tell which of them the click clears and
// which it leaves.
TEST_F(PlugbayWindowTest, TheCloseClickClearsTheConfigStateBeforeTellingTheApplication) {
    start();
    window->set_selected(integration("one"));
    window->set_detail_open(true);
    window->set_config_status("Configuration saved.");
    window->set_saving(true);
    window->set_action_status("Error: boom");
    turn();
    click_on("close_area");
    // The fixture's handler reads the status and the saving flag at the moment it is called. Had
    // the window cleared them only afterwards, the record would hold "Configuration saved." and
    // true.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"close_detail() config_status=\"\" saving=false"}));
    // The window leaves the view switch and the action text to the application.
    EXPECT_TRUE(window->detail_open());
    EXPECT_EQ(window->action_status(), "Error: boom");
}

// The callbacks are invoked by name on the root element, without any control in between, so this
// checks the wiring and the argument order alone.
TEST_F(PlugbayWindowTest, EachCallbackReachesTheOneHandlerInstalledLast) {
    start();
    QQuickItem* r = root();
    const QString a = QStringLiteral("alpha"), b = QStringLiteral("beta"), c = QStringLiteral("gamma");
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "select_integration", Q_ARG(QString, a)));
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "toggle_enabled", Q_ARG(QString, a)));
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "connect", Q_ARG(QString, a)));
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "disconnect", Q_ARG(QString, a)));
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "save_config", Q_ARG(QString, a), Q_ARG(QString, b),
                                          Q_ARG(QString, c)));
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "run_action", Q_ARG(QString, a), Q_ARG(QString, b)));
    // The three different words show a swapped argument: save_config would otherwise record the
    // right values in the wrong places.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{
                                "select_integration(alpha)", "toggle_enabled(alpha)", "connect(alpha)",
                                "disconnect(alpha)", "save_config(alpha,beta,gamma)",
                                "run_action(alpha,beta)"}));
    // A new handler replaces the old one, and what the old one held goes with it.
    auto held = std::make_shared<int>(1);
    // The weak pointer tells when the handler's captures are destroyed, without keeping them alive
    // itself.
    std::weak_ptr<int> watch = held;
    int first = 0, second = 0;
    window->on(Callback::Connect, [held, &first](std::string) { ++first; });
    // From here the handler's copy is the only owner, so the pointer expires exactly when the
    // window lets go of that handler.
    held.reset();
    ASSERT_FALSE(watch.expired());
    window->on(Callback::Connect, [&second](std::string) { ++second; });
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "connect", Q_ARG(QString, a)));
    // The replaced handler must stay silent: handlers do not add up, and the fixture's own
    // recorder for this callback is gone as well.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // The window's own handlers of the two clear callbacks, until the application replaces one.
    window->set_config_status("Configuration saved.");
    window->set_action_status("Action completed successfully.");
    // The fixture installs no handler for the two clear callbacks, so these calls reach the
    // window's own.
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "clear_config_status"));
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "clear_action_status"));
    EXPECT_EQ(window->config_status(), "");
    EXPECT_EQ(window->action_status(), "");
    int cleared = 0;
    window->on(Callback::ClearConfigStatus, [&cleared] { ++cleared; });
    window->set_config_status("kept");
    ASSERT_TRUE(QMetaObject::invokeMethod(r, "clear_config_status"));
    EXPECT_EQ(cleared, 1);
    // The counting handler leaves the text alone, so a text that is still there proves that the
    // window's own clearing no longer runs beside it.
    EXPECT_EQ(window->config_status(), "kept");
}

// Counts a root property's change notices.
class NoticeCounter : public QObject {
    Q_OBJECT
  public:
    int count = 0;
  public Q_SLOTS:
    // This has to be a slot of the meta-object, because the tests connect by signature strings:
    // the root is held as a plain QQuickItem, which has no selectedChanged or toolsChanged member
    // to point at.
    void notice() { ++count; }
};

TEST_F(PlugbayWindowTest, AnEqualSelectionChangesNothing) {
    start();
    NoticeCounter counter;
    // The connection is made after the start, so notices from the window's setup are not counted.
    ASSERT_TRUE(QObject::connect(root(), SIGNAL(selectedChanged()), &counter, SLOT(notice())));
    IntegrationItem one = integration("one", 1);
    window->set_selected(one);
    // The count goes to 1 for the first item, stays there for an equal one, and reaches 2 when
    // only the disabled flag differs. The comparison therefore has to take in every field that the
    // view depends on.
    EXPECT_EQ(counter.count, 1);
    window->set_selected(one);
    EXPECT_EQ(counter.count, 1);
    IntegrationItem other = one;
    other.disabled = true;
    window->set_selected(other);
    EXPECT_EQ(counter.count, 2);
    EXPECT_EQ(window->selected(), other);
}

TEST_F(PlugbayWindowTest, ToolsAreComparedByModelIdentity) {
    start();
    NoticeCounter counter;
    ASSERT_TRUE(QObject::connect(root(), SIGNAL(toolsChanged()), &counter, SLOT(notice())));
    auto model = std::make_shared<window::ToolListModel>(std::vector<std::string>{"search", "read"});
    window->set_tools_model(model);
    // The same pointer a second time must raise no notice, so the count below is 1 and not 2.
    window->set_tools_model(model);
    EXPECT_EQ(counter.count, 1);
    EXPECT_EQ(root_property("tools").value<QObject*>(), model.get());
    // The same names in a new model are a new model.
    window->set_tools({"search", "read"});
    // Setting names builds a new model each time, so even equal names raise a notice. A caller
    // that wants to avoid it has to keep its model and pass that one.
    EXPECT_EQ(counter.count, 2);
    EXPECT_NE(root_property("tools").value<QObject*>(), model.get());
    EXPECT_EQ(window->tools(), (std::vector<std::string>{"search", "read"}));
    EXPECT_EQ(root_property("tool_count").toInt(), 2);
}

// The colours are red, green and blue without an alpha byte; where a comparison needs full
// opacity, the test adds it.
struct ColourCase {
    bool light;
    std::uint32_t background;
    std::uint32_t card_rest;
    std::uint32_t card_hover;
    std::uint32_t warning;
    std::uint32_t success;
    std::uint32_t accent;
    std::uint32_t text;
};

class ColourTest : public PlugbayWindowTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourTest, PresentedColoursFollowTheTheme) {
    const ColourCase c = GetParam();
    // At scale 1 the scene's units are physical pixels, so the offsets of a few pixels below land
    // where they say.
    start({900, 580, 1.0f, c.light});
    auto rows = rows_of(4);
    // Card 1 gets the warning dot and card 3 the dimmed glyph. Card 2 keeps the default status 2
    // and so shows the success dot.
    rows[0].item_1.status = 1;
    rows[0].item_3.status = 0;
    window->set_external_rows(rows);
    turn();
    QQuickItem* row = item("external_row");
    QQuickItem* card = find_item(row, "card_1");
    const QRectF box = rect(card);
    // A spot near the lower right corner, where the card's plain fill is seen and not its icon or
    // text.
    const QPointF rest_spot(box.right() - 20, box.bottom() - 8);
    EXPECT_EQ(pixel(rest_spot), rgb(c.card_rest));
    move_to(box.center());
    EXPECT_EQ(pixel(rest_spot), rgb(c.card_hover));
    // The pointer goes to the window's lower left corner, off the card, to show that the hover
    // colour is taken back.
    move_to(QPointF(5, 570));
    EXPECT_EQ(pixel(rest_spot), rgb(c.card_rest));

    EXPECT_EQ(pixel(rect(find_item(card, "card_status_dot")).center()), rgb(c.warning));
    EXPECT_EQ(colour_of(find_item(card, "card_status_text")), QColor(QRgb(0xFF000000 | c.warning)));
    EXPECT_EQ(pixel(rect(find_item(find_item(row, "card_2"), "card_status_dot")).center()),
              rgb(c.success));
    // The glyph is the theme's text colour, dimmed for a not-installed integration.
    QColor glyph = colour_of(find_item(card, "card_icon_glyph"));
    QColor dimmed = colour_of(find_item(find_item(row, "card_3"), "card_icon_glyph"));
    // Both sides drop their alpha here, so only the hue is compared; the alpha has its own check,
    // 229 for 0.9 and 51 for 0.2.
    EXPECT_EQ(glyph.rgb(), QColor(QRgb(c.text)).rgb());
    EXPECT_EQ(glyph.alpha(), 229);
    EXPECT_EQ(dimmed.rgb(), QColor(QRgb(c.text)).rgb());
    EXPECT_EQ(dimmed.alpha(), 51);

    IntegrationItem selected = integration("one", 3);
    window->set_selected(selected);
    window->set_detail_open(true);
    turn();
    // The chip: the accent at 15 % over the background, its word in the accent.
    const QRectF chip = rect(item("status_chip"));
    // Four pixels inside the left edge lies on the chip's fill, before the word. In the light
    // theme red is (33 × 38 + 250 × 217) / 255, about 218, and the frame may differ from that by
    // up to 2 per channel.
    EXPECT_TRUE(near(pixel(QPointF(chip.x() + 4, chip.center().y())), blend(c.accent, 38, c.background)))
        << pixel(QPointF(chip.x() + 4, chip.center().y()));
    EXPECT_EQ(colour_of(item("status_chip_text")), QColor(QRgb(0xFF000000 | c.accent)));
    // The icon box: the integration's accent at alpha 45.
    const QRectF icon = rect(item("detail_icon_box"));
    const Pixel box_pixel = pixel(QPointF(icon.center().x(), icon.y() + 4));
    // 0x2196F3 is the accent that the fixture gives its integrations, 33, 150, 243, so it is the
    // same in both themes while the background below it changes.
    EXPECT_TRUE(near(box_pixel, blend(0x2196F3, 45, c.background))) << box_pixel;
    EXPECT_EQ(colour_of(item("detail_icon_glyph")), QColor(Qt::white));
    selected.disabled = true;
    window->set_selected(selected);
    turn();
    const QColor disabled_glyph = colour_of(item("detail_icon_glyph"));
    EXPECT_EQ(disabled_glyph.rgb(), QColor(QRgb(c.text)).rgb());
    EXPECT_EQ(disabled_glyph.alpha(), 51);
    // A disabled chip takes the theme's muted colour at 0.3, which is alpha 76. The rectangle
    // measured before the change still serves, since only its left edge and its middle height are
    // used.
    EXPECT_TRUE(near(pixel(QPointF(chip.x() + 4, chip.center().y())),
                     blend(c.light ? 0xBDBDBD : 0x555558, 76, c.background)));
}

INSTANTIATE_TEST_SUITE_P(Themes, ColourTest,
                         ::testing::Values(ColourCase{true, 0xFAFAFA, 0xFFFFFF, 0xF0F0F0, 0xFF9800,
                                                      0x4CAF50, 0x2196F3, 0x212121},
                                           ColourCase{false, 0x1C1C1E, 0x252528, 0x2E2E32, 0xFF9F0A,
                                                      0x4CAF50, 0x4A9EFF, 0xE8E8EA}),
                         [](const ::testing::TestParamInfo<ColourCase>& param_info) {
                             // The word becomes the end of the test's name, so it has to be unique
                             // among the cases and hold only letters, digits or underscores.
                             return std::string(param_info.param.light ? "light" : "dark");
                         });

TEST_F(PlugbayWindowTest, ThePaletteHasBothValuesOfEveryColour) {
    start();
    QVariant found;
    // The return type has to be given as QVariant, because the call by name compares it with the
    // method's declared type; the object is unpacked afterwards.
    ASSERT_TRUE(QMetaObject::invokeMethod(root(), "theme", Q_RETURN_ARG(QVariant, found)));
    QObject* theme = found.value<QObject*>();
    ASSERT_NE(theme, nullptr);
    // Unlike the colour cases above, these values carry their alpha in the top byte, which the
    // tints need.
    struct Colour {
        const char* name;
        QRgb light;
        QRgb dark;
    };
    const Colour colours[] = {
        {"background", 0xFFFAFAFA, 0xFF1C1C1E},       {"surface", 0xFFFAFAFA, 0xFF2E2E32},
        {"panel", 0xFFF5F5F5, 0xFF1A1A1C},            {"field_background", 0xFFFFFFFF, 0xFF252528},
        {"border", 0xFFE0E0E0, 0xFF3A3A3E},           {"text", 0xFF212121, 0xFFE8E8EA},
        {"text_secondary", 0xFF757575, 0xFFA0A0A8},   {"text_disabled", 0xFF9E9E9E, 0xFF888890},
        {"muted", 0xFFBDBDBD, 0xFF555558},            {"accent", 0xFF2196F3, 0xFF4A9EFF},
        {"danger", 0xFFF44336, 0xFFFF453A},           {"success", 0xFF4CAF50, 0xFF4CAF50},
        {"warning", 0xFFFF9800, 0xFFFF9F0A},          {"on_accent", 0xFFFFFFFF, 0xFFFFFFFF},
        {"tint_weak", 0x0C000000, 0x0CFFFFFF},        {"tint", 0x0F000000, 0x0FFFFFFF},
        {"tint_strong", 0x14000000, 0x14FFFFFF},
    };
    // The theme object is fetched once and read under both settings, so switching has to change
    // its properties in place and not put another object there.
    for (bool light : {false, true}) {
        window->set_light(light);
        EXPECT_EQ(window->light(), light);
        for (const auto& c : colours) {
            SCOPED_TRACE(::testing::Message() << c.name << (light ? " light" : " dark"));
            EXPECT_EQ(theme->property(c.name).value<QColor>().rgba(), light ? c.light : c.dark);
        }
    }
    // One rule for every alpha byte: fraction × 255 in single precision, an exact half down.
    const std::pair<double, int> alphas[] = {{0.75, 191}, {0.9, 229}, {0.3, 76}, {0.15, 38},
                                             {0.2, 51},   {0.1, 25},  {0.08, 20}, {0.0, 0},
                                             {1.0, 255},  {1.5, 255}, {-0.5, 0}};
    // 0.9 × 255 is 229.5 and gives 229, and 0.3 gives 76 from 76.5, while 0.15 gives 38 from
    // 38.25. Fractions outside 0 to 1 are held at the ends: 1.5 gives 255 and -0.5 gives 0.
    for (const auto& [fraction, byte] : alphas) {
        QVariant result;
        ASSERT_TRUE(QMetaObject::invokeMethod(theme, "alpha_byte", Q_RETURN_ARG(QVariant, result),
                                              Q_ARG(QVariant, fraction)));
        EXPECT_EQ(result.toInt(), byte) << fraction;
    }
}

// Real time: the window's own timers.
TEST_F(PlugbayWindowTest, AConfigStatusIsClearedThreeSecondsAfterItAppears) {
    start();
    window->set_config_status("Configuration saved.");
    // The clock is read just after the text is set, so the measured time can fall slightly short
    // of the timer's; the bound of 2950 ms leaves room for that. The ten seconds are only a
    // ceiling for a slow machine.
    const auto set = Clock::now();
    ASSERT_TRUE(wait_until([&] { return window->config_status().empty(); }, 10s));
    EXPECT_GE(Clock::now() - set, 2950ms);
}

TEST_F(PlugbayWindowTest, ASecondStatusTextGetsItsOwnFullPeriod) {
    start();
    window->set_config_status("Error: first");
    // Half of the first text's period passes. If its timer went on running, the second text would
    // vanish after about 1500 ms and miss the lower bound.
    settle(1500ms);
    // Shows that the first text was still standing, so that the next call replaces a text whose
    // timer is running.
    ASSERT_EQ(window->config_status(), "Error: first");
    window->set_config_status("Configuration saved.");
    const auto set = Clock::now();
    ASSERT_TRUE(wait_until([&] { return window->config_status().empty(); }, 10s));
    EXPECT_GE(Clock::now() - set, 2950ms);
}

TEST_F(PlugbayWindowTest, AnActionErrorStaysWhileASuccessIsCleared) {
    start();
    // The flag is set before the text here and again below, so the text never appears with the
    // flag of the previous outcome.
    window->set_action_ok(false);
    window->set_action_status("Error: action failed");
    // Longer than the three seconds after which a success would be gone.
    settle(3500ms);
    EXPECT_EQ(window->action_status(), "Error: action failed");
    // A text in between, set 100 ms before the success. A period counted from it would end about
    // 2900 ms after the success text and fail the bound.
    window->set_action_status("running");
    settle(100ms);
    window->set_action_ok(true);
    window->set_action_status("Action completed successfully.");
    const auto set = Clock::now();
    ASSERT_TRUE(wait_until([&] { return window->action_status().empty(); }, 10s));
    EXPECT_GE(Clock::now() - set, 2950ms);
}

TEST_F(PlugbayWindowTest, TheIconFontHasTheWindowsGlyphs) {
    start();
    QFile file(QStringLiteral(":/plugbay/iconfont/material-icons-round.woff2"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A raw font answers for this file alone, without the fallback to other fonts that could hide
    // a missing glyph.
    QRawFont font(file.readAll(), 20);
    ASSERT_TRUE(font.isValid());
    // The window asks for the font by this name, so a replaced font file with another family name
    // would leave the icons without their font.
    EXPECT_EQ(font.familyName(), QString::fromLatin1(window::kIconFontFamily));
    // The same character that the fixture uses as the icon of its integrations.
    EXPECT_TRUE(font.supportsCharacter(QChar(0xE871)));
    EXPECT_TRUE(font.supportsCharacter(QChar(0xE5CD)));
    // Being in the resources is not enough: the family must also be registered with the
    // application once the window has started.
    EXPECT_TRUE(QFontDatabase::families().contains(QString::fromLatin1(window::kIconFontFamily)));
}

TEST_F(PlugbayWindowTest, NothingOfTheWindowOutlivesIt) {
    start();
    // Nine items make three rows, the last with a single card, so partly filled rows are part of
    // the teardown too.
    window->set_external_rows(rows_of(9));
    window->set_system_rows(rows_of(2, "sys"));
    window->set_selected(integration("one", 3));
    window->set_tools({"a", "b"});
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    window->on(Callback::Connect, [captured](std::string) {});
    // Leaves the handler as the only owner, so the pointer expires only if the window's handlers
    // are destroyed as well.
    captured.reset();
    turn();
    // A QPointer becomes null when its object is destroyed, which makes it possible to ask about
    // the objects after the teardown.
    std::vector<QPointer<QObject>> objects;
    std::vector<QQuickItem*> pending{root()};
    while (!pending.empty()) {
        QQuickItem* at = pending.back();
        pending.pop_back();
        objects.emplace_back(at);
        // Both trees are followed, since an element's visual parent need not be its owner. An
        // element in both is recorded twice, which does no harm to the check for null.
        for (QObject* child : at->children()) objects.emplace_back(child);
        for (QQuickItem* child : at->childItems()) pending.push_back(child);
    }
    // Guards against a walk that ends early: with few or no objects the loop below would pass
    // without proving anything. Elements recorded twice count twice here.
    ASSERT_GT(objects.size(), 400u);
    ASSERT_FALSE(watch.expired());
    // Only the host's window goes; the test still holds the face, which has to remain usable.
    guest_window.reset();
    for (const auto& object : objects) EXPECT_TRUE(object.isNull());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(window->exists());
    // A face without its window does nothing.
    window->set_config_status("late");
    EXPECT_EQ(window->config_status(), "");
}

}  // namespace
}  // namespace plugbay::testsupport

#include "window_detail_test.moc"
