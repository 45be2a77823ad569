/*
 * Keeps layout nodes in a vector of slots and sizes a grid's tracks from what its leaves measure.
 * Nodes are built bottom up: leaves, a grid over them, then an outer node, where compute_layout
 * starts. That picks the grid's width from two content measurements; layout_grid shares it among
 * the columns, takes row heights from the final column widths and writes the items' rectangles.
 * Ids index nodes_, and an id holds only until its node is removed, because slots are reused.
 */
#include "quillet/positioner/grid.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace folioview::quillet {

namespace {

std::array<float, 2> content_size(const MeasureFunction& measure, bool max_content) {
  return measure(std::nullopt, std::nullopt,
                 max_content ? AvailableSpace::max_content() : AvailableSpace::min_content(),
                 AvailableSpace::max_content());
}

}  // namespace

GridNodeId GridTree::new_leaf(MeasureFunction measure, GridPlacement placement) {
  Node node;
  node.kind = Node::Kind::Leaf;
  node.measure = std::move(measure);
  node.placement = placement;
  GridNodeId id = 0;
  // The most recently freed slot is used before the vector grows. Growing may reallocate nodes_,
  // so references to nodes don't survive this call, while ids do.
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
    nodes_[id] = std::move(node);
  } else {
    id = nodes_.size();
    nodes_.push_back(std::move(node));
  }
  ++live_;
  return id;
}

GridNodeId GridTree::new_grid(GridContainerStyle style, std::vector<GridNodeId> children) {
  const GridNodeId id = new_leaf({}, {});
  nodes_[id].kind = Node::Kind::Grid;
  nodes_[id].style = style;
  nodes_[id].children = std::move(children);
  return id;
}

GridNodeId GridTree::new_outer(GridNodeId child) {
  const GridNodeId id = new_leaf({}, {});
  nodes_[id].kind = Node::Kind::Outer;
  nodes_[id].children = {child};
  return id;
}

void GridTree::remove(GridNodeId node) {
  // Unknown and already freed ids are ignored, so a second remove does nothing as long as the slot
  // hasn't been reused.
  if (node >= nodes_.size() || nodes_[node].kind == Node::Kind::Free) {
    return;
  }
  const auto children = std::move(nodes_[node].children);
  for (const GridNodeId child : children) {
    remove(child);
  }
  // Resetting the slot sets its kind back to Free, which the check above relies on, and drops its
  // measure function.
  nodes_[node] = Node{};
  free_.push_back(node);
  --live_;
}

Rect GridTree::layout(GridNodeId node) const { return nodes_.at(node).result; }

float GridTree::grid_content_width(const Node& grid, bool max_content) {
  std::vector<float> columns(grid.style.columns, 0.0F);
  for (const GridNodeId child : grid.children) {
    const Node& item = nodes_[child];
    // Lines count from 1. A line of 0 wraps to a huge index, so the range check covers it too.
    // Such items are skipped here, while layout_grid throws for them.
    const std::size_t column = item.placement.column_line - 1;
    if (column < columns.size()) {
      columns[column] = std::max(columns[column], content_size(item.measure, max_content)[0]);
    }
  }
  float width = 0;
  for (const float w : columns) {
    width += w;
  }
  if (columns.size() > 1) {
    width += grid.style.column_gap * static_cast<float>(columns.size() - 1);
  }
  return width;
}

