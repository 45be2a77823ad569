// The list view of the real window: the sections and their order, the badge, the card
// grid at the column thresholds and scales, elision, the card click, and which items a
// change of rows, model or theme re-creates.
#include <QtCore/QPointer>

#include <gmock/gmock.h>

#include <algorithm>

#include "window_fixture.hpp"

namespace plugbay::testsupport {
namespace {

// The order is read from geometry, not from the item tree: each shown header and row is collected
// with its y, the pairs are sorted, and the names left over are compared with the expected list.
TEST_F(PlugbayWindowTest, ListShowsTheSectionsThatHaveRowsInOrder) {
    start();
    struct Case {
        int external;
        int system;
        std::vector<std::string> expected;  // shown headers and rows, top to bottom
    };
    // A row item holds up to four integrations, so five external ones need two rows (4 + 1) and
    // six system ones need two as well (4 + 2).
    const Case cases[] = {
        {0, 0, {}},
        {0, 3, {"system_header", "system_row"}},
        {5, 0, {"external_header", "external_row", "external_row"}},
        {2, 6, {"external_header", "external_row", "system_header", "system_row", "system_row"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.external << " external, " << c.system << " system");
        // One window runs through all the cases, so both lists are written each time, even when
        // empty; otherwise rows of the case before would still be shown.
        window->set_external_rows(rows_of(c.external, "ext"));
        window->set_system_rows(rows_of(c.system, "sys"));
        turn();
        std::vector<std::pair<double, std::string>> found;
        for (const char* name : {"external_header", "external_row", "system_header", "system_row"})
            for (QQuickItem* at : items(name)) found.emplace_back(rect(at).y(), name);
        // Pairs compare by y first; the name decides only between items at the same height.
        std::sort(found.begin(), found.end());
        std::vector<std::string> names;
        for (const auto& [y, name] : found) names.push_back(name);
        EXPECT_EQ(names, c.expected);
        // The badge counts the integrations, not three per row.
        EXPECT_EQ(text_of("count_badge_text"), QString::number(c.external + c.system));
    }
}

TEST_F(PlugbayWindowTest, HeadersComeAndGoWithTheirRows) {
    start();
    window->set_external_rows(rows_of(2));
    turn();
    // A QPointer turns null when its object is destroyed, so the check after the rows are gone
    // proves that the header was deleted and not merely hidden.
    QPointer<QQuickItem> header = item("external_header");
    ASSERT_FALSE(header.isNull());
    EXPECT_EQ(text_of(find_item(header, "section_caption")), "EXTERNAL");
    window->set_external_rows({});
    turn();
    EXPECT_TRUE(header.isNull());
    EXPECT_FALSE(shown("external_header"));
    window->set_external_rows(rows_of(1));
    turn();
    EXPECT_TRUE(shown("external_header"));
}


struct GridCase {
    // The column thresholds are in device pixels and do not move with the scale: 499 gives two
    // columns at scale 1 and at scale 2.
    double width;  // the window item's width in device pixels
    float scale;
    int columns;
};

class GridTest : public PlugbayWindowTest, public ::testing::WithParamInterface<GridCase> {
  protected:
    // Cards come out row by row and slot by slot, so index g is integration g. Slots past a row's
    // count exist but are hidden; they are left out, or seven integrations would count as eight
    // cards.
    std::vector<QQuickItem*> cards() const {
        std::vector<QQuickItem*> out;
        for (QQuickItem* row : items("external_row"))
            for (const char* name : {"card_1", "card_2", "card_3", "card_4"})
                if (QQuickItem* card = find_item(row, QString::fromLatin1(name)); card && shown_item(card))
                    out.push_back(card);
        return out;
    }
};

// Seven integrations flow `columns` to a visual row; each visual row shares the row
// width, 14 apart, so every one of them has a place.
TEST_P(GridTest, CardsFlowIntoTheColumnsThatFit) {
    const GridCase c = GetParam();
    start();
    window->set_ui_scale(c.scale);
    root()->setWidth(c.width);
    window->set_external_rows(rows_of(7));
    turn();
    const double s = c.scale;
    const auto shown_cards = cards();
    // The loop below indexes up to card 6, so a wrong count has to end the test here.
    ASSERT_EQ(shown_cards.size(), 7u);
    const double row_width = c.width - 48 * s;
    const double top = rect(shown_cards[0]).y();
    for (int g = 0; g < 7; ++g) {
        SCOPED_TRACE(::testing::Message() << "card " << g);
        const int visual_row = g / c.columns;
        // The last visual row may be short, and its cards then share the whole width. At 500 and
        // scale 1 the row width is 452: cards 0 to 5 are (452 - 28) / 3 = 141.33 wide, card 6
        // stands alone and is 452 wide. Card 3 ends the first external_row but shares its visual
        // row with cards 4 and 5 of the next.
        const int in_row = std::min(c.columns, 7 - visual_row * c.columns);
        const double width = (row_width - (in_row - 1) * 14 * s) / in_row;
        const QRectF r = rect(shown_cards[static_cast<std::size_t>(g)]);
        EXPECT_NEAR(r.width(), width, 0.01);
        EXPECT_NEAR(r.height(), 72 * s, 0.01);
        EXPECT_NEAR(r.x(), 24 * s + (g % c.columns) * (width + 14 * s), 0.01);
        // Visual rows are 88 apart: the card height of 72 and a gap of 16.
        EXPECT_NEAR(r.y() - top, visual_row * 88 * s, 0.01);
        EXPECT_EQ(text_of(find_item(shown_cards[static_cast<std::size_t>(g)], "card_name")),
                  QString::fromStdString("Integration ext" + std::to_string(g)));
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, GridTest,
                         ::testing::Values(GridCase{499, 1.0f, 2}, GridCase{500, 1.0f, 3},
                                           GridCase{749, 1.0f, 3}, GridCase{750, 1.0f, 4},
                                           GridCase{499, 2.0f, 2}, GridCase{500, 2.0f, 3},
                                           GridCase{749, 2.0f, 3}, GridCase{750, 2.0f, 4},
                                           GridCase{1000, 2.0f, 4}),
                         [](const ::testing::TestParamInfo<GridCase>& param_info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique names, so both numbers are cut to integers, as in
                             // width499_scale2.
                             return "width" + std::to_string(static_cast<int>(param_info.param.width)) +
                                    "_scale" + std::to_string(static_cast<int>(param_info.param.scale));
                         });

TEST_F(PlugbayWindowTest, LongNamesAndStatusWordsEndInAnEllipsis) {
    start();
    // Two columns at this width leave each card (499 - 48 - 14) / 2 = 218.5, narrow enough to
    // force both elisions.
    root()->setWidth(499);
    auto rows = rows_of(2);
    rows[0].item_1.name = "An integration whose name is far wider than any card";
    rows[0].item_2.status = 3;
    window->set_external_rows(rows);
    turn();
    QQuickItem* row = item("external_row");
    ASSERT_NE(row, nullptr);
    QQuickItem* first = find_item(row, "card_1");
    QQuickItem* second = find_item(row, "card_2");
    QQuickItem* long_name = find_item(first, "card_name");
    QQuickItem* column = find_item(first, "card_text_column");
    EXPECT_TRUE(long_name->property("truncated").toBool());
    // The long name is held to the width of its column instead of pushing the column wider.
    EXPECT_DOUBLE_EQ(long_name->width(), column->width());
    EXPECT_DOUBLE_EQ(rect(column).x() - rect(first).x(), 64);
    EXPECT_FALSE(find_item(second, "card_name")->property("truncated").toBool());
    // "Requires Authentication" does not fit a two-column card at 499.
    QQuickItem* word = find_item(second, "card_status_text");
    EXPECT_EQ(text_of(word), "Requires Authentication");
    EXPECT_TRUE(word->property("truncated").toBool());
    EXPECT_DOUBLE_EQ(rect(word).x() - rect(find_item(second, "card_status_line")).x(), 12);
    EXPECT_LE(rect(word).right(), rect(find_item(second, "card_status_line")).right() + 0.01);
}

TEST_F(PlugbayWindowTest, ACardClickSelectsItsOwnIntegration) {
    start();
    root()->setWidth(499);
    window->set_external_rows(rows_of(6));
    window->set_system_rows(rows_of(2, "sys"));
    turn();
    const auto rows = items("external_row");
    ASSERT_EQ(rows.size(), 2u);
    // The fourth card of the first row stands in the second visual row at this width.
    click_on(find_item(rows[0], "card_4"));
    // The click must carry the index across rows: slot 1 of the second row is integration 4, after
    // the four of the first row.
    click_on(find_item(rows[1], "card_1"));
    click_on(find_item(item("system_row"), "card_2"));
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"select_integration(ext3)",
                                                      "select_integration(ext4)",
                                                      "select_integration(sys1)"}));
    // A slot beyond the row's count is neither shown nor clickable.
    QQuickItem* hidden = find_item(rows[1], "card_3");
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(shown_item(hidden));
    // The calls were taken just above, so a call found after this click can only come from the
    // hidden slot.
    click_on(hidden);
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(PlugbayWindowTest, ChangedRowsKeepTheirCardsWhileANewModelMakesNewOnes) {
    start();
    window->set_external_rows(rows_of(8));
    turn();
    QPointer<QQuickItem> first_row = items("external_row").at(0);
    // Guarded pointers tell the two updates apart: they stay set while the items live on and turn
    // null once the items are destroyed.
    QPointer<QQuickItem> card = find_item(first_row, "card_2");
    auto changed = rows_of(8);
    changed[0].item_2.name = "Renamed";
    // The same number of rows with new contents must update the existing card, so the pointer
    // taken before still leads to the new name.
    window->set_external_rows(changed);
    turn();
    ASSERT_FALSE(card.isNull());
    EXPECT_EQ(text_of(find_item(card, "card_name")), "Renamed");
    // A theme switch recolours without re-creating.
    const QColor dark = colour_of(card.data());
    window->set_light(true);
    turn();
    ASSERT_FALSE(card.isNull());
    EXPECT_NE(colour_of(card.data()), dark);
    // Another model object with the same rows re-creates every row and card.
    window->set_external_rows_model(std::make_shared<window::IntegrationRowModel>(changed));
    // The rows are equal in content, so it is the change of the model object alone that destroys
    // the old items.
    turn();
    EXPECT_TRUE(card.isNull());
    EXPECT_TRUE(first_row.isNull());
    EXPECT_EQ(items("external_row").size(), 2u);
}

}  // namespace
}  // namespace plugbay::testsupport
