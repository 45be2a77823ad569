/*
 * Packs glyph bitmaps into one square pixel buffer and remembers where each lies. insert places a
 * bitmap on a shelf, a horizontal strip filled from left to right; when none has room it evicts,
 * repacks and grows until the glyph fits or the maximum size is reached. Entries keep their own
 * copy of the pixels, which lets repack rebuild the buffer. A repack moves entries, so an x or y
 * read before an insert may no longer hold after it.
 */
#include "quillet/renderer/glyph_atlas.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace folioview::quillet {

// Multiplying before each XOR makes the order of the fields count, and the last shift folds high
// bits into the low ones.
std::size_t GlyphKeyHash::operator()(const GlyphKey& key) const noexcept {
    std::uint64_t h = key.face_id;
    h = h * 0x9E3779B97F4A7C15ull ^ key.glyph_id;
    h = h * 0x9E3779B97F4A7C15ull ^ std::bit_cast<std::uint32_t>(key.font_size);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// An initial size of 512 with a maximum of 256 starts at 256, and a size of 0 becomes 1. pixels_
// is sized from size_, which must therefore be declared before it.
GlyphAtlas::GlyphAtlas(std::uint32_t bytes_per_pixel, std::uint32_t initial_size,
                       std::uint32_t max_size)
    : bytes_per_pixel_(bytes_per_pixel),
      size_(std::max<std::uint32_t>(1, std::min(initial_size, max_size))),
      max_size_(std::max<std::uint32_t>(1, max_size)),
      pixels_(static_cast<std::size_t>(size_) * size_ * bytes_per_pixel, 0) {
    mark_dirty(0, size_);
}

const GlyphAtlas::Entry* GlyphAtlas::find(const GlyphKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    // This stamp spares the entry from eviction during the current frame.
    it->second.last_frame = frame_;
    return &it->second;
}

const GlyphAtlas::Entry* GlyphAtlas::insert(const GlyphKey& key, const GlyphBitmap& bitmap) {
    if (bitmap.width == 0 || bitmap.height == 0) return nullptr;
    // Must come before the copy below, which reads exactly this many bytes. A longer buffer is
    // accepted and its tail ignored.
    if (bitmap.pixels.size() <
        static_cast<std::size_t>(bitmap.width) * bitmap.height * bytes_per_pixel_) {
        return nullptr;
    }
    Entry entry;
    entry.width = bitmap.width;
    entry.height = bitmap.height;
    entry.left = bitmap.left;
    entry.top = bitmap.top;
    entry.last_frame = frame_;
    entry.pixels.assign(
        bitmap.pixels.begin(),
        bitmap.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(bitmap.width) *
                                                            bitmap.height * bytes_per_pixel_));

    std::uint32_t x = 0;
    std::uint32_t y = 0;
    if (!allocate(entry.width, entry.height, x, y)) {
        // Evict what the current frame has not drawn, then grow while everything is in use.
        std::size_t before = entries_.size();
        std::erase_if(entries_, [&](const auto& item) { return item.second.last_frame != frame_; });
        if (entries_.size() != before) {
            ++evictions_;
            // Erasing entries frees no room by itself, since allocate only appends to shelves;
            // rebuilding them closes the gaps.
            repack(size_);
        }
        while (!allocate(entry.width, entry.height, x, y)) {
            if (size_ >= max_size_) {
                ++dropped_;
                return nullptr;
            }
            // With a maximum of 1500 the sizes run 512, 1024, 1500, and the check above then ends
            // the loop.
            std::uint32_t bigger = std::min(max_size_, size_ * 2);
            ++growths_;
            repack(bigger);
        }
    }
    entry.x = x;
    entry.y = y;
    auto [it, inserted] = entries_.insert_or_assign(key, std::move(entry));
    (void)inserted;
    // Copied only once the place is final, because a repack clears the whole buffer and doesn't
    // know the new entry yet.
    blit(it->second);
    mark_dirty(it->second.y, it->second.y + it->second.height);
    return &it->second;
}

bool GlyphAtlas::allocate(std::uint32_t width, std::uint32_t height, std::uint32_t& x,
                          std::uint32_t& y) {
    std::uint32_t w = width + kPadding;
    std::uint32_t h = height + kPadding;
    if (w > size_ || h > size_) return false;
    Shelf* best = nullptr;
    for (Shelf& shelf : shelves_) {
        // Picks the shortest shelf that is tall enough: of shelves 16, 24 and 32 high, a padded
        // height of 20 goes to the 24.
        if (shelf.height >= h && shelf.next_x + w <= size_ &&
            (best == nullptr || shelf.height < best->height)) {
            best = &shelf;
        }
    }
    if (best == nullptr) {
        std::uint32_t top = shelves_.empty() ? 0 : shelves_.back().y + shelves_.back().height;
        if (top + h > size_) return false;
        shelves_.push_back({top, h, 0});
        best = &shelves_.back();
    }
    x = best->next_x;
    y = best->y;
    best->next_x += w;
    return true;
}

void GlyphAtlas::blit(const Entry& entry) {
    std::size_t row_bytes = static_cast<std::size_t>(entry.width) * bytes_per_pixel_;
    std::size_t stride = static_cast<std::size_t>(size_) * bytes_per_pixel_;
    for (std::uint32_t row = 0; row < entry.height; ++row) {
        // With 4 bytes per pixel and a size of 256, an entry at x 3, y 2 starts at byte 2 * 1024 +
        // 12 = 2060.
        std::memcpy(pixels_.data() + (entry.y + row) * stride + entry.x * bytes_per_pixel_,
                    entry.pixels.data() + row * row_bytes, row_bytes);
    }
}

void GlyphAtlas::mark_dirty(std::uint32_t first, std::uint32_t end) {
    // Equal bounds mean nothing is dirty. Otherwise one range spans both: rows 10 to 20 and 40 to
    // 50 become 10 to 50.
    if (dirty_end_ == dirty_begin_) {
        dirty_begin_ = first;
        dirty_end_ = end;
    } else {
        dirty_begin_ = std::min(dirty_begin_, first);
        dirty_end_ = std::max(dirty_end_, end);
    }
}

bool GlyphAtlas::repack(std::uint32_t size) {
    // The pointers stay usable because no entry is added or erased until the last packing pass is
    // over.
    std::vector<std::pair<const GlyphKey*, Entry*>> order;
    order.reserve(entries_.size());
    for (auto& item : entries_) order.emplace_back(&item.first, &item.second);
    // Tallest first packs shelves tightly.
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.second->height > b.second->height; });
    for (;;) {
        size_ = size;
        pixels_.assign(static_cast<std::size_t>(size_) * size_ * bytes_per_pixel_, 0);
        shelves_.clear();
        std::vector<GlyphKey> left_out;
        for (auto& [key, entry] : order) {
            if (allocate(entry->width, entry->height, entry->x, entry->y)) {
                blit(*entry);
            } else {
                left_out.push_back(*key);
            }
        }
        dirty_begin_ = 0;
        dirty_end_ = size_;
        if (left_out.empty()) return true;
        // Below the maximum, everything is packed again from scratch at double the size. At the
        // maximum, glyphs without room are erased, even those used in the current frame.
        if (size_ >= max_size_) {
            for (const GlyphKey& key : left_out) entries_.erase(key);
            dropped_ += left_out.size();
            return false;
        }
        size = std::min(max_size_, size_ * 2);
        ++growths_;
    }
}

}  // namespace folioview::quillet
