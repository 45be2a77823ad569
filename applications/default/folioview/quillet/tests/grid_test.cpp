#include <gtest/gtest.h>

#include "quillet/positioner/grid.hpp"

namespace folioview::quillet {
namespace {

// An item whose width runs from `min` (minimum content) to `max` (maximum content) and
// whose height is `area` divided by the width it gets.
MeasureFunction item(float min, float max, float area) {
  return [=](std::optional<float> known_width, std::optional<float> known_height,
             AvailableSpace width, AvailableSpace) -> std::array<float, 2> {
    float w = max;
    if (known_width) {
      w = *known_width;
    } else if (width.kind == AvailableSpace::Kind::MinContent) {
      w = min;
    } else if (width.kind == AvailableSpace::Kind::Definite) {
      w = std::clamp(width.value, min, max);
    }
    return {w, known_height ? *known_height : area / std::min(w, max)};
  };
}

struct Laid {
  Rect table;
  std::vector<Rect> items;
};

Laid lay_out(GridTree& tree, std::size_t columns, const std::vector<std::pair<MeasureFunction, GridPlacement>>& items,
             float width) {
  std::vector<GridNodeId> ids;
  for (const auto& [measure, placement] : items) {
    ids.push_back(tree.new_leaf(measure, placement));
  }
  const auto grid = tree.new_grid({columns, 20, 20}, ids);
  const auto outer = tree.new_outer(grid);
  tree.compute_layout(outer, width);
  Laid laid{tree.layout(outer), {}};
  for (const auto id : ids) {
    laid.items.push_back(tree.layout(id));
  }
  tree.remove(outer);
  return laid;
}

TEST(GridTest, ColumnsTakeTheirMaximumContentWhenTheWidthAllows) {
  GridTree tree;
  const auto laid = lay_out(tree, 2,
                            {{item(10, 100, 1000), {2, 1}}, {item(20, 50, 1000), {2, 2}},
                             {item(5, 30, 300), {3, 1}}},
                            1000);
  // 100 + 20 + 50 wide; the empty first row, then rows of 20 (1000 / 50) and 10.
  EXPECT_EQ(laid.table, (Rect{0, 0, 170, 20 + 20 + 20 + 10}));
  EXPECT_EQ(laid.items[0], (Rect{0, 20, 100, 20}));
  EXPECT_EQ(laid.items[1], (Rect{120, 20, 50, 20}));
  EXPECT_EQ(laid.items[2], (Rect{0, 60, 100, 10}));
  EXPECT_EQ(tree.node_count(), 0U);
}

TEST(GridTest, NarrowWidthSharesTheFreeSpaceEquallyAboveMinimumContent) {
  GridTree tree;
  // Minimums 10 and 20 (50 with the gap), maximums 100 and 40: 60 free to share; the
  // second column stops at 40 and the first takes the rest.
  const auto laid =
      lay_out(tree, 2, {{item(10, 100, 1000), {2, 1}}, {item(20, 40, 400), {2, 2}}}, 110);
  EXPECT_EQ(laid.table.width, 110.0F);
  EXPECT_EQ(laid.items[0].width, 50.0F);
  EXPECT_EQ(laid.items[1].width, 40.0F);
  EXPECT_EQ(laid.items[1].x, 70.0F);
  // Rows take the tallest item at its column's width: 1000 / 50.
  EXPECT_EQ(laid.items[0].height, 20.0F);
  EXPECT_EQ(laid.items[1].height, 20.0F);
}

TEST(GridTest, WidthBelowMinimumContentOverflows) {
  GridTree tree;
  const auto laid =
      lay_out(tree, 2, {{item(10, 100, 1000), {2, 1}}, {item(20, 40, 400), {2, 2}}}, 5);
  EXPECT_EQ(laid.table.width, 50.0F);
  EXPECT_EQ(laid.items[0].width, 10.0F);
  EXPECT_EQ(laid.items[1].width, 20.0F);
}

TEST(GridTest, EmptyGridHasNoSize) {
  GridTree tree;
  const auto laid = lay_out(tree, 0, {}, 500);
  EXPECT_EQ(laid.table, (Rect{0, 0, 0, 0}));
}

TEST(GridTest, RemovedNodesAreReused) {
  GridTree tree;
  const auto a = tree.new_leaf(item(1, 2, 3), {});
  const auto b = tree.new_leaf(item(1, 2, 3), {});
  const auto grid = tree.new_grid({1, 0, 0}, {a, b});
  EXPECT_EQ(tree.node_count(), 3U);
  tree.remove(grid);
  EXPECT_EQ(tree.node_count(), 0U);
  tree.new_leaf(item(1, 2, 3), {});
  EXPECT_EQ(tree.node_count(), 1U);
}

}  // namespace
}  // namespace folioview::quillet
