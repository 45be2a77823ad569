/*
 * Drives the glyph atlas through its three answers to a new glyph: place it in free space, evict
 * glyphs not used this frame, or grow up to a largest size and then refuse. Glyphs are squares of
 * a single value, so reading their pixels back shows whether another glyph overwrote them. Use is
 * tracked by frame: begin_frame starts a new one, and a find or an insert marks its glyph as in
 * use.
 */
#include "quillet/renderer/glyph_atlas.hpp"

#include <gtest/gtest.h>

namespace folioview::quillet {
namespace {

// Makes one byte per pixel; the test of the four-byte atlas replaces the pixels with its own.
GlyphBitmap square(std::uint32_t side, std::uint8_t value) {
    GlyphBitmap bitmap;
    bitmap.width = side;
    bitmap.height = side;
    bitmap.left = 1;
    bitmap.top = static_cast<std::int32_t>(side);
    bitmap.pixels.assign(static_cast<std::size_t>(side) * side, value);
    return bitmap;
}

GlyphKey key(std::uint32_t glyph) {
    return {1, glyph, 12.0f};
}

// The pixels of an entry, read back from the atlas copy.
bool holds(const GlyphAtlas& atlas, const GlyphAtlas::Entry& entry, std::uint8_t value) {
    // Rows are as long as the atlas is wide, at one byte per pixel, so this suits only a one-byte
    // atlas. For an entry at (13, 0) in a 64-wide atlas, the first pixel of its second row is at
    // 64 + 13 = 77.
    for (std::uint32_t y = 0; y < entry.height; ++y) {
        for (std::uint32_t x = 0; x < entry.width; ++x) {
            if (atlas.pixels()[(entry.y + y) * atlas.size() + entry.x + x] != value) return false;
        }
    }
    return true;
}

TEST(GlyphAtlas, PlacesGlyphsWithoutOverlapAndFindsThemAgain) {
    GlyphAtlas atlas(1, 64, 64);
    for (std::uint32_t g = 0; g < 9; ++g)
        ASSERT_NE(atlas.insert(key(g), square(12, static_cast<std::uint8_t>(g + 1))), nullptr);
    // Read back only after all nine are in, so a late glyph that overlapped an early one would be
    // caught.
    for (std::uint32_t g = 0; g < 9; ++g) {
        const auto* entry = atlas.find(key(g));
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(holds(atlas, *entry, static_cast<std::uint8_t>(g + 1))) << g;
        EXPECT_EQ(entry->left, 1);
    }
    EXPECT_EQ(atlas.find(key(99)), nullptr);
    EXPECT_EQ(atlas.insert(key(50), square(0, 0)), nullptr);  // nothing to draw
}

TEST(GlyphAtlas, AFullAtlasEvictsGlyphsNotDrawnThisFrame) {
    GlyphAtlas atlas(1, 32, 32);
    // Two squares of 15 fit across 32 and a third would need 45, so four fill the atlas.
    for (std::uint32_t g = 0; g < 4; ++g) ASSERT_NE(atlas.insert(key(g), square(15, 7)), nullptr);
    atlas.begin_frame();
    // The lookup itself protects this glyph: it marks it as used in the new frame, while the other
    // three may go.
    ASSERT_NE(atlas.find(key(0)), nullptr);  // still in use
    const auto* placed = atlas.insert(key(10), square(15, 9));
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(atlas.evictions(), 1u);
    EXPECT_EQ(atlas.growths(), 0u);
    EXPECT_EQ(atlas.size(), 32u);
    // Looked up again after the insert instead of reusing an earlier entry, and its pixels must
    // have survived the eviction.
    ASSERT_NE(atlas.find(key(0)), nullptr);
    EXPECT_TRUE(holds(atlas, *atlas.find(key(0)), 7));
    EXPECT_TRUE(holds(atlas, *atlas.find(key(10)), 9));
    EXPECT_EQ(atlas.find(key(3)), nullptr);
}

TEST(GlyphAtlas, GrowsWhileEveryGlyphIsInUseAndDropsPastItsLargestSize) {
    GlyphAtlas atlas(4, 32, 64);
    std::uint32_t g = 0;
    // No frame is begun in this test, so every glyph inserted counts as in use and the atlas has
    // to grow to make room. When the loop ends, g is the number placed, the one that forced the
    // growth included.
    while (atlas.growths() == 0) {
        GlyphBitmap bitmap = square(15, 0);
        // Four bytes per pixel make 15 * 15 * 4 = 900 bytes, in place of the 225 from the helper.
        bitmap.pixels.assign(15 * 15 * 4, static_cast<std::uint8_t>(g));
        ASSERT_NE(atlas.insert(key(g), bitmap), nullptr);
        ++g;
    }
    EXPECT_EQ(atlas.size(), 64u);
    EXPECT_EQ(atlas.evictions(), 0u);
    for (std::uint32_t i = 0; i < g; ++i) ASSERT_NE(atlas.find(key(i)), nullptr) << i;
    // The whole atlas changed: all of it goes up again.
    EXPECT_EQ(atlas.dirty_begin(), 0u);
    EXPECT_EQ(atlas.dirty_end(), 64u);
    GlyphBitmap big = square(15, 1);
    big.pixels.assign(15 * 15 * 4, 1);
    std::size_t placed = 0;
    // Forty squares of 225 pixels need 9000, more than the 64 * 64 = 4096 the atlas may reach, so
    // some inserts must return null and be counted as dropped.
    for (std::uint32_t i = 0; i < 40; ++i)
        placed += atlas.insert(key(1000 + i), big) != nullptr ? 1u : 0u;
    EXPECT_LT(placed, 40u);
    EXPECT_GT(atlas.dropped(), 0u);
    EXPECT_EQ(atlas.size(), 64u);
}

}  // namespace
}  // namespace folioview::quillet
