/*
 * Keeps laid-out texts so that a repeated key need not be shaped again. The key is hashed with the
 * cache's seed, the slots under that hash are compared with the full key, and a miss runs lay_out
 * and stores the result. allocate marks the entry it returns; trim drops the entries not marked
 * since the previous trim and starts marking anew. TextSystem wraps this in the locks of the cache
 * and the fonts.
 */
#include <xxhash.h>

#include <array>
#include <bit>
#include <cstring>

#include "quillet/text/text_layout.hpp"
#include "zorvan/common/random.hpp"

namespace folioview::quillet {

namespace {

// Owns the xxHash state, hence no copies: two owners would free it twice. The reset must come
// before the first update.
class KeyHash {
 public:
  explicit KeyHash(std::uint64_t seed) : state_(XXH3_createState()) {
    XXH3_64bits_reset_withSeed(state_, seed);
  }
  ~KeyHash() { XXH3_freeState(state_); }
  KeyHash(const KeyHash&) = delete;
  KeyHash& operator=(const KeyHash&) = delete;

  void bytes(const void* data, std::size_t size) { XXH3_64bits_update(state_, data, size); }
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
  void u32(std::uint32_t v) { bytes(&v, sizeof v); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  std::uint64_t digest() const { return XXH3_64bits_digest(state_); }

 private:
  XXH3_state_t* state_;
};

}  // namespace

std::uint64_t TextCache::hash_key(const TextCacheKey& key, std::uint64_t seed) {
  KeyHash hash(seed);
  hash.u64(key.lines.size());
  for (const auto& line : key.lines) {
    // Counts and lengths go in before the contents, so the spans "ab", "c" and "a", "bc" feed
    // different bytes to the hash.
    hash.u64(line.size());
    for (const auto& span : line) {
      hash.u32(static_cast<std::uint32_t>(span.family.kind));
      if (span.family.kind == FontFamily::Kind::Named) {
        hash.u64(span.family.name.size());
        hash.bytes(span.family.name.data(), span.family.name.size());
      }
      hash.u32(span.weight);
      hash.u32(span.italic ? 1 : 0);
      hash.u64(span.metadata);
      hash.u32(span.color);
      hash.u64(span.text.size());
      hash.bytes(span.text.data(), span.text.size());
    }
  }
  hash.f32(key.font_size);
  hash.f32(key.line_height);
  hash.f32(key.bounds_width);
  hash.f32(key.bounds_height);
  return hash.digest();
}

namespace {
std::uint64_t random_seed() {
  std::array<std::uint8_t, 8> bytes{};
  // Stays as the seed when no random bytes can be had.
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  if (zorvan::fill_random(bytes)) {
    std::memcpy(&seed, bytes.data(), sizeof seed);
  }
  return seed;
}
}  // namespace

TextCache::TextCache() : TextCache(random_seed()) {}

TextCache::TextCache(std::uint64_t seed, KeyHasher hasher)
    : seed_(seed), hasher_(std::move(hasher)) {}

TextCache::Entry TextCache::allocate(FontSystem& fonts, const TextCacheKey& key) {
  const std::uint64_t hash = hasher_ ? hasher_(key, seed_) : hash_key(key, seed_);
  auto& slots = entries_[hash];
  for (const auto& slot : slots) {
    // Different keys may share a hash, so only full equality counts as a match.
    if (slot.key == key) {
      in_use_.insert(slot.entry.id);
      return slot.entry;
    }
  }
  // The id comes from a counter and is not derived from the hash, so entries with equal hashes can
  // still be marked and trimmed separately.
  Entry entry{hash, next_id_++, std::make_shared<const LaidOutText>(lay_out(fonts, key))};
  slots.push_back(Slot{key, entry});
  ++count_;
  in_use_.insert(entry.id);
  return entry;
}

void TextCache::trim() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& slots = it->second;
    const auto before = slots.size();
    std::erase_if(slots, [&](const Slot& slot) { return !in_use_.contains(slot.entry.id); });
    count_ -= before - slots.size();
    // erase returns the next element, which keeps the loop valid while buckset entries left empty
    // are removed.
    it = slots.empty() ? entries_.erase(it) : std::next(it);
  }
  in_use_.clear();
}

TextSystem TextSystem::create() {
  return TextSystem{std::make_shared<Locked<TextCache>>(), std::make_shared<Locked<FontSystem>>()};
}

TextCache::Entry TextSystem::allocate(const TextCacheKey& key) const {
  // Cache first, then the font system, released as soon as the entry is there.
  const std::lock_guard cache_lock(cache->mutex);
  const std::lock_guard fonts_lock(fonts->mutex);
  // The entry shares ownership of its layout, so it can be read after both locks are released and
  // after a trim.
  return cache->value.allocate(fonts->value, key);
}

}  // namespace folioview::quillet
