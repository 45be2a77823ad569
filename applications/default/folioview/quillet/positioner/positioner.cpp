/*
 * Walks the document top to bottom and gives elements their rectangles, with reserved_height_ as
 * the shared vertical cursor. reposition resets the cursor and moves it past each top-level
 * element; position takes it as the element's top and leaves it as it found it, so advancing is
 * the caller's job. Rows and sections call position for their children. Tables go through
 * layout_table, which builds a temporary grid in layout_tree_ and removes it again.
 */
#include "quillet/positioner/positioner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace folioview::quillet {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
const std::string kNoBounds = "Element didn't have bounds";

// A float as an unsigned 32-bit integer: truncated, negative and NaN to 0, saturated above.
float to_u32(float v) {
  // The negated comparison also catches NaN, for which v > 0 is false. Values from 2^32 up are
  // caught next, because casting them to a 32-bit integer is undefined.
  if (!(v > 0.0F)) {
    return 0.0F;
  }
  if (v >= 4294967295.0F) {
    return 4294967295.0F;
  }
  return static_cast<float>(static_cast<std::uint32_t>(v));
}

// Looks just one level into a row: an image inside a nested section doesn't count.
bool is_image_row(const Element& element) {
  if (std::holds_alternative<Image>(element)) {
    return true;
  }
  if (const auto* row = std::get_if<Row>(&element)) {
    return std::any_of(row->elements.begin(), row->elements.end(), [](const PositionedElement& e) {
      return std::holds_alternative<Image>(e.element);
    });
  }
  return false;
}

}  // namespace

Positioner::Positioner(float screen_width, float screen_height, float hidpi_scale,
                       float page_max_width)
    : screen_width_(screen_width),
      screen_height_(screen_height),
      reserved_height_(5.0F * hidpi_scale),
      hidpi_scale_(hidpi_scale),
      page_max_width_(page_max_width) {}

// A screen of 1200 with a page width of 800 leaves 200 on each side; a page wider than the screen
// gives 0.
float Positioner::margin() const { return std::max(screen_width_ - page_max_width_, 0.0F) * 0.5F; }

zorvan::Result<void, std::string> Positioner::reposition(const TextSystem& text,
                                                         std::vector<PositionedElement>& elements,
                                                         float zoom) {
  const float gap = 5.0F * hidpi_scale_ * zoom;
  reserved_height_ = gap;
  for (auto& element : elements) {
    if (auto done = position(text, element, zoom); !done) {
      return done;
    }
    // This space goes into the cursor, not the bounds: at scale and zoom 1, an image 100 high
    // moves the next element down by 135.
    const float extra = is_image_row(element.element) ? 30.0F * hidpi_scale_ * zoom : 0.0F;
    if (!element.bounds) {
      return zorvan::unexpected(kNoBounds);
    }
    reserved_height_ += element.bounds->height + extra + gap;
  }
  return {};
}

