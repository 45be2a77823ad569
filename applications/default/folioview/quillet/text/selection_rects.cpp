/*
 * Turns a drag or a click into highlight rectangles for one text box and adds the covered text to
 * the selection. The box's layout comes from the shared cache, pointer positions become cursors
 * through LaidOutText::hit, and for a word click word_at widens the hit to the word around it. The
 * pointers' heights decide which rows are looked at, the cursors which glyphs of those rows are
 * covered. A row may be a wrapped part of a source line, while cursor indices are bytes of the
 * whole source line.
 */
#include <cmath>

#include "quillet/text/text_internal.hpp"
#include "quillet/text/text_layout.hpp"

namespace folioview::quillet {

using text_internal::decode;
using text_internal::is_white_space;

namespace {

// Byte length of the first white-space-separated word of s; nothing when s has no word.
std::optional<std::size_t> first_word(std::string_view s) {
  // White space before the word is skipped and not counted: "  ab c" gives 2.
  std::size_t at = 0;
  std::optional<std::size_t> begin;
  while (at < s.size()) {
    const std::size_t here = at;
    const char32_t cp = decode(s, at);
    if (is_white_space(cp)) {
      if (begin) {
        return here - *begin;
      }
    } else if (!begin) {
      begin = here;
    }
  }
  if (begin) {
    return s.size() - *begin;
  }
  return std::nullopt;
}

// Byte length of the last white-space-separated word of s; nothing when s has no word.
std::optional<std::size_t> last_word(std::string_view s) {
  std::size_t at = 0;
  std::optional<std::size_t> begin;
  std::size_t length = 0;
  bool found = false;
  while (at < s.size()) {
    const std::size_t here = at;
    const char32_t cp = decode(s, at);
    if (is_white_space(cp)) {
      if (begin) {
        // Each finished word replaces the one before, so "ab cd " gives the length of "cd"
        // although the text ends in white space.
        length = here - *begin;
        found = true;
        begin.reset();
      }
    } else if (!begin) {
      begin = here;
    }
  }
  if (begin) {
    return s.size() - *begin;
  }
  if (found) {
    return length;
  }
  return std::nullopt;
}

// The start of the character that ends at i (i > 0).
std::size_t previous_boundary(std::string_view t, std::size_t i) {
  std::size_t j = i - 1;
  // UTF-8 continuation bytes have the form 10xxxxxx; stepping over them lands on the lead byte.
  // For a two-byte character at 1 and 2, i = 3 gives 1.
  while (j > 0 && (static_cast<unsigned char>(t[j]) & 0xC0U) == 0x80U) {
    --j;
  }
  return j;
}

// Needs i < t.size(), as decode reads its first byte without a check.
bool white_at(std::string_view t, std::size_t i) {
  std::size_t at = i;
  return is_white_space(decode(t, at));
}

// A half-open range of bytes: end is the first byte after the word.
struct Span {
  std::size_t start;
  std::size_t end;
};

// The word around a hit, as the two byte indices of its line.
std::optional<Span> word_at(std::string_view t, std::size_t i, Affinity affinity) {
  // W measures forward from a position and V backward from it, so a word cut by the position is
  // the sum of both.
  const auto W = [&](std::size_t from) { return first_word(t.substr(from)); };
  const auto V = [&](std::size_t before) { return last_word(t.substr(0, before)); };
  if (i > t.size()) {
    return std::nullopt;
  }
  // Before means the hit belongs to the character left of i, After to the one that begins at i.
  if (affinity == Affinity::Before) {
    if (i == 0) {
      return std::nullopt;
    }
    const std::size_t c_start = previous_boundary(t, i);
    if (white_at(t, c_start)) {
      if (i == t.size()) {
        return std::nullopt;
      }
      std::size_t j = i;
      decode(t, j);
      const auto w = W(j);
      const auto v = V(j);
      if (!w || !v) {
        return std::nullopt;
      }
      return Span{j - *v, j + *w};
    }
    const auto v = V(i);
    if (!v) {
      return std::nullopt;
    }
    // Nothing of the word lies right of the hit, so it ends at i.
    if (i == t.size() || white_at(t, i)) {
      return Span{i - *v, i};
    }
    const auto w = W(i);
    if (!w) {
      return std::nullopt;
    }
    return Span{i - *v, i + *w};
  }
  if (i >= t.size()) {
    return std::nullopt;
  }
  if (white_at(t, i)) {
    if (i == 0) {
      return std::nullopt;
    }
    const std::size_t j = previous_boundary(t, i);
    if (j == 0) {
      return std::nullopt;
    }
    const auto w = W(j);
    const auto v = V(j);
    if (!w || !v) {
      return std::nullopt;
    }
    return Span{j - *v, j + *w};
  }
  const auto w = W(i);
  if (!w) {
    return std::nullopt;
  }
  // The word starts at i itself unless the character before i belongs to it too: in "foo bar", i =
  // 5 gives V = 1 and W = 2, hence bytes 4 to 7.
  std::size_t start = 0;
  if (i > 0) {
    if (white_at(t, previous_boundary(t, i))) {
      start = i;
    } else {
      const auto v = V(i);
      if (!v) {
        return std::nullopt;
      }
      start = i - *v;
    }
  }
  return Span{start, i + *w};
}

// Compares the source line first and the byte index second, so a cursor on a later line is greater
// whatever its index.
bool before_or_at(std::size_t line, std::size_t index, const Cursor& c) {
  return std::make_pair(line, index) <= std::make_pair(c.line, c.index);
}

}  // namespace

std::optional<std::vector<Rect>> TextBox::selection_rects(const TextSystem& text,
                                                          Selection& selection, float x, float y,
                                                          float bounds_width, float bounds_height,
                                                          float zoom) const {
  const auto entry = text.allocate(cache_key(bounds_width, bounds_height, zoom));
  // A reference into the layout that entry owns, so entry has to stay alive to the end of the
  // function.
  const LaidOutText& buffer = *entry.buffer;
  // Hits and highlights follow the text where it is drawn, alignment included.
  const float left = x + align_offset(align, bounds_width, buffer.widest_line());
  // Must equal the line height that cache_key puts into the layout; otherwise the rows tested here
  // and those found by hit drift apart.
  const float line_height = zoom * font_size * 1.5F * hidpi_scale;
  const float text_height = line_height * static_cast<float>(buffer.layout.size());

  Point first;
  Point second;
  Cursor from;
  Cursor to;
  if (const auto* drag = std::get_if<selection_state::Drag>(&selection.state)) {
    first = drag->start;
    second = drag->end;
    // A drag may run upwards or leftwards; from here on first is the upper point, or the left one
    // at equal height.
    if (second.y < first.y || (second.y == first.y && second.x < first.x)) {
      std::swap(first, second);
    }
    if (y > second.y || y + bounds_height < first.y) {
      return std::nullopt;
    }
    // A point above the box gives the start of its text and one below gives the end, so a box in
    // the middle of a long drag is covered whole.
    const auto a = buffer.hit(first.x - left, first.y - y);
    const auto b = buffer.hit(second.x - left, second.y - y);
    if (!a || !b) {
      return std::nullopt;
    }
    from = *a;
    to = *b;
  } else if (const auto* click = std::get_if<selection_state::Click>(&selection.state)) {
    first = second = click->position;
    // A click selects only in the box it fell on.
    const float relative = first.y - y;
    // hit would move a point above or below the text to its nearest end, so the range is checked
    // before calling it.
    if (relative < 0 || relative >= text_height) {
      return std::nullopt;
    }
    const auto hit = buffer.hit(first.x - left, relative);
    if (!hit || hit->line >= buffer.lines.size()) {
      return std::nullopt;
    }
    const std::string_view line_text = buffer.lines[hit->line];
    if (click->mode == SelectionMode::Line) {
      from = Cursor{hit->line, 0, Affinity::After};
      to = Cursor{hit->line, line_text.size(), Affinity::After};
    } else {
      const auto word = word_at(line_text, hit->index, hit->affinity);
      if (!word) {
        return std::nullopt;
      }
      from = Cursor{hit->line, word->start, Affinity::After};
      to = Cursor{hit->line, word->end, Affinity::After};
    }
  } else {
    return std::nullopt;
  }

  std::vector<Rect> rects;
  std::string selected;
  for (std::size_t k = 0; k < buffer.layout.size(); ++k) {
    const LayoutLine& line = buffer.layout[k];
    const float top = y + static_cast<float>(k) * line_height;
    const float bottom = top + line_height;
    const bool takes_part = (first.y >= top && first.y <= bottom) ||
                            (second.y >= top && second.y <= bottom) ||
                            (first.y < top && second.y > bottom);
    if (!takes_part) {
      continue;
    }
    if (const auto span = line.highlight(from, to)) {
      // The left edge is rounded down and the right edge up: a left edge at 10.3 with width 5.2
      // gives a rectangle from 10 to 16.
      const float x0 = std::floor(left + (*span)[0]);
      rects.push_back(Rect{x0, top, std::ceil(left + (*span)[0] + (*span)[1]) - x0, line_height});
    }
    const std::string_view line_text = buffer.lines[line.line_index];
    // A pair that no glyph carries, so the first cluster is not taken for a repeat.
    std::pair<std::uint32_t, std::uint32_t> previous{UINT32_MAX, UINT32_MAX};
    for (const auto& g : line.glyphs) {
      if (std::make_pair(g.start, g.end) == previous) {
        continue;  // one cluster drawn with several glyphs
      }
      // A cluster is copied only when it lies wholly between the cursors, so a character is not
      // cut in the middle of its bytes.
      if (before_or_at(from.line, from.index, Cursor{line.line_index, g.start, Affinity::After}) &&
          before_or_at(line.line_index, g.end, to)) {
        selected += line_text.substr(g.start, g.end - g.start);
        previous = {g.start, g.end};
      }
    }
    if (second.y > bottom) {
      selected += ' ';
    }
  }
  // Text is appended, so several boxes can add to one selection, each closing with a newline. The
  // early returns above leave it untouched.
  selection.text += selected;
  selection.text += '\n';
  return rects;
}

}  // namespace folioview::quillet
