/*
 * Tests the way of text from runs to pixels: a TextBox makes a cache key of lines and spans, the
 * TextSystem turns the key into a shared laid-out buffer, and sizes, glyph images, hit tests, text
 * areas and selections are read from that. Expected widths are mostly measured from other boxes
 * with the same fonts, while heights follow from a 14 px font and a line height of 1.5 times that.
 * Selection tests pass a Selection through selection_rects, which returns rectangles and adds to
 * the selection's text. The last tests cover the cache's trimming and hashing and the measuring of
 * table cells.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quillet/interpreter/ast/ast.hpp"
#include "quillet/markdown/markdown_parser.hpp"
#include "quillet/text/text_layout.hpp"
#include "quillet/text/theme.hpp"
#include "test_fonts.hpp"

namespace folioview::quillet {
namespace {

// kInf is passed as a height without limit, kMax as a width at which nothing wraps.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

TextRun run(std::string text) {
  TextRun r;
  r.text = std::move(text);
  r.default_color = Rgba{0.5F, 0.25F, 1.0F, 1.0F};
  return r;
}

// Each string becomes a run of its own, in order, so a run's position in the list is also the
// metadata its spans carry.
TextBox box_of(std::vector<std::string> texts, float hidpi = 1.0F) {
  std::vector<TextRun> runs;
  for (auto& t : texts) {
    runs.push_back(run(std::move(t)));
  }
  return TextBox::make(std::move(runs), hidpi);
}

std::vector<std::vector<std::string>> span_texts(const TextCacheKey& key) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& line : key.lines) {
    lines.emplace_back();
    for (const auto& span : line) {
      lines.back().push_back(span.text);
    }
  }
  return lines;
}

class TextLayoutTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an empty cache. The
  // cache tests count entries from zero and rely on this.
  TextSystem text = test::test_text_system();

  // Lays out at zoom 1 without a height limit. It goes through the same cache as box.size, so
  // calls with equal keys get the same buffer.
  std::shared_ptr<const LaidOutText> laid_out(const TextBox& box, float width) {
    return text.allocate(box.cache_key(width, kInf, 1.0F)).buffer;
  }
  // The glyph of a buffer line that starts at a byte index.
  const LayoutGlyph& glyph_at(const LaidOutText& buffer, std::size_t index) {
    // The first match in line order wins: for "alpha beta" above "gamma delta", index 6 gives the
    // b of "beta". The result refers into the buffer, so the caller must keep that buffer alive
    // while using it.
    for (const auto& line : buffer.layout) {
      for (const auto& g : line.glyphs) {
        if (g.start == index) {
          return g;
        }
      }
    }
    throw std::runtime_error("no glyph at " + std::to_string(index));
  }
};

TEST(ThemeTest, DefaultsCarryTheirColoursAndHighlightTheme) {
  const Theme dark = Theme::dark_default();
  EXPECT_EQ(dark, (Theme{"base16-ocean.dark", 0xD0D0D0, 0x020D1D, 0xB38FAC, 0x021730, 0x4182EB}));
  const Theme light = Theme::light_default();
  EXPECT_EQ(light, (Theme{"GitHub", 0x3D3224, 0xF5F0E8, 0x6B4226, 0xEDE6D8, 0x8B6B3A}));
}

TEST(CacheKeyTest, RunsSplitIntoLinesAtLineEnds) {
  struct Case {
    std::vector<std::string> runs;
    std::vector<std::vector<std::string>> lines;
  };
  // A line end closes a line but does not open an empty one after it, so "x\r\ny\n" gives two
  // lines. An empty run adds no span, yet a line made of a lone line end keeps one span with empty
  // text, so that it still takes up a line.
  const std::vector<Case> cases = {
      {{"a", "b\n", "c"}, {{"a", "b"}, {"c"}}},
      {{"x\ny"}, {{"x"}, {"y"}}},
      {{"x\r\ny\n"}, {{"x"}, {"y"}}},
      {{"", "z"}, {{"z"}}},
      {{"one\n", "\n", "two"}, {{"one"}, {""}, {"two"}}},
  };
  for (const auto& c : cases) {
    const auto key = box_of(c.runs).cache_key(100, kInf, 1.0F);
    EXPECT_EQ(span_texts(key), c.lines) << c.runs.front();
  }
}

TEST(CacheKeyTest, SpansCarryTheRunsAttributes) {
  TextBox box = box_of({"plain", "bold"}, 2.0F);
  box.texts[1].bold = true;
  box.texts[1].italic = true;
  box.texts[1].family = FontFamily::monospace();
  box.texts[1].color_override = Rgba{1.0F, 0.0F, 0.0F, 1.0F};
  const auto key = box.cache_key(300, kInf, 1.0F);
  // The 14 px base size times the hidpi factor 2 is 28, and 1.5 times that is 42. The width is
  // already in the target's pixels and is not scaled.
  EXPECT_EQ(key.font_size, 28.0F);
  EXPECT_EQ(key.line_height, 42.0F);
  EXPECT_EQ(key.bounds_width, 300.0F);
  ASSERT_EQ(key.lines.size(), 1U);
  const auto& plain = key.lines[0][0];
  const auto& bold = key.lines[0][1];
  EXPECT_EQ(plain.weight, 400);
  EXPECT_FALSE(plain.italic);
  // Packed as alpha, red, green, blue from the top byte down, with fractions cut off: 0.5 * 255 =
  // 127.5 gives 7F and 0.25 * 255 = 63.75 gives 3F, where rounding would give 40.
  EXPECT_EQ(plain.color, 0xFF7F3FFFU);
  EXPECT_EQ(plain.metadata, 0U);
  EXPECT_EQ(bold.weight, 700);
  EXPECT_TRUE(bold.italic);
  EXPECT_EQ(bold.family, FontFamily::monospace());
  EXPECT_EQ(bold.color, 0xFFFF0000U);
  // The metadata is the index of the run the span came from, which lets a glyph be traced back to
  // its run.
  EXPECT_EQ(bold.metadata, 1U);
}

TEST_F(TextLayoutTest, EmptyBoxMeasuresItsExtraHeightOnly) {
  TextBox box = TextBox::make({}, 2.0F);
  EXPECT_EQ(box.size(text, 500, kInf, 1.5F), (std::array<float, 2>{0, 0}));
  box.extra_height = 10;
  // The extra height is scaled by both factors: 10 * 2 * 1.5 = 30.
  EXPECT_EQ(box.size(text, 500, kInf, 1.5F), (std::array<float, 2>{0, 30}));
}

TEST_F(TextLayoutTest, ShortRunIsOneLineOfOneAndAHalfTimesTheFontSize) {
  const TextBox box = box_of({"hello"}, 2.0F);
  const auto size = box.size(text, 1000, kInf, 1.0F);
  EXPECT_EQ(size[1], 42.0F);
  EXPECT_GT(size[0], 0.0F);
  EXPECT_EQ(laid_out(box, 1000)->layout.size(), 1U);
}

TEST_F(TextLayoutTest, DejaVuAdvancesAreTheFontsOwn) {
  // DejaVu Sans: "a" advances 1255 and " " 651 units of 2048 per em, at 14 px rounded to 1/64.
  const auto buffer = laid_out(box_of({"a a"}), kMax);
  ASSERT_EQ(buffer->layout.size(), 1U);
  const auto& glyphs = buffer->layout[0].glyphs;
  ASSERT_EQ(glyphs.size(), 3U);
  // 1255 * 14 / 2048 is about 8.579 px, or 549.06 sixty-fourths, which round to 549 / 64 =
  // 8.578125. The space comes to 284.81 sixty-fourths and rounds up to 285.
  EXPECT_FLOAT_EQ(glyphs[0].width, std::round(1255.0F * 14.0F * 64.0F / 2048.0F) / 64.0F);
  EXPECT_FLOAT_EQ(glyphs[1].width, std::round(651.0F * 14.0F * 64.0F / 2048.0F) / 64.0F);
  EXPECT_EQ(text.fonts->value.face_family(glyphs[0].face_id), "DejaVu Sans");
}

TEST_F(TextLayoutTest, TabIsFourSpacesAndOtherControlsTakeNoRoom) {
  const auto measure = [&](const std::string& s) { return box_of({s}).size(text, kMax, kInf, 1)[0]; };
  EXPECT_FLOAT_EQ(measure("a\tb"), measure("a    b"));
  // A carriage return without a line feed does not end the line here; it takes no width, like the
  // other control character.
  EXPECT_FLOAT_EQ(measure("a\rb\x01"), measure("ab"));
  const auto buffer = laid_out(box_of({"a\tb"}), kMax);
  // The tab stays one glyph with a wider advance instead of becoming four, so glyphs still match
  // the bytes of the text.
  ASSERT_EQ(buffer->layout[0].glyphs.size(), 3U);
  // Drawn as a space, not as the missing-glyph box.
  EXPECT_EQ(buffer->layout[0].glyphs[1].glyph_id, laid_out(box_of({" "}), kMax)->glyphs[0].glyph_id);
}

TEST_F(TextLayoutTest, WrapsAtWordsAndHangsTheSpaceAtTheBreak) {
  const TextBox box = box_of({"foo bar baz"});
  // This measured width is used below as the wrap width, so layout must accept a line that fits
  // exactly.
  const float single = box.size(text, kMax, kInf, 1.0F)[0];
  const float foo = box_of({"foo"}).size(text, kMax, kInf, 1.0F)[0];
  const float foo_bar = box_of({"foo bar"}).size(text, kMax, kInf, 1.0F)[0];
  // Wide enough for "foo bar" but not for all three words.
  const auto two = laid_out(box, foo_bar + 1);
  ASSERT_EQ(two->layout.size(), 2U);
  // The space at the break hangs past the line's end and is left out of line_w, so the first line
  // is as wide as "foo bar" measured alone.
  EXPECT_FLOAT_EQ(two->layout[0].line_w, foo_bar);
  EXPECT_EQ(box.size(text, foo_bar + 1, kInf, 1.0F)[1], 2 * 21.0F);
  // Exactly one line's width keeps one line.
  EXPECT_EQ(laid_out(box, single)->layout.size(), 1U);
  // Minimum content: every word on its own line, the widest word is the width.
  const auto narrow = laid_out(box, 0);
  EXPECT_EQ(narrow->layout.size(), 3U);
  EXPECT_FLOAT_EQ(narrow->widest_line(), std::max(foo, box_of({"baz"}).size(text, kMax, kInf, 1)[0]));
}

TEST_F(TextLayoutTest, WordWiderThanTheLineBreaksBetweenGraphemes) {
  const TextBox box = box_of({"abcdefghijklmnop"});
  const float whole = box.size(text, kMax, kInf, 1.0F)[0];
  const auto buffer = laid_out(box, whole / 3);
  // Breaks fall only between letters, so lines may not fill their third completely and a fourth
  // line is allowed.
  EXPECT_GE(buffer->layout.size(), 3U);
  std::string joined;
  for (const auto& line : buffer->layout) {
    EXPECT_LE(line.line_w, whole / 3);
    EXPECT_FALSE(line.glyphs.empty());
    for (const auto& g : line.glyphs) {
      // Joining the byte ranges of the glyphs shows that breaking inside a word neither drops nor
      // repeats a letter.
      joined += buffer->lines[0].substr(g.start, g.end - g.start);
    }
  }
  EXPECT_EQ(joined, "abcdefghijklmnop");
  // An emoji with a skin tone is one grapheme and never split.
  const auto emoji = laid_out(box_of({"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD"}), 1);
  // Each thumb with its skin tone takes 4 + 4 = 8 bytes. A width of 1 is less than either needs,
  // yet each line still takes one whole grapheme, so the second line starts at byte 8.
  ASSERT_EQ(emoji->layout.size(), 2U);
  EXPECT_EQ(emoji->layout[1].glyphs.front().start, 8U);
}

TEST_F(TextLayoutTest, EmojiComeFromTheColourFontAndRasteriseAsBgra) {
  const auto buffer = laid_out(box_of({"a\U0001F600"}), kMax);
  const auto& glyphs = buffer->layout.at(0).glyphs;
  ASSERT_EQ(glyphs.size(), 2U);
  EXPECT_FALSE(glyphs[0].color_glyph);
  EXPECT_TRUE(glyphs[1].color_glyph);
  EXPECT_EQ(text.fonts->value.face_family(glyphs[1].face_id), "Noto Color Emoji");
  auto& fonts = text.fonts->value;
  const auto letter = fonts.rasterize({glyphs[0].face_id, glyphs[0].glyph_id, 14.0F});
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->format, GlyphBitmap::Format::Coverage);
  // Coverage holds one byte per pixel and Bgra four. The width is widened to size_t first so that
  // the product is not formed in a narrower type.
  EXPECT_EQ(letter->pixels.size(), std::size_t{letter->width} * letter->height);
  EXPECT_GT(letter->width, 3U);
  const auto face = fonts.rasterize({glyphs[1].face_id, glyphs[1].glyph_id, 14.0F});
  ASSERT_TRUE(face);
  EXPECT_EQ(face->format, GlyphBitmap::Format::Bgra);
  EXPECT_EQ(face->pixels.size(), std::size_t{face->width} * face->height * 4);
  // Scaled from the font's strike to about one em.
  EXPECT_NEAR(face->width, 17, 3);
  // A TrueType font has at most 65535 glyphs, so this index cannot exist and the result must be
  // empty.
  EXPECT_FALSE(fonts.rasterize({glyphs[1].face_id, 0xFFFFFF, 14.0F}));
}

TEST_F(TextLayoutTest, StylesChooseTheirFaces) {
  TextBox box = box_of({"r", "b", "i", "m", "n"});
  box.texts[1].bold = true;
  box.texts[2].italic = true;
  box.texts[3].family = FontFamily::monospace();
  box.texts[4].family = FontFamily::named("DejaVu Sans Mono");
  const auto buffer = laid_out(box, kMax);
  const auto& glyphs = buffer->layout.at(0).glyphs;
  ASSERT_EQ(glyphs.size(), 5U);
  auto& fonts = text.fonts->value;
  EXPECT_EQ(fonts.face_family(glyphs[0].face_id), "DejaVu Sans");
  EXPECT_EQ(fonts.face_family(glyphs[1].face_id), "DejaVu Sans");
  EXPECT_NE(glyphs[1].face_id, glyphs[0].face_id);  // the bold file
  // No italic file among the test fonts: the regular face, slanted when drawn.
  EXPECT_EQ(fonts.face_family(glyphs[2].face_id), "DejaVu Sans");
  // The slanted face shares its family name with the regular one but has its own id, so the family
  // alone does not identify a face.
  EXPECT_NE(glyphs[2].face_id, glyphs[0].face_id);
  EXPECT_EQ(fonts.face_family(glyphs[3].face_id), "DejaVu Sans Mono");
  // Asking for the family by name and through the generic monospace family ends at the same face,
  // because the test configuration prefers that family for monospace.
  EXPECT_EQ(glyphs[4].face_id, glyphs[3].face_id);
  // Every glyph carries its run through the span table.
  for (std::uint64_t n = 0; n < 5; ++n) {
    EXPECT_EQ(buffer->style(glyphs[n]).metadata, n);
  }
  // Both images use the same glyph index and size, and differ only in the face id. The extra width
  // of the second therefore comes from the slant.
  const auto upright = fonts.rasterize({glyphs[0].face_id, glyphs[2].glyph_id, buffer->font_size});
  const auto slanted = fonts.rasterize(buffer->glyph_key(glyphs[2]));
  ASSERT_TRUE(upright && slanted);
  EXPECT_GT(slanted->width, upright->width);
}

TEST_F(TextLayoutTest, DecorationsComeFromTheFace) {
  const auto buffer = laid_out(box_of({"x"}), kMax);
  const auto d = text.fonts->value.decoration(buffer->glyphs[0].face_id, 28.0F);
  // Offsets count upwards from the baseline, so the underline is negative and the strikeout
  // positive. The bounds are loose because the exact values belong to the font.
  EXPECT_LT(d.underline_offset, 0.0F);
  EXPECT_GT(d.underline_thickness, 0.5F);
  EXPECT_GT(d.strikeout_offset, 3.0F);
  EXPECT_LT(d.strikeout_offset, 28.0F);
  EXPECT_GT(d.strikeout_thickness, 0.5F);
}

TEST_F(TextLayoutTest, ZoomOfZeroLaysOutNoLines) {
  TextBox box = box_of({"text"});
  box.extra_height = 4;
  // At zoom 0 the extra height shrinks to 4 * 0 = 0 as well. The line below lays out the same box
  // at zoom 1 to show that the zoom, not the box, is the cause.
  EXPECT_EQ(box.size(text, 500, kInf, 0.0F), (std::array<float, 2>{0, 0}));
  EXPECT_FALSE(laid_out(box, 500)->layout.empty());
}

TEST_F(TextLayoutTest, RightToLeftTextIsOrderedVisually) {
  // "abc " then three Hebrew letters: the Hebrew run is drawn from right to left.
  const std::string hebrew = "\xD7\x90\xD7\x91\xD7\x92";  // alef bet gimel
  const auto buffer = laid_out(box_of({"abc " + hebrew}), kMax);
  const auto& glyphs = buffer->layout.at(0).glyphs;
  // Four glyphs for "abc " and three for the letters. The list is in visual order, while start
  // keeps the logical byte position.
  ASSERT_EQ(glyphs.size(), 7U);
  EXPECT_EQ(glyphs[0].start, 0U);
  EXPECT_FALSE(glyphs[0].rtl);
  // Visually after the space: gimel, bet, alef.
  EXPECT_EQ(glyphs[4].start, 8U);
  // Each letter takes two bytes, so after the four bytes of "abc " they start at 4, 6 and 8 and
  // appear here in reverse.
  EXPECT_EQ(glyphs[5].start, 6U);
  EXPECT_EQ(glyphs[6].start, 4U);
  EXPECT_TRUE(glyphs[4].rtl);
  for (std::size_t i = 1; i < glyphs.size(); ++i) {
    // Positions must run on without gaps in visual order, also where the direction changes between
    // the space and the first drawn letter.
    EXPECT_FLOAT_EQ(glyphs[i].x, glyphs[i - 1].x + glyphs[i - 1].width);
  }
}

TEST_F(TextLayoutTest, AlignmentMovesTheTextByTheWidestLine) {
  TextBox box = box_of({"centred"});
  const float widest = box.size(text, 300, kInf, 1.0F)[0];
  // The box starts at x 10 and is 300 wide. Centring adds half of the free room, and right
  // alignment all of it: 10 + 300 - widest.
  const struct {
    Align align;
    float left;
  } cases[] = {{Align::Left, 10}, {Align::Center, 10 + (300 - widest) / 2}, {Align::Right, 310 - widest}};
  for (const auto& c : cases) {
    box.align = c.align;
    const TextArea area = box.text_area(text, 10, 500, 300, kInf, 1.0F, 120);
    EXPECT_FLOAT_EQ(area.left, c.left);
    // The last argument is taken off the y position: 500 - 120 = 380.
    EXPECT_EQ(area.top, 380.0F);
    EXPECT_EQ(area.default_color, 0xFFFFFFFFU);
    // The full int32 range means that the area itself clips nothing.
    EXPECT_EQ(area.clip_bounds, (std::array<std::int32_t, 4>{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}));
    ASSERT_TRUE(area.buffer);
  }
}

TEST_F(TextLayoutTest, HitTestGivesTheSideOfTheGlyph) {
  const auto buffer = laid_out(box_of({"foo bar"}), kMax);
  const auto& space = glyph_at(*buffer, 3);
  // The space covers bytes 3 to 4. Its left half gives its start with After, its right half its
  // end with Before, so the affinity tells which glyph was hit even where two glyphs meet at one
  // index.
  EXPECT_EQ(buffer->hit(space.x + space.width * 0.25F, 5), (Cursor{0, 3, Affinity::After}));
  EXPECT_EQ(buffer->hit(space.x + space.width * 0.75F, 5), (Cursor{0, 4, Affinity::Before}));
  EXPECT_EQ(buffer->hit(-5, 5), (Cursor{0, 0, Affinity::After}));
  EXPECT_EQ(buffer->hit(1e6F, 5), (Cursor{0, 7, Affinity::Before}));
  // Below the last line the x is ignored: the result is the end of the text, with After instead of
  // the Before that a point right of the line gives.
  EXPECT_EQ(buffer->hit(5, 500), (Cursor{0, 7, Affinity::After}));
}

TEST_F(TextLayoutTest, HitTestInRightToLeftTextMirrorsTheSides) {
  const std::string hebrew = "\xD7\x90\xD7\x91";  // alef bet, drawn bet then alef
  const auto buffer = laid_out(box_of({hebrew}), kMax);
  const auto& glyphs = buffer->layout.at(0).glyphs;
  ASSERT_EQ(glyphs.size(), 2U);
  const auto& bet = glyphs[0];
  // Alef takes bytes 0 to 2 and bet 2 to 4, so the glyph drawn first starts at 2 and ends at 4.
  EXPECT_EQ(bet.start, 2U);
  // The left half of bet is its logical end; its right half its start.
  EXPECT_EQ(buffer->hit(bet.x + bet.width * 0.25F, 5), (Cursor{0, 4, Affinity::Before}));
  EXPECT_EQ(buffer->hit(bet.x + bet.width * 0.75F, 5), (Cursor{0, 2, Affinity::After}));
  EXPECT_TRUE(buffer->layout[0].rtl);
}

TEST_F(TextLayoutTest, EveryByteIsLaidOutOnceWhateverTheText) {
  // These cover combining marks, joined emoji, mixed directions, invalid UTF-8, characters the
  // test fonts lack, a tab, and spaces at both ends. None holds a line end, so each makes one
  // buffer line and all byte positions refer to the same string.
  const std::vector<std::string> texts = {
      "plain words in a row",
      "e\xCC\x81 combining and \xEF\xAC\x81 ligature fi",
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family",
      "mixed \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D world 123",
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D first, then latin",
      "bad \xFF\xC3 bytes \xE2\x82",
      "\xE6\xBC\xA2\xE5\xAD\x97 without a font",
      "tab\there",
      "averyveryverylongwordwithoutanyspaceatall",
      "   leading and trailing   ",
  };
  for (const auto& s : texts) {
    // From widths that force a break wherever one is allowed up to one that never wraps.
    for (const float width : {0.0F, 1.0F, 30.0F, 100.0F, kMax}) {
      const auto buffer = laid_out(box_of({s}), width);
      ASSERT_EQ(buffer->lines.size(), 1U);
      // The glyphs' clusters, in logical order, tile the text.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> clusters;
      for (const auto& line : buffer->layout) {
        for (const auto& g : line.glyphs) {
          clusters.emplace_back(g.start, g.end);
        }
      }
      // Glyphs come in visual order, so right-to-left text has to be sorted back into byte order.
      // One cluster may be drawn with several glyphs, and without removing the repeats these would
      // look like overlaps.
      std::sort(clusters.begin(), clusters.end());
      clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
      std::uint32_t at = 0;
      for (const auto& [start, end] : clusters) {
        EXPECT_EQ(start, at) << s << " at width " << width;
        EXPECT_GT(end, start);
        at = end;
      }
      // Ending at the full size shows that no byte is lost, including invalid ones and spaces that
      // hang at a break.
      EXPECT_EQ(at, s.size()) << s << " at width " << width;
      // Hits stay inside the text.
      for (const float x : {-10.0F, 0.0F, 7.0F, 55.0F, 1e4F}) {
        for (const float y : {-5.0F, 3.0F, 30.0F, 1e4F}) {
          const auto hit = buffer->hit(x, y);
          ASSERT_TRUE(hit);
          // The index may equal the size: that is the cursor position after the last byte.
          EXPECT_LE(hit->index, s.size());
        }
      }
    }
  }
}

// Selection.

class SelectionTest : public TextLayoutTest {
 protected:
  // Each call gives a new selection with empty text, so what selection_rects adds can be compared
  // directly.
  Selection click(SelectionMode mode, float x, float y) {
    Selection s;
    s.state = selection_state::Click{mode, {}, Point{x, y}};
    return s;
  }
};

TEST_F(SelectionTest, DoubleClickSelectsTheWordByAffinity) {
  const TextBox box = box_of({"foo bar"});
  const auto buffer = laid_out(box, 1000);
  const auto& b = glyph_at(*buffer, 4);
  const auto& space = glyph_at(*buffer, 3);
  const float x0 = 50;
  const float y0 = 100;
  // A click on the space hits index 4 with Before in its right half and index 3 with After in its
  // left half; the first selects "bar" and the second "foo".
  const struct {
    float x;
    std::string text;
  } cases[] = {
      {b.x + 1, "bar\n"},
      {space.x + space.width * 0.75F, "bar\n"},  // right half: affinity before
      {space.x + space.width * 0.25F, "foo\n"},  // left half: affinity after
      {glyph_at(*buffer, 1).x + 1, "foo\n"},
  };
  for (const auto& c : cases) {
    // The click is in the same coordinates as the box's origin, so x0 and y0 are added here and
    // selection_rects must take them off again.
    Selection s = click(SelectionMode::Word, x0 + c.x, y0 + 10);
    const auto rects = box.selection_rects(text, s, x0, y0, 1000, kInf, 1.0F);
    ASSERT_TRUE(rects);
    // The selected word is followed by a line end that is not in the box's text.
    EXPECT_EQ(s.text, c.text) << c.x;
    ASSERT_EQ(rects->size(), 1U);
    EXPECT_EQ((*rects)[0].y, y0);
    EXPECT_EQ((*rects)[0].height, 21.0F);
  }
  Selection on_bar = click(SelectionMode::Word, x0 + b.x + 1, y0 + 10);
  const auto rect = box.selection_rects(text, on_bar, x0, y0, 1000, kInf, 1.0F)->at(0);
  // Rectangles grow outwards to whole pixels, with the left edge rounded down and the right edge
  // up. The right edge is the line's width because "bar" is its last word.
  EXPECT_EQ(rect.x, std::floor(x0 + b.x));
  EXPECT_EQ(rect.x + rect.width, std::ceil(x0 + buffer->layout[0].line_w));
}

TEST_F(SelectionTest, TripleClickSelectsTheWholeLine) {
  const TextBox box = box_of({"first line\n", "second line"});
  // Lines are 21 high, so y 26 lies 5 px inside the second one.
  Selection s = click(SelectionMode::Line, 20, 21 + 5);
  const auto rects = box.selection_rects(text, s, 0, 0, 1000, kInf, 1.0F);
  ASSERT_TRUE(rects);
  EXPECT_EQ(s.text, "second line\n");
  ASSERT_EQ(rects->size(), 1U);
  EXPECT_EQ((*rects)[0].y, 21.0F);
}

TEST_F(SelectionTest, ClickOutsideTheBoxSelectsNothingThere) {
  const TextBox box = box_of({"foo bar"});
  // The single line covers y 0 to 21, so one click lies above it and the other below.
  for (const float y : {-10.0F, 25.0F}) {
    for (const auto mode : {SelectionMode::Word, SelectionMode::Line}) {
      Selection s = click(mode, 5, y);
      s.text = "kept";
      EXPECT_FALSE(box.selection_rects(text, s, 0, 0, 1000, kInf, 1.0F));
      // A box without a hit must leave the text alone, since the text may already hold what
      // earlier boxes added.
      EXPECT_EQ(s.text, "kept");
    }
  }
  // A default selection has neither a click nor a drag.
  Selection none;
  EXPECT_FALSE(box.selection_rects(text, none, 0, 0, 1000, kInf, 1.0F));
}

TEST_F(SelectionTest, RangeOverTwoLinesGivesTwoRectanglesAndTheTextJoinedByASpace) {
  const TextBox box = box_of({"alpha beta\n", "gamma delta"});
  const auto buffer = laid_out(box, 1000);
  const float start_x = glyph_at(*buffer, 6).x + 1;  // in "beta"
  // The second line's glyph 6 is the "d" of delta.
  const auto& d = buffer->layout[1].glyphs[6];
  Selection s;
  // Dragged upwards: the points are ordered by y first.
  s.state = selection_state::Drag{Point{d.x + d.width * 0.75F, 30}, Point{start_x, 10}};
  s.text = "before ";
  const auto rects = box.selection_rects(text, s, 0, 0, 1000, 42, 1.0F);
  ASSERT_TRUE(rects);
  ASSERT_EQ(rects->size(), 2U);
  EXPECT_EQ((*rects)[0].y, 0.0F);
  EXPECT_EQ((*rects)[1].y, 21.0F);
  // New text is added after "before ": the rest of the first line, a space in place of the line
  // break, the second line up to the d, and a closing line end.
  EXPECT_EQ(s.text, "before beta gamma d\n");
}

TEST_F(SelectionTest, RangeCoveringTheBoxSelectsAllOfIt) {
  const TextBox box = box_of({"one\n", "two"});
  Selection s;
  s.state = selection_state::Drag{Point{0, -50}, Point{0, 500}};
  const auto rects = box.selection_rects(text, s, 0, 0, 1000, 42, 1.0F);
  ASSERT_TRUE(rects);
  EXPECT_EQ(rects->size(), 2U);
  // The range starts above the box and ends below it, so its x values do not matter. Here every
  // line, the last one too, is followed by a space before the closing line end, unlike a range
  // that ends inside the box.
  EXPECT_EQ(s.text, "one two \n");
}

TEST_F(SelectionTest, RangeBelowTheBoxGivesNothing) {
  const TextBox box = box_of({"one\n", "two"});
  Selection s;
  s.state = selection_state::Drag{Point{0, 100}, Point{50, 200}};
  s.text = "unchanged";
  // The box is 42 high and the range starts at y 100.
  EXPECT_FALSE(box.selection_rects(text, s, 0, 0, 1000, 42, 1.0F));
  EXPECT_EQ(s.text, "unchanged");
}

TEST_F(SelectionTest, CentredTextIsHitWhereItIsDrawn) {
  TextBox box = box_of({"foo bar"});
  box.align = Align::Center;
  const TextArea area = box.text_area(text, 0, 0, 1000, kInf, 1.0F, 0);
  const auto& b = glyph_at(*area.buffer, 4);
  // selection_rects gets the box's origin, not the shifted left edge, so it has to work out the
  // same centring shift as text_area. Without it the click would be looked up far to the right of
  // the word.
  Selection s = click(SelectionMode::Word, area.left + b.x + 1, 10);
  const auto rects = box.selection_rects(text, s, 0, 0, 1000, kInf, 1.0F);
  ASSERT_TRUE(rects);
  EXPECT_EQ(s.text, "bar\n");
  EXPECT_EQ(rects->at(0).x, std::floor(area.left + b.x));
}

// From markdown to what is drawn and copied: a paragraph's line ends are spaces between its
// words, a code block's are its lines.
TEST_F(SelectionTest, SoftLineBreaksShowAndCopyAsSpacesWhileCodeKeepsItsLines) {
  const auto elements = markdown::parse_markdown(
      "save the file in any\neditor and\r\nthe view\n\n    int a;\n    int b;\n",
      Theme::dark_default(), false, interpreter::unloaded_image, 1.0F);
  // The pointers refer into elements, which must stay alive and unchanged while they are used.
  std::vector<const TextBox*> boxes;
  for (const auto& element : elements) {
    if (const auto* box = std::get_if<TextBox>(&element.element)) {
      boxes.push_back(box);
    }
  }
  ASSERT_EQ(boxes.size(), 2U);
  const std::string words = "save the file in any editor and the view";
  // Both the plain line end and the one with a carriage return have become a single space, so the
  // box has one buffer line.
  EXPECT_EQ(laid_out(*boxes[0], 1000)->lines, std::vector<std::string>{words});
  Selection line = click(SelectionMode::Line, 5, 5);
  // The words fit within 1000 px, so a click on the line takes the whole paragraph.
  ASSERT_TRUE(boxes[0]->selection_rects(text, line, 0, 0, 1000, kInf, 1.0F));
  EXPECT_EQ(line.text, words + "\n");

  ASSERT_TRUE(boxes[1]->is_code_block);
  const auto code = laid_out(*boxes[1], 1000);
  EXPECT_EQ(code->lines, (std::vector<std::string>{"int a;", "int b;"}));
  EXPECT_EQ(code->layout.size(), 2U);

  std::string all;
  for (const auto& element : elements) {
    markdown::append_element_text(element, all);
  }
  // Only the start and the code lines are fixed; what separates the two blocks is left open.
  EXPECT_TRUE(all.starts_with(words + "\n")) << all;
  EXPECT_NE(all.find("int a;\nint b;\n"), std::string::npos) << all;
}

// The cache.

TEST_F(TextLayoutTest, EqualKeysShareOneEntryUntilTrimmedTwice) {
  const TextBox box = box_of({"cached"});
  const auto a = text.allocate(box.cache_key(200, kInf, 1.0F));
  const auto b = text.allocate(box.cache_key(200, kInf, 1.0F));
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.buffer, b.buffer);
  // One pixel more in width is a different key, even though this short text would look the same.
  text.allocate(box.cache_key(201, kInf, 1.0F));
  auto& cache = text.cache->value;
  EXPECT_EQ(cache.size(), 2U);
  cache.trim();  // both used since the start: kept
  EXPECT_EQ(cache.size(), 2U);
  text.allocate(box.cache_key(200, kInf, 1.0F));
  cache.trim();  // only the first was used again
  EXPECT_EQ(cache.size(), 1U);
  // The same id shows that the entry survived the trim and was not laid out again.
  EXPECT_EQ(text.allocate(box.cache_key(200, kInf, 1.0F)).id, a.id);
  // A trim drops entries not used since the trim before it. The lookup above protects the entry
  // from this one, so only the next empties the cache.
  cache.trim();
  cache.trim();
  EXPECT_EQ(cache.size(), 0U);
}

TEST_F(TextLayoutTest, KeysThatDifferOnlyInOneFieldHashApart) {
  const TextBox box = box_of({"same"});
  const auto base = box.cache_key(200, kInf, 1.0F);
  // Each copy changes one field, so a field left out of the hash would show up as an equal hash.
  std::vector<TextCacheKey> variants(6, base);
  variants[0].bounds_width = 201;
  variants[1].bounds_height = 10;
  variants[2].font_size += 1;
  variants[3].lines[0][0].color ^= 1;
  variants[4].lines[0][0].metadata = 1;
  variants[5].lines[0][0].text = "samf";
  // Hashes can only be compared under one seed, so the cache's own is used for both sides.
  const auto seed = text.cache->value.seed();
  for (const auto& v : variants) {
    EXPECT_NE(TextCache::hash_key(v, seed), TextCache::hash_key(base, seed));
  }
  // A key built again from the same box must hash the same, so the hash has to rest on values and
  // not on where they are stored.
  EXPECT_EQ(TextCache::hash_key(base, seed), TextCache::hash_key(box.cache_key(200, kInf, 1), seed));
}

TEST_F(TextLayoutTest, CollidingHashesNeverShareABuffer) {
  // Every key hashes alike: the cache must still tell them apart.
  auto cache = std::make_shared<Locked<TextCache>>(
      std::uint64_t{7}, [](const TextCacheKey&, std::uint64_t) { return std::uint64_t{42}; });
  // Only the cache is replaced; the fonts are shared with the fixture's system.
  const TextSystem colliding{cache, text.fonts};
  const TextBox left = box_of({"left"});
  const TextBox right = box_of({"right side"});
  const auto a = colliding.allocate(left.cache_key(500, kInf, 1));
  const auto b = colliding.allocate(right.cache_key(500, kInf, 1));
  EXPECT_EQ(a.hash, b.hash);
  // Ids must differ although the hashes are both 42, so an id cannot be derived from the hash
  // alone.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.buffer->lines[0], "left");
  EXPECT_EQ(b.buffer->lines[0], "right side");
  // The first entry must still be found after a second one with the same hash was added.
  EXPECT_EQ(colliding.allocate(left.cache_key(500, kInf, 1)).id, a.id);
  // size reads through the same cache, so a mix-up would give both boxes one width.
  EXPECT_NE(left.size(colliding, 500, kInf, 1)[0], right.size(colliding, 500, kInf, 1)[0]);
  EXPECT_EQ(cache->value.size(), 2U);
  // Both entries were used, so this trim keeps them. Only the right one is used before the next
  // trim, which must remove the left one without losing its neighbour under the same hash.
  cache->value.trim();
  colliding.allocate(right.cache_key(500, kInf, 1));
  cache->value.trim();
  EXPECT_EQ(cache->value.size(), 1U);
  EXPECT_EQ(colliding.allocate(right.cache_key(500, kInf, 1)).id, b.id);
}

// Table cells.

TEST_F(TextLayoutTest, CellMeasureUsesTheContentSizes) {
  const TextBox cell = box_of({"short loooooooong"});
  const auto measure = cell_measure_function(cell, text, 1.0F);
  const float longest = box_of({"loooooooong"}).size(text, kMax, kInf, 1)[0];
  const float single = cell.size(text, kMax, kInf, 1)[0];
  // The arguments are the known width and height, then the available width and height. Minimum
  // content breaks at the space, which gives the longest word's width and two lines of 21.
  const auto min = measure(std::nullopt, std::nullopt, AvailableSpace::min_content(),
                           AvailableSpace::max_content());
  EXPECT_FLOAT_EQ(min[0], longest);
  EXPECT_EQ(min[1], 42.0F);
  const auto max = measure(std::nullopt, std::nullopt, AvailableSpace::max_content(),
                           AvailableSpace::max_content());
  EXPECT_FLOAT_EQ(max[0], single);
  EXPECT_EQ(max[1], 21.0F);
  // A known width is returned as it is and used for wrapping in place of the available space: 300
  // px hold the text on one line, although minimum content alone would give two.
  const auto known = measure(300.0F, std::nullopt, AvailableSpace::min_content(),
                             AvailableSpace::max_content());
  EXPECT_EQ(known[0], 300.0F);
  EXPECT_EQ(known[1], 21.0F);
  // The known height is returned in place of the measured one. The width is that of the widest
  // wrapped line, not the px more that was on offer.
  const auto definite = measure(std::nullopt, 5.0F, AvailableSpace::definite(longest + 1),
                                AvailableSpace::max_content());
  EXPECT_EQ(definite[1], 5.0F);
  EXPECT_FLOAT_EQ(definite[0], longest);
}

}  // namespace
}  // namespace folioview::quillet
