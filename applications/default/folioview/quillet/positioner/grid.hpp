#pragma once
// A small grid layout: automatically sized tracks from their items' minimum- and
// maximum-content sizes, gaps, and items placed at given lines.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quillet/element.hpp"
#include "quillet/text/text_layout.hpp"

namespace folioview::quillet {

using GridNodeId = std::size_t;

struct GridContainerStyle {
  std::size_t columns = 0;  // explicit automatically sized column tracks
  float column_gap = 0;
  float row_gap = 0;
};

struct GridPlacement {
  std::size_t row_line = 1;     // grid line where the item starts (from 1)
  std::size_t column_line = 1;
};

class GridTree {
 public:
  GridNodeId new_leaf(MeasureFunction measure, GridPlacement placement);
  GridNodeId new_grid(GridContainerStyle style, std::vector<GridNodeId> children);
  // A plain outer node: as wide as its child allows within the available width.
  GridNodeId new_outer(GridNodeId child);

  // Lays out from `root` with a definite available width and a maximum-content height.
  void compute_layout(GridNodeId root, float available_width);
  // Location (relative to the parent) and size from the last layout.
  Rect layout(GridNodeId node) const;

  // Removes the node and everything under it.
  void remove(GridNodeId node);
  std::size_t node_count() const { return live_; }

 private:
  struct Node {
    enum class Kind : std::uint8_t { Free, Leaf, Grid, Outer };
    Kind kind = Kind::Free;
    MeasureFunction measure;
    GridPlacement placement;
    GridContainerStyle style;
    std::vector<GridNodeId> children;
    Rect result;
  };
  std::array<float, 2> layout_grid(Node& grid, float width);
  float grid_content_width(const Node& grid, bool max_content);
  std::vector<Node> nodes_;
  std::vector<GridNodeId> free_;
  std::size_t live_ = 0;
};

}  // namespace folioview::quillet
