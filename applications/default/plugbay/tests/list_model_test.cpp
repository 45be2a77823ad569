/*
 * Checks how integration records turn into what the view shows. One record becomes one item, items
 * are packed four to a row, and the update splits the records by their external flag and hands
 * both grids to the view. A recording view keeps the rows it was given and the names of the calls,
 * so the split and its order can be read back. The action list is checked on its own, without a
 * view.
 */
#include "main/list_model.hpp"

#include <gtest/gtest.h>

#include "recording_view.hpp"

namespace plugbay {
namespace {

IntegrationInfo info(const std::string& id, bool external = false,
                     IntegrationStatus status = IntegrationStatus::Connected) {
    IntegrationInfo i;
    i.id = id;
    i.name = "N" + id;
    i.external = external;
    i.status = status;
    return i;
}

TEST(ListModel, FillsTheItemFromTheRecord) {
    IntegrationInfo i = info("x");
    i.description = "d";
    i.icon = "g";
    i.setup_hint = "h";
    i.field_label_1 = "l1";
    i.field_value_1 = "v1";
    i.field_label_2 = "l2";
    i.field_value_2 = "v2";
    i.field_count = 3;
    i.has_config = true;
    i.disabled = true;
    i.field_secret_1 = true;
    i.field_secret_2 = false;
    i.accent_r = 200;
    i.accent_g = 0;
    i.accent_b = 255;
    i.tools = {"t"};
    // Positional, so it depends on the member order of IntegrationItem. The accent stands in the
    // order blue, green, red (255, 0, 200), and three different values make a swapped channel
    // show. After it come the field count 3 and the shown status 2 for Connected.
    IntegrationItem expected{"l1", "v1", "l2", "v2", "d", "g", "x", "Nx", "h",
                             255, 0, 200, 3, 2, true, false, true, true};
    EXPECT_EQ(to_integration_item(i), expected);
}

TEST(ListModel, DisplaysTheStatusThroughTheTable) {
    const std::vector<std::pair<IntegrationStatus, int>> cases = {
        {IntegrationStatus::NotInstalled, 0},
        {IntegrationStatus::SetupNeeded, 1},
        {IntegrationStatus::NeedsAuth, 3},
        {IntegrationStatus::Connected, 2},
    };
    for (auto [status, shown] : cases) {
        EXPECT_EQ(to_integration_item(info("x", false, status)).status, shown);
    }
}

TEST(ListModel, BuildsRowsOfFour) {
    std::vector<IntegrationInfo> five;
    for (int i = 0; i < 5; ++i) five.push_back(info(std::to_string(i)));
    auto rows = build_rows(five);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].count, 4);
    EXPECT_EQ(rows[0].item_4.id, "3");
    EXPECT_EQ(rows[1].count, 1);
    EXPECT_EQ(rows[1].item_1.id, "4");
    EXPECT_EQ(rows[1].item_2, IntegrationItem{});
    EXPECT_EQ(rows[1].item_4, IntegrationItem{});
    // Exactly four records must give one full row and no empty row behind it.
    five.pop_back();
    rows = build_rows(five);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 4);
    EXPECT_TRUE(build_rows(std::vector<IntegrationInfo>{}).empty());
}

TEST(ListModel, SplitsTheGridsAndKeepsDisabledOnes) {
    testing::RecordingView view;
    auto disabled = info("d", false, IntegrationStatus::NeedsAuth);
    disabled.disabled = true;
    // The two kinds are mixed on purpose: each grid must keep the order of the input, external e1,
    // e2 and system s1, d.
    update_integration_lists(view, {info("e1", true), info("s1"), disabled, info("e2", true)});
    ASSERT_EQ(view.external_rows_value.size(), 1u);
    EXPECT_EQ(view.external_rows_value[0].count, 2);
    EXPECT_EQ(view.external_rows_value[0].item_2.id, "e2");
    ASSERT_EQ(view.system_rows_value.size(), 1u);
    EXPECT_EQ(view.system_rows_value[0].item_2.id, "d");
    EXPECT_TRUE(view.system_rows_value[0].item_2.disabled);
    EXPECT_EQ(view.system_rows_value[0].item_2.status, 3);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"external_rows", "system_rows"}));
    // An empty list must still reach the view, or the old rows would stay.
    update_integration_lists(view, {});
    EXPECT_TRUE(view.external_rows_value.empty());
    EXPECT_TRUE(view.system_rows_value.empty());
}

TEST(ListModel, LeavesOutOnlyTheAuthAction) {
    // The id is compared whole and with its case, so "Auth" and "authorize" stay. The argument is
    // not part of the item.
    auto items = action_items({{"auth", "A", "--auth"}, {"Auth", "B", "b"}, {"authorize", "C", "c"}});
    EXPECT_EQ(items, (std::vector<ActionItem>{{"Auth", "B"}, {"authorize", "C"}}));
}

}  // namespace
}  // namespace plugbay
