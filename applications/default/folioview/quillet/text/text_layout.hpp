#pragma once
// Laid-out text: the cache key of a text box, the cache of laid-out buffers, measuring,
// placing for drawing, hit testing and selection.

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillet/element.hpp"
#include "quillet/selection.hpp"
#include "quillet/text/font_system.hpp"

namespace folioview::quillet {

// A slice of one run's text with the run's attributes.
struct TextSpan {
  std::string text;
  FontFamily family;
  std::uint16_t weight = 400;  // 700 for bold
  bool italic = false;
  std::uint32_t color = 0xFF000000;  // 0xAARRGGBB
  std::uint64_t metadata = 0;        // the run's position in its box
  bool operator==(const TextSpan&) const = default;
};

struct TextCacheKey {
  std::vector<std::vector<TextSpan>> lines;
  float bounds_width = 0;
  float bounds_height = 0;  // may be infinite
  float font_size = 0;
  float line_height = 0;
  bool operator==(const TextCacheKey&) const = default;
};

enum class Affinity : std::uint8_t { Before, After };

// A position in a laid-out buffer: a buffer line, a byte index in its text and on which
// side of that index the position lies.
struct Cursor {
  std::size_t line = 0;
  std::size_t index = 0;
  Affinity affinity = Affinity::After;
  bool operator==(const Cursor&) const = default;
};

// One glyph as laid out: 32 bytes, since a document holds millions of them. Its pen
// position is (area.left + x + x_offset(), area.top + line.line_y - y_offset()); the
// bitmap that FontSystem::rasterize(buffer.glyph_key(glyph)) returns sits at its left/top
// from there.
struct LayoutGlyph {
  std::uint32_t glyph_id = 0;  // the face's glyph index
  float x = 0;                 // left edge, from the start of the line
  float width = 0;             // advance
  std::uint32_t start = 0;     // byte range in the buffer line's text
  std::uint32_t end = 0;
  std::uint32_t span = 0;      // index into LaidOutText::spans (colour, run)
  std::uint16_t face_id = 0;   // FontSystem's face number
  std::int16_t x_offset_64 = 0;  // shaping offsets in 1/64 pixel, y upwards
  std::int16_t y_offset_64 = 0;
  bool color_glyph = false;    // drawn from the colour atlas
  bool rtl = false;

  float x_offset() const { return static_cast<float>(x_offset_64) / 64.0F; }
  float y_offset() const { return static_cast<float>(y_offset_64) / 64.0F; }
};

// What a glyph takes from its span.
struct SpanStyle {
  std::uint32_t color = 0;  // 0xAARRGGBB
  std::uint64_t metadata = 0;
};

// One laid-out line (a wrapped piece of a buffer line), glyphs in visual order.
struct LayoutLine {
  std::size_t line_index = 0;  // the buffer line
  float line_top = 0;
  float line_y = 0;  // baseline
  float line_w = 0;
  bool rtl = false;
  std::span<const LayoutGlyph> glyphs;  // in the buffer's one glyph list
  std::size_t glyph_begin = 0;
  // Leftmost x and width of the glyphs whose start or end lies between the two cursors.
  std::optional<std::array<float, 2>> highlight(const Cursor& from, const Cursor& to) const;
};

// Immutable once laid out; the lines' glyph views point into `glyphs`, so it moves but
// does not copy.
struct LaidOutText {
  LaidOutText() = default;
  LaidOutText(const LaidOutText&) = delete;
  LaidOutText& operator=(const LaidOutText&) = delete;
  LaidOutText(LaidOutText&&) noexcept = default;
  LaidOutText& operator=(LaidOutText&&) noexcept = default;

  float font_size = 0;  // pixels per em of every glyph
  float line_height = 0;
  float width = 0;   // bounds
  float height = 0;
  std::vector<std::string> lines;  // buffer line texts
  std::vector<LayoutLine> layout;  // in order, top to bottom
  std::vector<SpanStyle> spans;    // the key's spans, line after line
  std::vector<LayoutGlyph> glyphs; // every line's glyphs, line after line

