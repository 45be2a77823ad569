/*
 * Keeps a UTF-8 text together with its size in UTF-16 units and its counts of code points and line
 * feeds, so that an edit costs what it changes rather than a pass over the whole text. assign
 * counts everything once; replace turns UTF-16 positions into byte offsets, then subtracts what
 * goes and adds what comes. A remembered pair of position and offset, the mark, shortens the walk
 * to the next edit.
 */
#include "document_text.hpp"

#include <string_view>
#include <utility>

namespace scribepad {
namespace {

bool continuation(unsigned char byte) {
    // Continuation bytes have the form 10xxxxxx, so the top two bits tell them from lead bytes.
    return (byte & 0xC0u) == 0x80u;
}

// The bytes of the sequence a lead byte starts; a stray continuation byte stands alone.
std::size_t sequence_bytes(unsigned char lead) {
    if (lead < 0xC0u) return 1;
    if (lead < 0xE0u) return 2;
    if (lead < 0xF0u) return 3;
    return 4;
}

// Only four-byte sequences lie outside the Basic Multilingual Plane: a surrogate pair.
std::size_t utf16_units(unsigned char lead) {
    return lead >= 0xF0u ? 2 : 1;
}

std::size_t utf16_size_of(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        units += utf16_units(lead);
        at += sequence_bytes(lead);
    }
    return units;
}

std::size_t distance(std::size_t a, std::size_t b) {
    return a < b ? b - a : a - b;
}

}  // namespace

void DocumentText::assign(std::string text) {
    text_ = std::move(text);
    const RawCounts raw = count_raw(text_);
    code_points_ = raw.code_points;
    line_feeds_ = raw.line_feeds;
    utf16_size_ = utf16_size_of(text_);
    mark_position_ = 0;
    mark_offset_ = 0;
}

TextCounts DocumentText::counts() const {
    return text_counts({code_points_, line_feeds_});
}

std::size_t DocumentText::byte_offset(std::size_t position) const {
    if (position > utf16_size_) return std::string::npos;
    // Start from whichever known place is nearest: the start, the mark or the end.
    std::size_t units = 0;
    std::size_t at = 0;
    // True when the mark is nearer than the start, whose distance is position itself.
    if (distance(mark_position_, position) < position) {
        units = mark_position_;
        at = mark_offset_;
    }
    if (utf16_size_ - position < distance(units, position)) {
        units = utf16_size_;
        at = text_.size();
    }
    while (units < position) {
        if (at >= text_.size()) return std::string::npos;
        const auto lead = static_cast<unsigned char>(text_[at]);
        units += utf16_units(lead);
        at += sequence_bytes(lead);
    }
    // Walking back skips continuation bytes down to the lead byte, which alone tells how many
    // units to take off. The loop also runs after a forward walk that stepped too far.
    while (units > position) {
        if (at == 0) return std::string::npos;
        --at;
        while (at > 0 && continuation(static_cast<unsigned char>(text_[at]))) --at;
        units -= utf16_units(static_cast<unsigned char>(text_[at]));
    }
    // Past the position: it falls between the two halves of a pair.
    if (units != position || at > text_.size()) return std::string::npos;
    return at;
}

bool DocumentText::replace(std::size_t position, std::size_t removed, std::string_view inserted) {
    // Subtracting instead of adding position and removed keeps a huge removed from wrapping round
    // and passing the test.
    if (position > utf16_size_ || removed > utf16_size_ - position) return false;
    const std::size_t from = byte_offset(position);
    if (from == std::string::npos) return false;
    // The mark moves to the start of the range so that the second lookup walks just the removed
    // part. Should that lookup fail, the mark is still a true pair and the text is unchanged.
    mark_position_ = position;
    mark_offset_ = from;
    const std::size_t to = byte_offset(position + removed);
    if (to == std::string::npos) return false;

    // The removed bytes must be counted before text_ is changed. Replacing "é" with "e" in "héllo"
    // has from 1 and to 3: two bytes go, while the UTF-16 size stays 5 - 1 + 1 = 5.
    const RawCounts gone = count_raw(std::string_view(text_).substr(from, to - from));
    const RawCounts added = count_raw(inserted);
    const std::size_t added_units = utf16_size_of(inserted);
    text_.replace(from, to - from, inserted);
    code_points_ = code_points_ - gone.code_points + added.code_points;
    line_feeds_ = line_feeds_ - gone.line_feeds + added.line_feeds;
    utf16_size_ = utf16_size_ - removed + added_units;
    // The mark ends up behind the inserted text, where typing usually goes on.
    mark_position_ = position + added_units;
    mark_offset_ = from + inserted.size();
    return true;
}

}  // namespace scribepad
