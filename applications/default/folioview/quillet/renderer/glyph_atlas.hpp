#pragma once
// A glyph atlas: rasterised glyphs packed on shelves into one square texture, with a CPU
// copy of the texture from which the changed rows are uploaded. A glyph that does not
// fit first evicts the glyphs no longer drawn in the current frame; when every glyph is
// still in use the atlas doubles, up to its largest size. A frame never fails for a full
// atlas: past the largest size the glyph is left out and counted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quillet/text/font_system.hpp"

namespace folioview::quillet {

struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& key) const noexcept;
};

class GlyphAtlas {
  public:
    struct Entry {
        std::uint32_t x = 0;  // place in the atlas
        std::uint32_t y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::int32_t left = 0;  // bitmap offset from the pen position, top upwards
        std::int32_t top = 0;
        std::uint64_t last_frame = 0;
        std::vector<std::uint8_t> pixels;  // kept to repack without rasterising again
    };

    // bytes_per_pixel: 1 for coverage, 4 for BGRA colour glyphs.
    GlyphAtlas(std::uint32_t bytes_per_pixel, std::uint32_t initial_size, std::uint32_t max_size);

    void begin_frame() { ++frame_; }

    // The glyph's entry, placed from the bitmap when it is not in the atlas yet. Nothing
    // for a glyph without pixels or one that does not fit even the largest atlas.
    const Entry* find(const GlyphKey& key);
    const Entry* insert(const GlyphKey& key, const GlyphBitmap& bitmap);

    std::uint32_t size() const { return size_; }
    std::uint32_t bytes_per_pixel() const { return bytes_per_pixel_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    std::size_t glyph_count() const { return entries_.size(); }

    // Rows changed since the last upload: [first, end); empty when end == first.
    std::uint32_t dirty_begin() const { return dirty_begin_; }
    std::uint32_t dirty_end() const { return dirty_end_; }
    void clear_dirty() { dirty_begin_ = dirty_end_ = 0; }

    std::size_t evictions() const { return evictions_; }
    std::size_t growths() const { return growths_; }
    std::size_t dropped() const { return dropped_; }

  private:
    struct Shelf {
        std::uint32_t y;
        std::uint32_t height;
        std::uint32_t next_x;
    };
    static constexpr std::uint32_t kPadding = 1;

    bool allocate(std::uint32_t width, std::uint32_t height, std::uint32_t& x, std::uint32_t& y);
    void blit(const Entry& entry);
    void mark_dirty(std::uint32_t first, std::uint32_t end);
    // Packs the kept entries anew into an atlas of `size`; false when they do not fit.
    bool repack(std::uint32_t size);

    std::uint32_t bytes_per_pixel_;
    std::uint32_t size_;
    std::uint32_t max_size_;
    std::vector<std::uint8_t> pixels_;
    std::vector<Shelf> shelves_;
    std::unordered_map<GlyphKey, Entry, GlyphKeyHash> entries_;
    std::uint64_t frame_ = 1;
    std::uint32_t dirty_begin_ = 0;
    std::uint32_t dirty_end_ = 0;
    std::size_t evictions_ = 0;
    std::size_t growths_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace folioview::quillet
