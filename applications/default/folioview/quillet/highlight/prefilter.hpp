#pragma once
// What a pattern's match must read: sets of bytes of which at least one occurs at or after
// the match's start. A line that lacks one of them needs no search. Read conservatively
// from the pattern's source: whatever the reader doesn't understand asks for nothing.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioview::quillet::highlight::detail {

// The ASCII bytes of some text as bits, and whether it has any byte from 0x80.
struct ByteMask {
  std::array<std::uint64_t, 2> ascii{};
  bool high = false;
  void add(unsigned char c) {
    if (c < 0x80) {
      ascii[c >> 6U] |= std::uint64_t{1} << (c & 63U);
    } else {
      high = true;
    }
  }
  bool operator==(const ByteMask&) const = default;
  void merge(const ByteMask& other) {
    ascii[0] |= other.ascii[0];
    ascii[1] |= other.ascii[1];
    high = high || other.high;
  }
  bool meets(const ByteMask& other) const {
    return ((ascii[0] & other.ascii[0]) | (ascii[1] & other.ascii[1])) != 0 ||
           (high && other.high);
  }
};

// Met when the text holds one of the bytes or one of the strings.
struct ByteSet {
  std::vector<unsigned char> ascii;  // bytes below 0x80, each once
  bool high = false;                 // any byte from 0x80 (the lead of a non-ASCII character)
  std::vector<std::string> strings;
  ByteMask mask;  // ascii and high as bits
  bool operator==(const ByteSet&) const = default;
};

// Empty when nothing is known; never wrong the other way.
std::vector<ByteSet> required_bytes(std::string_view pattern);

// True only when every match starts where a line does: each top-level alternative opens
// with "^".
bool starts_at_line_start(std::string_view pattern);

// All of the above from one reading.
struct PatternFacts {
  std::vector<ByteSet> required;
  bool line_start = false;
  // The bytes a match may start with (all when unknown), and whether it may be empty.
  std::bitset<256> first_bytes = std::bitset<256>().set();
  bool may_be_empty = true;
};
PatternFacts read_pattern(std::string_view pattern);

// The pattern with every capture group after the first `keep` made non-capturing, which
// spares Oniguruma a slot per group at every place it tries. Groups keep their numbers;
// empty when nothing changes or the pattern holds what the reader can't renumber safely
// (named groups, relative or named references, comments, extended mode, callouts).
struct FewerGroups {
  std::string pattern;
  std::size_t groups = 0;  // the capture groups it has
};
std::optional<FewerGroups> with_groups_up_to(std::string_view pattern, std::size_t keep);

// Where each byte last occurs in a line, to answer "does any of these occur from here on".
class LineBytes {
 public:
  void reset(std::string_view line);
  // Whether every set has a byte in [from, until); until is at most the line's length.
  bool may_match(const std::vector<ByteSet>& sets, std::size_t from, std::size_t until) const;

  // The bytes of the line from a place on, for the place asked last.
  const ByteMask& bytes_from(std::int64_t at) const;

 private:
  bool any_within(const ByteSet& set, std::size_t from, std::size_t until) const;

  std::string_view line_;
  mutable std::int64_t mask_at_ = -1;
  mutable ByteMask mask_;
  std::array<std::int64_t, 128> last_{};
  std::int64_t last_high_ = -1;
  std::bitset<128 * 128> pairs_;  // ASCII byte pairs that occur in the line
};

}  // namespace folioview::quillet::highlight::detail
