#pragma once
// The document as UTF-8, kept in step with the editor's edits one edit at a time: a key
// in a megabyte document converts and counts only what the key changed.

#include <cstddef>
#include <string>
#include <string_view>

#include "text_stats.hpp"

namespace scribepad {

class DocumentText {
  public:
    // Replaces the whole text and counts it afresh.
    void assign(std::string text);

    // Replaces `removed` UTF-16 units at UTF-16 position `position` with `inserted`
    // (UTF-8). False, with nothing changed, when the range lies outside the text or
    // does not start and end on whole characters; the caller then assigns the text.
    bool replace(std::size_t position, std::size_t removed, std::string_view inserted);

    const std::string& text() const { return text_; }
    TextCounts counts() const;
    // The length in UTF-16 units, as the toolkit counts positions.
    std::size_t utf16_size() const { return utf16_size_; }

  private:
    // The byte offset of a UTF-16 position, walked from the last edit's place; npos
    // when the position is past the end or inside a character.
    std::size_t byte_offset(std::size_t position) const;

    std::string text_;
    std::size_t utf16_size_ = 0;
    std::size_t code_points_ = 0;
    std::size_t line_feeds_ = 0;
    // A UTF-16 position and its byte offset; edits follow the cursor, so the next
    // lookup starts near here.
    mutable std::size_t mark_position_ = 0;
    mutable std::size_t mark_offset_ = 0;
};

}  // namespace scribepad
