/*
 * Lays styled text out into positioned glyphs and answers questions about the result: size, hit
 * position and highlighted extent. TextBox::cache_key turns runs into source lines; lay_out hands
 * each to LineLayouter, which joins the spans' text, resolves directions, shapes runs with
 * HarfBuzz, wraps them and emits rows. Glyphs stay in logical order until emit, because wrapping
 * works on rising byte offsets. ICU iterators and scratch vectors live in a per-thread Engine, so
 * steps that nest need separate scratch. The rows' glyph views are set last, once the glyph vector
 * has stopped growing.
 */
#include "quillet/text/text_layout.hpp"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "quillet/text/font_system_impl.hpp"
#include "quillet/text/text_internal.hpp"

namespace folioview::quillet {

// When true, shape keeps the character in the face of the run before it and does not ask face_for.
bool text_follows_previous_face(char32_t c);

namespace text_internal {

// The lead byte gives the length and the first bits, and each further byte adds six: E2 82 AC goes
// from 0x2 through 0x82 to 0x20AC. The caller makes sure that `at` is below text.size().
char32_t decode(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    cp = lead & 0x1FU;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    cp = lead & 0x0FU;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    cp = lead & 0x07U;
  } else {
    ++at;
    return 0xFFFD;
  }
  // Checked before the further bytes are read, so a sequence cut off by the end of the text does
  // not read past it.
  if (at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: C3 41
    // gives U+FFFD and then 'A'.
    if ((next & 0xC0U) != 0x80U) {
      ++at;
      return 0xFFFD;
    }
    cp = (cp << 6U) | (next & 0x3FU);
  }
  at += length;
  return cp;
}

// The no-break spaces U+00A0 and U+202F count too. They do not become break points through this,
// since wrap takes its break positions from ICU.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace text_internal

using text_internal::decode;
using text_internal::is_white_space;

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Packs to 0xAARRGGBB, cutting fractions off: 0.5 gives 127. The negated comparison sends NaN to 0
// along with negative values.
std::uint32_t pack_color(const Rgba& c) {
  auto channel = [](float v) {
    const float scaled = v * 255.0F;
    if (!(scaled > 0.0F)) {
      return 0U;
    }
    return std::min(255U, static_cast<unsigned>(scaled));
  };
  return (channel(c.a) << 24U) | (channel(c.r) << 16U) | (channel(c.g) << 8U) | channel(c.b);
}

// Scripts of right-to-left text and the explicit direction controls: only text holding one
// of these needs the bidirectional algorithm.
bool may_be_rtl(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200F || c == 0x202B || c == 0x202E ||
         c == 0x2067 || c == 0x061C;
}

// Offsets are in 1/64 pixel, so 16 bits reach about 512 pixels either way; larger ones stop at the
// limit and do not wrap around.
std::int16_t clamp16(hb_position_t v) {
  return static_cast<std::int16_t>(std::clamp<hb_position_t>(v, INT16_MIN, INT16_MAX));
}

struct CharInfo {
  std::uint32_t at;  // byte offset
  char32_t cp;
};

// start and end are byte offsets in the source line, shared by all glyphs of a cluster. span
// counts within the line until emit adds the base. An odd level means right-to-left.
struct ShapedGlyph {
  std::uint32_t face;
  std::uint32_t glyph;
  std::uint32_t start;
  std::uint32_t end;
  float advance;
  std::int16_t x_offset;  // 1/64 pixel
  std::int16_t y_offset;
  std::uint32_t span;
  std::uint8_t level;
};

// Per-thread engine state reused from line to line.
struct Engine {
  hb_buffer_t* buffer = hb_buffer_create();
  UBreakIterator* lines = nullptr;
  UBreakIterator* graphemes = nullptr;
  UBiDi* bidi = ubidi_open();
  // Scratch space kept from box to box.
  std::vector<CharInfo> chars;
  std::vector<std::uint8_t> levels;
  std::vector<UChar> utf16;
  std::vector<ShapedGlyph> glyphs;
  std::vector<ShapedGlyph> visual;
  std::vector<std::uint32_t> breaks;
  // Kept apart from breaks because wrap is still walking breaks when break_word fills this one.
  std::vector<std::uint32_t> grapheme_breaks;
  Engine() {
    UErrorCode status = U_ZERO_ERROR;
    lines = ubrk_open(UBRK_LINE, "", nullptr, 0, &status);
    // ICU calls do nothing when handed a status that already holds a failure, so each open starts
    // with a fresh one.
    status = U_ZERO_ERROR;
    graphemes = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (lines == nullptr || graphemes == nullptr) {
      throw std::runtime_error("ICU break iterators are missing");
    }
  }
  ~Engine() {
    hb_buffer_destroy(buffer);
    ubrk_close(lines);
    ubrk_close(graphemes);
    ubidi_close(bidi);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

Engine& engine() {
  // One engine per thread: iterators and buffers carry state between calls, and this way layouts
  // on different threads do not disturb each other.
  thread_local Engine instance;
  return instance;
}

// Byte offsets where ICU allows a break in `text` (the text's end included).
void break_opportunities(UBreakIterator* iterator, std::string_view text,
                         std::vector<std::uint32_t>& out) {
  out.clear();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    // Without an iterator the whole text counts as one unbreakable piece.
    out.push_back(static_cast<std::uint32_t>(text.size()));
    return;
  }
  ubrk_setUText(iterator, utext, &status);
  if (U_SUCCESS(status)) {
    // The text is opened as UTF-8, so positions are byte offsets. Asking for the boundary after 0
    // leaves out the one at the start, which would make an empty segment.
    for (int32_t at = ubrk_following(iterator, 0); at != UBRK_DONE; at = ubrk_next(iterator)) {
      out.push_back(static_cast<std::uint32_t>(at));
    }
  }
  utext_close(utext);
  // The last offset has to be the text's end, whatever ICU returned: wrap relies on it to take in
  // the glyphs of the last segment.
  if (out.empty() || out.back() != text.size()) {
    out.push_back(static_cast<std::uint32_t>(text.size()));
  }
}

// Unicode's rule L2: reverse every maximal sequence at or above each odd-or-higher level.
void reorder_visually(std::vector<ShapedGlyph>& glyphs) {
  // Takes glyphs in logical order. With A b c 1 2 d at levels 0 1 1 2 2 1, level 2 first turns "1
  // 2" round, then level 1 reverses everything after A, giving A d 1 2 c b: the digits read
  // forwards again.
  std::uint8_t highest = 0;
  std::uint8_t lowest_odd = 255;
  for (const auto& g : glyphs) {
    highest = std::max(highest, g.level);
    if ((g.level & 1U) != 0) {
      lowest_odd = std::min(lowest_odd, g.level);
    }
  }
  if (highest == 0) {
    return;
  }
  for (int level = highest; level >= lowest_odd && level > 0; --level) {
    std::size_t i = 0;
    while (i < glyphs.size()) {
      if (glyphs[i].level < level) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < glyphs.size() && glyphs[j].level >= level) {
        ++j;
      }
      std::reverse(glyphs.begin() + static_cast<std::ptrdiff_t>(i),
                   glyphs.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
}

// The bytes [start, end) of the joined line that came from one span; choice is the number of its
// font request.
struct SpanInfo {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t choice;
  std::uint32_t color;
  std::uint64_t metadata;
};

// Works through the source lines of one key, one after the other. Its scratch references point
// into the calling thread's Engine, so an instance has to stay on its thread and two must not be
// at work there at once.
class LineLayouter {
 public:
  LineLayouter(FontSystem::Impl& fonts, const TextCacheKey& key, LaidOutText& out)
      : fonts_(fonts), key_(key), out_(out) {}

  void lay_out_line(std::size_t line_index) {
    const auto& spans = key_.lines[line_index];
    std::string& text = out_.lines[line_index];
    spans_.clear();
    text.clear();
    // Span numbers start again at 0 on each line; this base turns them into indices of out_.spans.
    span_base_ = static_cast<std::uint32_t>(out_.spans.size());
    for (const auto& span : spans) {
      out_.spans.push_back(SpanStyle{span.color, span.metadata});
      const auto start = static_cast<std::uint32_t>(text.size());
      text += span.text;
      spans_.push_back(SpanInfo{start, static_cast<std::uint32_t>(text.size()),
                                fonts_.choose(span.family, span.weight, span.italic),
                                span.color, span.metadata});
    }
    // A line without spans still needs metrics for its row, so it takes those of a default
    // request.
    const std::uint32_t first_choice = spans_.empty() ? fonts_.choose({}, 400, false)
                                                      : spans_.front().choice;
    // One set of metrics serves all rows of the source line. Fallback faces and later spans do not
    // move the baseline.
    const FaceMetrics metrics = fonts_.metrics(fonts_.primary_face(first_choice), key_.font_size);
    if (text.empty()) {
      // An empty line still gets a row, without glyphs, so it takes up its height.
      push_line(line_index, out_.glyphs.size(), 0.0F, metrics);
      return;
    }
    shape(text);
    wrap(line_index, text, metrics);
  }

 private:
  // Needs text that is not empty. Characters join the current run until the span, level, face or a
  // definite script changes; each closed run goes to shape_run, which appends its glyphs in
  // logical order.
  void shape(const std::string& text) {
    chars_.clear();
    bool rtl = false;
    for (std::size_t at = 0; at < text.size();) {
      const auto begin = static_cast<std::uint32_t>(at);
      const char32_t cp = decode(text, at);
      rtl = rtl || may_be_rtl(cp);
      chars_.push_back(CharInfo{begin, cp});
    }
    // Level 0 is plain left-to-right. It stands when the text has no right-to-left characters and
    // when resolve_levels gives up.
    levels_.assign(chars_.size(), 0);
    paragraph_level_ = 0;
    if (rtl) {
      resolve_levels(text);
    }
    // Runs of one span, level, script and face.
    glyphs_.clear();
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    std::size_t span = 0;
    std::size_t run_start = 0;
    hb_script_t run_script = HB_SCRIPT_COMMON;
    std::uint32_t run_face = 0;
    for (std::size_t i = 0; i < chars_.size(); ++i) {
      // A loop and not a single step, so that empty spans are passed over. It ends because the
      // last span reaches to the end of the text.
      while (chars_[i].at >= spans_[span].end) {
        ++span;
      }
      const char32_t cp = chars_[i].cp;
      std::uint32_t face = 0;
      hb_script_t script = HB_SCRIPT_COMMON;
      bool neutral = true;
      if (cp < 0x80) {
        // ASCII: Latin letters, everything else common; the face is known after first use.
        if ((cp | 0x20U) >= 'a' && (cp | 0x20U) <= 'z') {
          script = HB_SCRIPT_LATIN;
          neutral = false;
        }
        const std::int32_t known = fonts_.choices[spans_[span].choice].ascii[cp];
        face = known >= 0 ? static_cast<std::uint32_t>(known)
                          : fonts_.face_for(spans_[span].choice, cp, false);
      } else {
        script = hb_unicode_script(unicode, cp);
        neutral = script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED ||
                  script == HB_SCRIPT_UNKNOWN;
        // The first test fails just for the line's first character, which has no earlier run to
        // follow.
        if (i > run_start && text_follows_previous_face(cp)) {
          face = run_face;
        } else {
          // A variation selector comes after the character it changes: U+FE0F asks for the emoji
          // form, U+FE0E for the text form, so the next code point has to be looked at here.
          const bool emoji_selector = i + 1 < chars_.size() && chars_[i + 1].cp == 0xFE0F;
          const bool text_selector = i + 1 < chars_.size() && chars_[i + 1].cp == 0xFE0E;
          const bool emoji =
              cp >= 0x2000 && !text_selector && (emoji_selector || emoji_presentation(cp));
          face = fonts_.face_for(spans_[span].choice, cp, emoji);
        }
      }
      if (i == run_start) {
        run_script = neutral ? HB_SCRIPT_COMMON : script;
        run_face = face;
        run_span_ = span;
        continue;
      }
      const bool new_span = span != run_span_;
      const bool new_level = levels_[i] != levels_[run_start];
      // Spaces, digits and punctuation fit any script and do not split a run; only two different
      // definite scripts do.
      const bool new_script = !neutral && run_script != HB_SCRIPT_COMMON && script != run_script;
      if (new_span || new_level || new_script || face != run_face) {
        shape_run(text, run_start, i, run_script, run_face);
        run_start = i;
        run_script = neutral ? HB_SCRIPT_COMMON : script;
        run_face = face;
        run_span_ = span;
      } else if (run_script == HB_SCRIPT_COMMON && !neutral) {
        // A run that began with neutral characters takes the script of its first letter, so "(α"
        // is shaped as Greek if one face serves both.
        run_script = script;
      }
    }
    // Runs are closed by the character that follows them, so the last one has to be closed here.
    shape_run(text, run_start, chars_.size(), run_script, run_face);
  }

  void resolve_levels(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length16 = 0;
    // The first call only asks for the length. It reports the missing buffer as an error, so the
    // status is cleared before the real conversion.
    u_strFromUTF8(nullptr, 0, &length16, text.data(), static_cast<int32_t>(text.size()), &status);
    status = U_ZERO_ERROR;
    utf16_.resize(static_cast<std::size_t>(length16));
    u_strFromUTF8(utf16_.data(), length16, nullptr, text.data(), static_cast<int32_t>(text.size()),
                  &status);
    // Malformed UTF-8 ends up here too, and the line keeps level 0 throughout.
    if (U_FAILURE(status)) {
      return;
    }
    UBiDi* bidi = engine().bidi;
    // The first strongly directional character sets the paragraph's direction; with none it is
    // left-to-right.
    ubidi_setPara(bidi, utf16_.data(), length16, UBIDI_DEFAULT_LTR, nullptr, &status);
    if (U_FAILURE(status)) {
      return;
    }
    paragraph_level_ = ubidi_getParaLevel(bidi);
    const UBiDiLevel* levels = ubidi_getLevels(bidi, &status);
    if (U_FAILURE(status) || levels == nullptr) {
      return;
    }
    int32_t unit = 0;
    for (std::size_t i = 0; i < chars_.size(); ++i) {
      levels_[i] = levels[unit];
      // ICU has one level per UTF-16 unit while levels_ has one per code point; those above U+FFFF
      // take two units.
      unit += chars_[i].cp > 0xFFFF ? 2 : 1;
    }
  }

  void shape_run(const std::string& text, std::size_t first, std::size_t last, hb_script_t script,
                 std::uint32_t face) {
    const std::uint32_t start = chars_[first].at;
    const std::uint32_t end =
        last < chars_.size() ? chars_[last].at : static_cast<std::uint32_t>(text.size());
    const std::uint8_t level = levels_[first];
    hb_buffer_t* buffer = engine().buffer;
    hb_buffer_clear_contents(buffer);
    // HarfBuzz is given the whole line with the run as a part of it. It then sees the neighbouring
    // characters, which matters for joining scripts, and its cluster values are byte offsets in
    // the line.
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()),
                       static_cast<unsigned>(start), static_cast<int>(end - start));
    hb_buffer_set_direction(buffer, (level & 1U) != 0 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    // A run of neutral characters alone is shaped as Latin.
    hb_buffer_set_script(buffer, script == HB_SCRIPT_COMMON ? HB_SCRIPT_LATIN : script);
    hb_buffer_set_language(buffer, hb_language_get_default());
    hb_shape(fonts_.hb_font(face, key_.font_size), buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
    const std::size_t base = glyphs_.size();
    const bool reversed = (level & 1U) != 0;
    for (unsigned n = 0; n < count; ++n) {
      // HarfBuzz returns right-to-left runs in visual order. Reading them backwards restores
      // logical order, which wrap needs and which reorder_visually turns round again for each row.
      const unsigned k = reversed ? count - 1 - n : n;
      glyphs_.push_back(ShapedGlyph{face, infos[k].codepoint, infos[k].cluster, end,
                                    static_cast<float>(positions[k].x_advance) / 64.0F,
                                    clamp16(positions[k].x_offset), clamp16(positions[k].y_offset),
                                    static_cast<std::uint32_t>(run_span_), level});
      const auto lead = static_cast<unsigned char>(text[infos[k].cluster]);
      if (lead < 0x20 || lead == 0x7F) {
        // Control characters have no glyph: a tab is four spaces wide, the rest nothing.
        hb_font_t* font = fonts_.hb_font(face, key_.font_size);
        hb_codepoint_t space = 0;
        hb_font_get_nominal_glyph(font, ' ', &space);
        auto& g = glyphs_.back();
        g.glyph = space;
        g.advance = lead == '\t' ? 4.0F * static_cast<float>(hb_font_get_glyph_h_advance(font, space)) / 64.0F
                                 : 0.0F;
      }
    }
    // A glyph ends where the next cluster of the run begins.
    std::uint32_t boundary = end;
    // Goes backwards so that the glyphs of one cluster get the same end. Starts 0, 0, 2 in a run
    // ending at 5 get the ends 2, 2, 5.
    for (std::size_t i = glyphs_.size(); i-- > base;) {
      if (i + 1 < glyphs_.size() && glyphs_[i + 1].start != glyphs_[i].start) {
        boundary = glyphs_[i + 1].start;
      }
      glyphs_[i].end = boundary;
    }
  }

  // Fills rows greedily, segment by segment between the break positions. White space at a
  // segment's end is held back in pending_space and counts only when another word follows on the
  // same row, so it does not push a word to the next row.
  void wrap(std::size_t line_index, const std::string& text, const FaceMetrics& metrics) {
    const float width = key_.bounds_width;
    // Written as a negation so that infinity and NaN take this branch as well as the largest
    // float, which cell_measure_function passes for max-content.
    if (!(width < std::numeric_limits<float>::max())) {
      // Unbounded: one line.
      float total = 0;
      for (const auto& g : glyphs_) {
        total += g.advance;
      }
      emit(line_index, 0, glyphs_.size(), total, metrics);
      return;
    }
    break_opportunities(engine().lines, text, breaks_);
    std::size_t line_first = 0;
    float line_width = 0;      // without hanging white space
    float pending_space = 0;   // white space after the line's last word
    bool line_empty = true;
    std::size_t g = 0;
    std::uint32_t segment_start = 0;
    for (const std::uint32_t segment_end : breaks_) {
      // Glyphs of the segment, and where its trailing white space begins.
      const std::size_t first = g;
      // Ends up after the segment's last character that is not white space; a segment of white
      // space alone leaves it at the start, so its word has no width.
      std::uint32_t word_end = segment_start;
      for (std::size_t at = segment_start; at < segment_end;) {
        const char32_t cp = decode(text, at);
        if (!is_white_space(cp)) {
          word_end = static_cast<std::uint32_t>(at);
        }
      }
      float word = 0;
      float space = 0;
      // A glyph belongs to the segment its first byte lies in, so a ligature is not divided
      // between two rows.
      while (g < glyphs_.size() && glyphs_[g].start < segment_end) {
        (glyphs_[g].start < word_end ? word : space) += glyphs_[g].advance;
        ++g;
      }
      const std::size_t last = g;
      segment_start = segment_end;
      // Happens when a glyph of an earlier segment already covers these bytes.
      if (first == last) {
        continue;
      }
      // With width 100, words of 40 and spaces of 5, two words take 85 and a third would make 130.
      // The row goes out with width 85; its trailing space stays among the glyphs but not in the
      // width.
      if (!line_empty && line_width + pending_space + word > width) {
        emit(line_index, line_first, first, line_width, metrics);
        line_first = first;
        line_width = 0;
        pending_space = 0;
        line_empty = true;
      }
      // Width 0 does not split words: each word with an advance then gets a row of its own, and
      // widest_line gives the min-content width.
      if (line_empty && word > width && width > 0) {
        // A word wider than the line breaks between graphemes.
        line_first = break_word(line_index, text, first, last, word_end, width, metrics,
                                line_width);
        pending_space = space;
        line_empty = false;
        continue;
      }
      line_width += pending_space + word;
      pending_space = space;
      line_empty = false;
    }
    // The last row counts its trailing white space, as the unbounded branch does.
    emit(line_index, line_first, glyphs_.size(), line_width + pending_space, metrics);
  }

  // Emits full lines of the word's graphemes; returns the first glyph of the unfinished
  // line and leaves its width in `line_width`.
  std::size_t break_word(std::size_t line_index, const std::string& text, std::size_t first,
                         std::size_t last, std::uint32_t word_end, float width,
                         const FaceMetrics& metrics, float& line_width) {
    // Grapheme offsets are relative to the word, so word_start is added back wherever they meet
    // glyph offsets.
    const std::uint32_t word_start = glyphs_[first].start;
    auto& graphemes = engine().grapheme_breaks;
    break_opportunities(engine().graphemes,
                        std::string_view(text).substr(word_start, word_end - word_start),
                        graphemes);
    std::size_t line_first = first;
    line_width = 0;
    std::size_t g = first;
    std::size_t boundary = 0;
    // White space after the word is left alone; its glyphs follow the unfinished row, and the
    // caller keeps their width as pending.
    while (g < last && glyphs_[g].start < word_end) {
      // One grapheme: the glyphs up to the next boundary.
      while (boundary < graphemes.size() && word_start + graphemes[boundary] <= glyphs_[g].start) {
        ++boundary;
      }
      const std::uint32_t grapheme_end =
          boundary < graphemes.size() ? word_start + graphemes[boundary] : word_end;
      const std::size_t grapheme_first = g;
      float grapheme = 0;
      while (g < last && glyphs_[g].start < grapheme_end) {
        grapheme += glyphs_[g].advance;
        ++g;
      }
      // With width 100 and graphemes of 30, the fourth would make 120, so a row of 90 goes out.
      // The second test lets a single grapheme wider than the row stand alone and avoids an empty
      // row.
      if (line_width + grapheme > width && grapheme_first > line_first) {
        emit(line_index, line_first, grapheme_first, line_width, metrics);
        line_first = grapheme_first;
        line_width = 0;
      }
      line_width += grapheme;
    }
    return line_first;
  }

  // Copies the glyphs [first, last) into the visual scratch and reorders them there, since glyphs_
  // must keep its logical order for the rows still to come. Reordering per row comes after
  // wrapping, as the bidirectional algorithm requires.
  void emit(std::size_t line_index, std::size_t first, std::size_t last, float line_width,
            const FaceMetrics& metrics) {
    auto& visual = engine().visual;
    visual.assign(glyphs_.begin() + static_cast<std::ptrdiff_t>(first),
                  glyphs_.begin() + static_cast<std::ptrdiff_t>(last));
    reorder_visually(visual);
    const std::size_t begin = out_.glyphs.size();
    // Positions start at 0 on each row; alignment is added later by align_offset.
    float x = 0;
    for (const auto& g : visual) {
      out_.glyphs.push_back(LayoutGlyph{g.glyph, x, g.advance, g.start, g.end,
                                        span_base_ + g.span, static_cast<std::uint16_t>(g.face),
                                        g.x_offset, g.y_offset, fonts_.faces[g.face].color,
                                        (g.level & 1U) != 0});
      x += g.advance;
    }
    push_line(line_index, begin, line_width, metrics);
  }

  void push_line(std::size_t line_index, std::size_t glyph_begin, float line_width,
                 const FaceMetrics& metrics) {
    LayoutLine line;
    line.line_index = line_index;
    line.line_top = static_cast<float>(out_.layout.size()) * key_.line_height;
    // Centres ascent plus descent in the row: with line height 24, ascent 15 and descent 5, 2
    // pixels are left above and the baseline lies 17 below the row's top.
    line.line_y = line.line_top + (key_.line_height - (metrics.ascent + metrics.descent)) * 0.5F +
                  metrics.ascent;
    line.line_w = line_width;
    line.rtl = (paragraph_level_ & 1U) != 0;
    // Only the index is kept for now, as out_.glyphs may still move in memory while it grows;
    // lay_out makes the views from it.
    line.glyph_begin = glyph_begin;
    out_.layout.push_back(std::move(line));
  }

  FontSystem::Impl& fonts_;
  const TextCacheKey& key_;
  LaidOutText& out_;
  std::vector<SpanInfo> spans_;
  std::vector<CharInfo>& chars_ = engine().chars;
  std::vector<std::uint8_t>& levels_ = engine().levels;
  std::vector<UChar>& utf16_ = engine().utf16;
  std::vector<ShapedGlyph>& glyphs_ = engine().glyphs;
  std::vector<std::uint32_t>& breaks_ = engine().breaks;
  std::uint32_t span_base_ = 0;
  std::size_t run_span_ = 0;
  std::uint8_t paragraph_level_ = 0;
};

}  // namespace

LaidOutText lay_out(FontSystem& fonts, const TextCacheKey& key) {
  LaidOutText out;
  out.font_size = key.font_size;
  out.line_height = key.line_height;
  out.width = key.bounds_width;
  out.height = key.bounds_height;
  out.lines.resize(key.lines.size());
  if (!(key.font_size > 0) || !(key.line_height > 0)) {
    // The engine cannot lay text out at size 0: the lines stay without glyphs.
    return out;
  }
  std::size_t bytes = 0;
  for (const auto& line : key.lines) {
    for (const auto& span : line) {
      bytes += span.text.size();
    }
  }
  // A guess of one glyph a byte that saves reallocations; growing past it does no harm, since no
  // views exist yet.
  out.glyphs.reserve(bytes);
  LineLayouter layouter(fonts.impl(), key, out);
  for (std::size_t i = 0; i < key.lines.size(); ++i) {
    layouter.lay_out_line(i);
  }
  // The glyph list is complete: point each line at its part.
  for (std::size_t i = 0; i < out.layout.size(); ++i) {
    // A row's glyphs end where the next row's begin, and the last row takes the rest. After this
    // out.glyphs must not be reallocated, or the views would dangle.
    const std::size_t end = i + 1 < out.layout.size() ? out.layout[i + 1].glyph_begin : out.glyphs.size();
    out.layout[i].glyphs = std::span<const LayoutGlyph>(out.glyphs).subspan(
        out.layout[i].glyph_begin, end - out.layout[i].glyph_begin);
  }
  return out;
}

// Gives 0 when there are no rows. The result may exceed the bounds when a word or grapheme does
// not fit.
float LaidOutText::widest_line() const {
  float widest = 0;
  for (const auto& line : layout) {
    widest = std::max(widest, line.line_w);
  }
  return widest;
}

// Takes a point relative to the text's top-left corner. Points outside move to the nearest end of
// the text or row, so nothing comes back only when there are no rows at all.
std::optional<Cursor> LaidOutText::hit(float x, float y) const {
  if (layout.empty()) {
    return std::nullopt;
  }
  if (y < 0) {
    return Cursor{layout.front().line_index, 0, Affinity::After};
  }
  // With a line height of 24, y = 50 falls on row 2. Rows exist only for a line height above 0, so
  // the division is sound here.
  const auto k = static_cast<std::size_t>(y / line_height);
  if (k >= layout.size()) {
    const auto& last = layout.back();
    return Cursor{last.line_index, lines[last.line_index].size(), Affinity::After};
  }
  const LayoutLine& line = layout[k];
  if (line.glyphs.empty()) {
    return Cursor{line.line_index, 0, Affinity::After};
  }
  // The left or right edge of a glyph, as a cursor.
  auto edge = [&](const LayoutGlyph& g, bool left) {
    // The left edge is the start of a left-to-right glyph but the end of a right-to-left one. The
    // affinity records which side of the byte index the glyph hit lies on.
    const bool at_start = left != g.rtl;
    return at_start ? Cursor{line.line_index, g.start, Affinity::After}
                    : Cursor{line.line_index, g.end, Affinity::Before};
  };
  if (x < line.glyphs.front().x) {
    return edge(line.glyphs.front(), true);
  }
  for (const auto& g : line.glyphs) {
    if (x >= g.x && x < g.x + g.width) {
      // The half of the glyph that was hit decides which of its edges becomes the cursor.
      return edge(g, x < g.x + g.width * 0.5F);
    }
  }
  return edge(line.glyphs.back(), false);
}

namespace {
// Both ends count as inside, so the glyph that ends exactly at `to` still gives its far edge.
bool within(std::size_t line, std::size_t index, const Cursor& from, const Cursor& to) {
  const auto at = std::make_pair(line, index);
  return std::make_pair(from.line, from.index) <= at && at <= std::make_pair(to.line, to.index);
}
}  // namespace

std::optional<std::array<float, 2>> LayoutLine::highlight(const Cursor& from,
                                                          const Cursor& to) const {
  // Collects the x of each glyph edge whose byte index lies in the range and returns the leftmost
  // one and the distance to the rightmost. In rows of mixed direction this single extent also
  // covers what lies between separate parts.
  std::optional<float> start;
  std::optional<float> end;
  for (const auto& g : glyphs) {
    const float left_x = g.x;
    const float right_x = g.x + g.width;
    // The glyph's start edge is its left one in left-to-right text.
    if (within(line_index, g.start, from, to)) {
      const float at = g.rtl ? right_x : left_x;
      start = start ? std::min(*start, at) : at;
      end = end ? std::max(*end, at) : at;
    }
    if (within(line_index, g.end, from, to)) {
      const float at = g.rtl ? left_x : right_x;
      start = start ? std::min(*start, at) : at;
      end = end ? std::max(*end, at) : at;
    }
  }
  if (!start) {
    return std::nullopt;
  }
  // The second value is a width, not a right edge; it is 0 when only one position was in the
  // range.
  return std::array<float, 2>{*start, *end - *start};
}

// The cache key.

TextCacheKey TextBox::cache_key(float bounds_width, float bounds_height, float zoom) const {
  // Builds source lines from the runs: runs without a line end between them share a line as
  // separate spans. "a\r\nb" gives the lines "a" and "b".
  TextCacheKey key;
  std::vector<TextSpan> current;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const TextRun& run = texts[n];
    TextSpan attributes;
    attributes.family = run.family;
    attributes.weight = run.bold ? 700 : 400;
    attributes.italic = run.italic;
    attributes.color = pack_color(run.color());
    // The run's number travels with its glyphs through the span style, so a glyph can be traced
    // back to its run.
    attributes.metadata = n;
    // Each line end ("\n" or "\r\n", dropped) closes the current line: only preformatted
    // text still holds them, and it keeps its lines.
    std::string_view rest = run.text;
    while (!rest.empty()) {
      const auto newline = rest.find('\n');
      std::string_view piece = rest.substr(0, newline);
      if (newline != std::string_view::npos && !piece.empty() && piece.back() == '\r') {
        piece.remove_suffix(1);
      }
      TextSpan span = attributes;
      span.text = std::string(piece);
      // Pushed even when the piece is empty, so a blank line between two line ends keeps a span
      // and with it the run's font for its metrics.
      current.push_back(std::move(span));
      if (newline == std::string_view::npos) {
        break;
      }
      key.lines.push_back(std::move(current));
      // A moved-from vector may hold anything, so it is emptied before the next line.
      current.clear();
      rest.remove_prefix(newline + 1);
    }
  }
  // Text that ends in a line end adds no further empty line: "a\n" gives one line.
  if (!current.empty()) {
    key.lines.push_back(std::move(current));
  }
  key.bounds_width = bounds_width;
  // lay_out only copies the height into the result and does not wrap by it, yet it is part of the
  // key and of its hash.
  key.bounds_height = bounds_height;
  key.font_size = font_size * hidpi_scale * zoom;
  // measure and selection_rects work out the same product for themselves; a change of the factor
  // has to be made in all three.
  key.line_height = 1.5F * font_size * hidpi_scale * zoom;
  return key;
}

// Measuring and placing.

namespace {
// Height is rows times line height plus the scaled extra height: font size 16, hidpi scale 2, zoom
// 1, 3 rows and extra height 4 give 144 + 8 = 152.
std::array<float, 2> measure(const TextBox& box, const LaidOutText& buffer, float zoom) {
  const auto count = static_cast<float>(buffer.layout.size());
  const float height = zoom * (box.font_size * 1.5F * box.hidpi_scale) * count +
                       zoom * box.hidpi_scale * box.extra_height;
  return {buffer.widest_line(), height};
}
}  // namespace

// Takes no locks itself: the caller needs exclusive use of both the cache and the fonts during the
// call.
std::array<float, 2> TextBox::size(TextCache& cache, FontSystem& fonts, float bounds_width,
                                   float bounds_height, float zoom) const {
  if (texts.empty()) {
    // A box without runs is only its extra height and makes no cache entry.
    return {0.0F, zoom * extra_height * hidpi_scale};
  }
  const auto entry = cache.allocate(fonts, cache_key(bounds_width, bounds_height, zoom));
  return measure(*this, *entry.buffer, zoom);
}

std::array<float, 2> TextBox::size(const TextSystem& text, float bounds_width,
                                   float bounds_height, float zoom) const {
  if (texts.empty()) {
    return {0.0F, zoom * extra_height * hidpi_scale};
  }
  // Here allocate takes the locks and releases them before measuring, which reads only the
  // finished layout.
  const auto entry = text.allocate(cache_key(bounds_width, bounds_height, zoom));
  return measure(*this, *entry.buffer, zoom);
}

// For bounds of 200 and text 120 wide, centring gives 40 and right alignment 80. Text wider than
// the bounds gives a negative offset and sticks out on the left.
float align_offset(Align align, float bounds_width, float widest) {
  switch (align) {
    case Align::Center:
      return (bounds_width - widest) * 0.5F;
    case Align::Right:
      return bounds_width - widest;
    case Align::Left:
      break;
  }
  return 0.0F;
}

TextArea TextBox::text_area(const TextSystem& text, float x, float y, float bounds_width,
                            float bounds_height, float zoom, float scroll) const {
  // Drawing and selection_rects agree on a position only if both pass the same bounds and zoom,
  // since these lead to the key.
  const auto entry = text.allocate(cache_key(bounds_width, bounds_height, zoom));
  TextArea area;
  area.buffer_id = entry.id;
  area.left = x + align_offset(align, bounds_width, entry.buffer->widest_line());
  area.top = y - scroll;
  // Sharing the layout keeps it alive for the renderer even if the cache trims the entry.
  area.buffer = entry.buffer;
  return area;
}

MeasureFunction cell_measure_function(TextBox cell, TextSystem text, float zoom) {
  // The closure owns its copy of the cell and the text system, so it may outlive the caller's
  // objects.
  return [cell = std::move(cell), text = std::move(text), zoom](
             std::optional<float> known_width, std::optional<float> known_height,
             AvailableSpace available_width, AvailableSpace) -> std::array<float, 2> {
    // Stays 0 for any other kind of available space, which puts each word on its own row and so
    // measures the narrowest width without splitting words.
    float width = 0;
    if (known_width) {
      width = *known_width;
    } else if (available_width.kind == AvailableSpace::Kind::Definite) {
      width = available_width.value;
    } else if (available_width.kind == AvailableSpace::Kind::MaxContent) {
      width = std::numeric_limits<float>::max();
    }
    const auto measured = cell.size(text, width, kInfinity, zoom);
    // Known sizes win over measured ones, but a known width has already been used for wrapping, so
    // the measured height fits it.
    return {known_width ? *known_width : measured[0], known_height ? *known_height : measured[1]};
  };
}

}  // namespace folioview::quillet