  const SpanStyle& style(const LayoutGlyph& glyph) const { return spans[glyph.span]; }
  GlyphKey glyph_key(const LayoutGlyph& glyph) const {
    return GlyphKey{glyph.face_id, glyph.glyph_id, font_size};
  }

  float widest_line() const;
  // The cursor nearest to a point relative to the buffer's top-left corner; nothing for
  // a buffer without lines.
  std::optional<Cursor> hit(float x, float y) const;
};

// Lock order everywhere: the text cache first, then the font system.
template <typename T>
struct Locked {
  template <typename... Args>
  explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}
  std::mutex mutex;
  T value;
};

class TextCache {
 public:
  using KeyHasher = std::function<std::uint64_t(const TextCacheKey&, std::uint64_t seed)>;

  struct Entry {
    std::uint64_t hash = 0;
    std::uint64_t id = 0;  // unique among the cache's entries, even when hashes collide
    std::shared_ptr<const LaidOutText> buffer;
  };

  // A random seed; `hasher` replaces the key hash (tests force collisions with it).
  TextCache();
  explicit TextCache(std::uint64_t seed, KeyHasher hasher = {});

  // The entry for the key, laid out when absent; it is marked in use. Entries are found by
  // hash and then by the whole key, so colliding keys get separate buffers.
  Entry allocate(FontSystem& fonts, const TextCacheKey& key);
  // Drops every entry not used since the last trim.
  void trim();

  std::size_t size() const { return count_; }
  std::uint64_t seed() const { return seed_; }
  static std::uint64_t hash_key(const TextCacheKey& key, std::uint64_t seed);

 private:
  struct Slot {
    TextCacheKey key;
    Entry entry;
  };
  std::unordered_map<std::uint64_t, std::vector<Slot>> entries_;
  std::unordered_set<std::uint64_t> in_use_;  // entry ids
  std::uint64_t seed_ = 0;
  KeyHasher hasher_;
  std::uint64_t next_id_ = 1;
  std::size_t count_ = 0;
};

// The two shared handles the positioner, the renderer and the table cells hold.
struct TextSystem {
  std::shared_ptr<Locked<TextCache>> cache;
  std::shared_ptr<Locked<FontSystem>> fonts;

  static TextSystem create();
  // The entry for the key, with the lock order kept: cache first, fonts only during layout.
  TextCache::Entry allocate(const TextCacheKey& key) const;
};

// Lays a key out on the font system (what TextCache::allocate does for a missing entry).
LaidOutText lay_out(FontSystem& fonts, const TextCacheKey& key);

// What the renderer draws a box from.
struct TextArea {
  std::array<std::int32_t, 4> clip_bounds{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
  std::uint64_t buffer_id = 0;  // the entry's id in the cache
  float left = 0;
  float top = 0;
  std::uint32_t default_color = 0xFFFFFFFF;
  std::shared_ptr<const LaidOutText> buffer;  // kept alive past a trim
};

// Available space of a layout measure: definite, minimum content or maximum content.
struct AvailableSpace {
  enum class Kind : std::uint8_t { Definite, MinContent, MaxContent };
  Kind kind = Kind::MaxContent;
  float value = 0;
  static AvailableSpace definite(float v) { return {Kind::Definite, v}; }
  static AvailableSpace min_content() { return {Kind::MinContent, 0}; }
  static AvailableSpace max_content() { return {Kind::MaxContent, 0}; }
};

// (known width, known height, available width, available height) → (width, height).
using MeasureFunction = std::function<std::array<float, 2>(
    std::optional<float>, std::optional<float>, AvailableSpace, AvailableSpace)>;

// The measure function of one table cell: a copy of the cell, the shared handles, the zoom.
MeasureFunction cell_measure_function(TextBox cell, TextSystem text, float zoom);

}  // namespace folioview::quillet