std::array<float, 2> GridTree::layout_grid(Node& grid, float width) {
  const std::size_t column_count = grid.style.columns;
  // Automatic columns: from the items' minimum content, grown towards their maximum content
  // in equal shares while the width allows.
  std::vector<float> base(column_count, 0.0F);
  std::vector<float> limit(column_count, 0.0F);
  std::size_t row_count = 0;
  for (const GridNodeId child : grid.children) {
    const Node& item = nodes_[child];
    const std::size_t column = item.placement.column_line - 1;
    row_count = std::max(row_count, item.placement.row_line);
    if (column >= column_count) {
      throw std::out_of_range("grid item outside the explicit columns");
    }
    base[column] = std::max(base[column], content_size(item.measure, false)[0]);
    limit[column] = std::max(limit[column], content_size(item.measure, true)[0]);
  }
  float used = 0;
  for (std::size_t c = 0; c < column_count; ++c) {
    limit[c] = std::max(limit[c], base[c]);
    used += base[c];
  }
  const float gaps = column_count > 1 ? grid.style.column_gap * static_cast<float>(column_count - 1) : 0;
  float free = width - used - gaps;
  // Each round splits the free width equally among columns below their limit; what a capped column
  // can't take goes into the next round. With width 300, gap 20, bases 50 and 50 and limits 80 and
  // 400, free is 180: the first round adds 30 and 90, the second gives the last 60 to the second
  // column, ending at 80 and 200.
  while (free > 0) {
    std::size_t growing = 0;
    for (std::size_t c = 0; c < column_count; ++c) {
      growing += base[c] < limit[c] ? 1U : 0U;
    }
    if (growing == 0) {
      break;
    }
    const float share = free / static_cast<float>(growing);
    float given = 0;
    for (std::size_t c = 0; c < column_count; ++c) {
      if (base[c] < limit[c]) {
        const float add = std::min(share, limit[c] - base[c]);
        base[c] += add;
        given += add;
      }
    }
    free -= given;
    if (given <= 0) {
      break;
    }
  }
  // Rows: the tallest item at its column's width; rows without items stay empty.
  std::vector<float> heights(row_count, 0.0F);
  for (const GridNodeId child : grid.children) {
    const Node& item = nodes_[child];
    // Heights are measured only now because they can depend on the width, and base holds the final
    // column widths only after the loop above.
    const float column_width = base[item.placement.column_line - 1];
    const auto size = item.measure(column_width, std::nullopt,
                                   AvailableSpace::definite(column_width),
                                   AvailableSpace::max_content());
    auto& height = heights[item.placement.row_line - 1];
    height = std::max(height, size[1]);
  }
  std::vector<float> xs(column_count, 0.0F);
  for (std::size_t c = 1; c < column_count; ++c) {
    xs[c] = xs[c - 1] + base[c - 1] + grid.style.column_gap;
  }
  std::vector<float> ys(row_count, 0.0F);
  // A row without items has height 0 but still takes its gap: with row_gap 20 and an empty first
  // row, the second starts at 20.
  for (std::size_t r = 1; r < row_count; ++r) {
    ys[r] = ys[r - 1] + heights[r - 1] + grid.style.row_gap;
  }
  // Items fill their cell.
  for (const GridNodeId child : grid.children) {
    Node& item = nodes_[child];
    const std::size_t c = item.placement.column_line - 1;
    const std::size_t r = item.placement.row_line - 1;
    item.result = Rect{xs[c], ys[r], base[c], heights[r]};
  }
  float total_width = gaps;
  for (const float w : base) {
    total_width += w;
  }
  float total_height = row_count > 1 ? grid.style.row_gap * static_cast<float>(row_count - 1) : 0;
  for (const float h : heights) {
    total_height += h;
  }
  return {total_width, total_height};
}

void GridTree::compute_layout(GridNodeId root, float available_width) {
  Node& outer = nodes_.at(root);
  if (outer.kind != Node::Kind::Outer || outer.children.size() != 1) {
    throw std::invalid_argument("layout starts at an outer node");
  }
  const GridNodeId grid_id = outer.children.front();
  Node& grid = nodes_.at(grid_id);
  // The outer node gives the grid its maximum-content width, shrunk to the available width
  // but never below its minimum content.
  const float min_width = grid_content_width(grid, false);
  const float max_width = grid_content_width(grid, true);
  // With a minimum of 100 and a maximum of 500, an available 300 gives 300, but an available 60
  // gives 100, so the grid can end up wider than the space.
  const float width = std::max(min_width, std::min(max_width, available_width));
  const auto size = layout_grid(grid, width);
  grid.result = Rect{0, 0, size[0], size[1]};
  nodes_[root].result = Rect{0, 0, size[0], size[1]};
}

}  // namespace folioview::quillet
