#pragma once
// The viewer's text selection, driven by its pointer handling and read by the text layout.

#include <chrono>
#include <string>
#include <variant>

namespace folioview::quillet {

struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};

enum class SelectionMode : unsigned char { Word, Line };

namespace selection_state {
using Instant = std::chrono::steady_clock::time_point;
// Nothing selected.
struct None {};
// The pointer was dragged from start to end (document coordinates, physical pixels).
struct Drag {
  Point start;
  Point end;
};
// A double (Word) or triple (Line) press.
struct Click {
  SelectionMode mode = SelectionMode::Word;
  Instant time;
  Point position;
};
// A single press, not dragged yet.
struct Start {
  Point position;
  Instant time;
};
}  // namespace selection_state

// None first, so a default state selects nothing.
using SelectionState = std::variant<selection_state::None, selection_state::Drag,
                                    selection_state::Click, selection_state::Start>;

struct Selection {
  std::string text;  // rebuilt by the renderer every drawn frame while dragged or clicked
  SelectionState state;

  // Dragged or clicked: the renderer rebuilds the text from the boxes.
  bool has_kind() const {
    return std::holds_alternative<selection_state::Drag>(state) ||
           std::holds_alternative<selection_state::Click>(state);
  }
};

}  // namespace folioview::quillet
