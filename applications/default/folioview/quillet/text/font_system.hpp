#pragma once
// The font system: fonts found through fontconfig, opened with FreeType and shaped with
// HarfBuzz. One instance is shared behind a lock by the layout and the glyph rasteriser.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/element.hpp"

namespace folioview::quillet {

// A glyph to rasterise: what the renderer keys its atlases by.
struct GlyphKey {
  std::uint32_t face_id = 0;   // FontSystem's face number
  std::uint32_t glyph_id = 0;  // the face's glyph index
  float font_size = 0;         // pixels per em
  bool operator==(const GlyphKey&) const = default;
};

struct GlyphBitmap {
  enum class Format : std::uint8_t {
    Coverage,  // one byte a pixel, for the coverage atlas (drawn in the span's colour)
    Bgra,      // premultiplied BGRA, four bytes a pixel, for the colour atlas (emoji)
  };
  Format format = Format::Coverage;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // From the pen position on the baseline to the bitmap's top-left corner: left is
  // rightwards, top is upwards (the top row lies `top` pixels above the baseline).
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding
};

// Where a face draws underlines and strike-throughs, in pixels upwards from the baseline.
struct DecorationMetrics {
  float underline_offset = 0;  // negative: below the baseline
  float underline_thickness = 0;
  float strikeout_offset = 0;
  float strikeout_thickness = 0;
};

class FontSystem {
 public:
  // Fonts come from the default fontconfig configuration (FONTCONFIG_FILE is honoured).
  FontSystem();
  ~FontSystem();
  FontSystem(const FontSystem&) = delete;
  FontSystem& operator=(const FontSystem&) = delete;

  // An empty bitmap (0 × 0) for glyphs without pixels, such as spaces; nothing for an
  // unknown face or glyph. Callers hold the font system's lock, as for layout.
  std::optional<GlyphBitmap> rasterize(const GlyphKey& key);

  // The face's own values at the size, with usual fallbacks where the font has none.
  DecorationMetrics decoration(std::uint32_t face_id, float font_size);

  // The family of a face, for logs and tests.
  std::string face_family(std::uint32_t face_id) const;
  bool face_has_color(std::uint32_t face_id) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace folioview::quillet
