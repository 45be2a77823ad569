#pragma once
// The positioner: gives every element of a document its bounds.

#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/element.hpp"
#include "quillet/positioner/grid.hpp"
#include "quillet/text/text_layout.hpp"
#include "zorvan/common/result.hpp"

namespace folioview::quillet {

struct TableLayout {
  float width = 0;
  float height = 0;
  // Per row and cell, relative to the table's top-left corner.
  std::vector<std::vector<Rect>> cells;
};

class Positioner {
 public:
  // Sizes in physical pixels; the viewer passes the largest finite float as the page max width.
  Positioner(float screen_width, float screen_height, float hidpi_scale, float page_max_width);

  // Positions every element in order; an error stops there.
  zorvan::Result<void, std::string> reposition(const TextSystem& text,
                                               std::vector<PositionedElement>& elements,
                                               float zoom);
  zorvan::Result<void, std::string> position(const TextSystem& text, PositionedElement& element,
                                             float zoom);
  // The table's size and each cell's place; the renderer calls it again when drawing.
  zorvan::Result<TableLayout, std::string> layout_table(
      const std::vector<std::vector<TextBox>>& rows, const TextSystem& text,
      float available_width, float zoom);

  const std::unordered_map<std::string, float>& anchors() const { return anchors_; }
  // After reposition: the document height.
  float reserved_height() const { return reserved_height_; }
  float screen_width() const { return screen_width_; }
  float screen_height() const { return screen_height_; }
  float hidpi_scale() const { return hidpi_scale_; }
  float page_max_width() const { return page_max_width_; }
  // Nodes currently in the layout tree (none between calls).
  std::size_t layout_nodes() const { return layout_tree_.node_count(); }

 private:
  float margin() const;

  GridTree layout_tree_;
  std::unordered_map<std::string, float> anchors_;
  float screen_width_;
  float screen_height_;
  float reserved_height_;
  float hidpi_scale_;
  float page_max_width_;
};

}  // namespace folioview::quillet