zorvan::Result<void, std::string> Positioner::position(const TextSystem& text,
                                                       PositionedElement& positioned, float zoom) {
  const float s = hidpi_scale_;
  const float gap = 5.0F * s * zoom;
  const float m = margin();
  const float y0 = reserved_height_;
  auto& element = positioned.element;

  if (auto* box = std::get_if<TextBox>(&element)) {
    const float x = m + box->indent + 40.0F;
    // A narrow window or deep indent would make this negative, hence the 0. With a screen of 1000,
    // no margin and no indent, x is 40 and 920 remain.
    const float available = std::max(screen_width_ - x - 40.0F - m, 0.0F);
    const auto size = box->size(text, available, kInfinity, zoom);
    if (box->anchor) {
      anchors_[*box->anchor] = y0;
    }
    positioned.bounds = Rect{x, y0, size[0], size[1]};
    return {};
  }
  if (const auto* spacer = std::get_if<Spacer>(&element)) {
    positioned.bounds = Rect{0, y0, 0, spacer->space * s * zoom};
    return {};
  }
  if (const auto* image = std::get_if<Image>(&element)) {
    float width = 0;
    float height = 0;
    {
      // Held for the whole read of the image data. Without data the size stays 0 by 0, but the
      // element still gets bounds, so reposition doesn't fail on it.
      const std::lock_guard lock(image->data->mutex);
      if (const auto& data = image->data->data) {
        const auto pixel_width = static_cast<float>(data->dimensions[0]);
        const auto pixel_height = static_cast<float>(data->dimensions[1]);
        float w_scaled = pixel_width * zoom;
        float h_scaled = pixel_height * zoom;
        if (data->scale) {
          w_scaled *= image->hidpi_scale;
          h_scaled *= image->hidpi_scale;
        }
        const float available = std::min(screen_width_, page_max_width_) - 80.0F;
        if (!image->size) {
          if (w_scaled > available) {
            width = available;
            // Keeps the aspect ratio: 1000 by 500 with 720 available becomes 720 by 360.
            height = available / w_scaled * h_scaled;
          } else {
            width = w_scaled;
            height = h_scaled;
          }
        } else {
          float w = 0;
          float h = 0;
          const auto v = static_cast<float>(image->size->value);
          if (image->size->kind == ImageSize::Kind::PxWidth) {
            w = v;
            // The missing side follows from the pixel size: a width of 200 for a 400 by 300 image
            // gives a height of 150.
            h = std::trunc(v / pixel_width * pixel_height);
          } else {
            h = v;
            w = std::trunc(v / pixel_height * pixel_width);
          }
          const float hidpi = image->hidpi_scale;
          if (to_u32(w * hidpi * zoom) > to_u32(available)) {
            width = available;
            height = available / w_scaled * h_scaled;
          } else {
            width = w * hidpi * zoom;
            height = h * hidpi * zoom;
          }
        }
        width = to_u32(width);
        height = to_u32(height);
      }
    }
    const float x = image->align == Align::Center ? screen_width_ * 0.5F - width * 0.5F : m + 40.0F;
    positioned.bounds = Rect{x, y0, width, height};
    return {};
  }
  if (const auto* table = std::get_if<Table>(&element)) {
    const float x = m + 40.0F;
    const float available = std::max(screen_width_ - x - 40.0F - m, 0.0F);
    auto layout = layout_table(table->rows, text, available, zoom);
    if (!layout) {
      return zorvan::unexpected(layout.error());
    }
    positioned.bounds = Rect{x, y0, layout->width, layout->height};
    return {};
  }
  if (auto* row = std::get_if<Row>(&element)) {
    const float x0 = m + 40.0F;
    const float right = screen_width_ - 40.0F - m;
    float x = x0;
    float offset = 0;
    float line_height = 0;
    float widest = 0;
    for (auto& child : row->elements) {
      // Called for the child's size; the x and y it sets are replaced below.
      if (auto done = position(text, child, zoom); !done) {
        return done;
      }
      if (!child.bounds) {
        return zorvan::unexpected(kNoBounds);
      }
      Rect& b = *child.bounds;
      // With x0 40, right 760, gap 5 and three children 300 wide, the first two sit at 40 and 345
      // and x reaches 650. The third would end at 955, so it starts a new line at 40, and widest
      // keeps the 650.
      if (x + gap + b.width > right) {
        widest = std::max(widest, x);
        offset += line_height + gap;
        line_height = b.height;
        b.x = x0;
        x = x0 + gap + b.width;
      } else {
        line_height = std::max(line_height, b.height);
        b.x = x;
        x = x + gap + b.width;
      }
      b.y = y0 + offset;
    }
    const float width = row->elements.empty() ? 0.0F : std::max(widest, x) - 40.0F - m;
    positioned.bounds = Rect{x0, y0, width, offset + line_height + gap};
    return {};
  }
  auto& section = std::get<Section>(element);
  const float x = m + 40.0F;
  float width = 0;
  float height = 0;
  if (section.summary) {
    if (auto done = position(text, *section.summary, zoom); !done) {
      reserved_height_ = y0;
      return done;
    }
    if (!section.summary->bounds) {
      reserved_height_ = y0;
      return zorvan::unexpected(kNoBounds);
    }
    reserved_height_ += section.summary->bounds->height + gap;
    height = section.summary->bounds->height + gap;
    width = std::max(section.summary->bounds->width, 0.0F);
  }
  for (auto& child : section.elements) {
    if (auto done = position(text, child, zoom); !done) {
      reserved_height_ = y0;
      return done;
    }
    if (!child.bounds) {
      reserved_height_ = y0;
      return zorvan::unexpected(kNoBounds);
    }
    reserved_height_ += child.bounds->height + gap;
    // Children of a hidden section still get bounds of their own, but only the summary counts
    // towards the section's size.
    if (!section.hidden()) {
      height += child.bounds->height + gap;
      width = std::max(width, child.bounds->width);
    }
  }
  // Put back because the caller adds the section's whole height itself; otherwise the children
  // would count twice. The error returns above do the same.
  reserved_height_ = y0;
  positioned.bounds = Rect{x, y0, width, height};
  return {};
}

zorvan::Result<TableLayout, std::string> Positioner::layout_table(
    const std::vector<std::vector<TextBox>>& rows, const TextSystem& text, float available_width,
    float zoom) {
  std::size_t columns = 0;
  for (const auto& row : rows) {
    // Rows may differ in length; the longest one sets the number of columns.
    columns = std::max(columns, row.size());
  }
  std::vector<GridNodeId> cells;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // The first grid row stays empty.
      cells.push_back(layout_tree_.new_leaf(cell_measure_function(rows[r][c], text, zoom),
                                            GridPlacement{r + 2, c + 1}));
    }
  }
  const GridNodeId grid = layout_tree_.new_grid(GridContainerStyle{columns, 20.0F, 20.0F}, cells);
  const GridNodeId outer = layout_tree_.new_outer(grid);
  TableLayout result;
  try {
    layout_tree_.compute_layout(outer, available_width);
  } catch (const std::exception& e) {
    // Removing the outer node takes the grid and the cells with it, so the tree is left empty on
    // failure too.
    layout_tree_.remove(outer);
    return zorvan::unexpected(std::string(e.what()));
  }
  const Rect size = layout_tree_.layout(outer);
  result.width = size.width;
  result.height = size.height;
  // Walks cells in the order they were pushed, so these loops must match the ones above. The
  // rectangles are read before remove, which resets them.
  std::size_t next = 0;
  for (const auto& row : rows) {
    auto& out = result.cells.emplace_back();
    for (std::size_t c = 0; c < row.size(); ++c) {
      out.push_back(layout_tree_.layout(cells[next++]));
    }
  }
  layout_tree_.remove(outer);
  return result;
}

}  // namespace folioview::quillet
