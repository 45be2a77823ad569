/*
 * Checks where the positioner puts each kind of element, in physical pixels, against sums written
 * out by hand. position() fills the bounds of a single element below what is already reserved,
 * while reposition() walks a whole list, advances the reserved height and rebuilds the anchors.
 * The expected numbers rest on a gap of 5 × hidpi × zoom before, between and after elements, and
 * on a side margin of 40 that hidpi does not scale. Text sizes are not written down where a font
 * could change them; they are measured again through TextBox::size.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quillet/positioner/positioner.hpp"
#include "test_fonts.hpp"

namespace folioview::quillet {
namespace {

// A page limit no screen reaches, so the content is not centred and x starts at the plain margin
// of 40.
constexpr float kPageMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A box that measures exactly `height` physical pixels: no runs, only extra height.
PositionedElement spacer_box(float height, float hidpi) {
  // extra_height is in logical units and is multiplied by hidpi and zoom when measured. For 40 at
  // hidpi 2 it is stored as 20; at zoom 1 the box is 40 high again, and at zoom 2 it would be 80.
  TextBox box = TextBox::make({}, hidpi);
  box.extra_height = height / hidpi;
  return PositionedElement(box);
}

TextBox text_box(const std::string& text, float hidpi = 1.0F) {
  TextRun run;
  run.text = text;
  return TextBox::make({run}, hidpi);
}

Image image(std::uint32_t width, std::uint32_t height, bool scale, float hidpi,
            std::optional<ImageSize> size = std::nullopt) {
  Image img;
  img.hidpi_scale = hidpi;
  img.size = size;
  // Storing the data with an empty blob is enough here, since layout needs only the dimensions and
  // the scale flag.
  img.data->store(ImageData{{}, {width, height}, scale});
  return img;
}

class PositionerTest : public ::testing::Test {
 protected:
  TextSystem text = test::test_text_system();
};

// The gap is 5 × 2 × 1.5 = 15, and it is reserved even when there is nothing to place.
TEST_F(PositionerTest, EmptyListLeavesOneGap) {
  Positioner positioner(1000, 800, 2.0F, kPageMax);
  std::vector<PositionedElement> none;
  ASSERT_TRUE(positioner.reposition(text, none, 1.5F));
  EXPECT_EQ(positioner.reserved_height(), 15.0F);
}

// With a gap of 10 the first box covers 10 to 50, the second 60 to 120, and the closing gap brings
// the reserved height to 130.
TEST_F(PositionerTest, TopLevelElementsStackWithGaps) {
  Positioner positioner(1000, 800, 2.0F, kPageMax);
  std::vector<PositionedElement> elements{spacer_box(40, 2), spacer_box(60, 2)};
  ASSERT_TRUE(positioner.reposition(text, elements, 1.0F));
  EXPECT_EQ(elements[0].bounds->y, 10.0F);
  EXPECT_EQ(elements[1].bounds->y, 60.0F);
  EXPECT_EQ(elements[0].bounds->x, 40.0F);
  EXPECT_EQ(positioner.reserved_height(), 130.0F);
}

TEST_F(PositionerTest, ImagesAndImageRowsAreFollowedByExtraSpace) {
  Row images;
  images.elements.emplace_back(image(10, 10, false, 1));
  Row texts;
  texts.elements.emplace_back(spacer_box(10, 1));
  const struct {
    Element first;
    float next_y;
  } cases[] = {
      // s = 1, z = 2: gap 10, extra 60.
      {image(50, 20, false, 1), 10 + 40 + 60 + 10},
      {images, 10 + (20 + 10) + 60 + 10},
      {texts, 10 + (20 + 10) + 10},
      {Spacer{5, true}, 10 + 10 + 10},
  };
  // A box of height 0 follows each case, so its y shows exactly how much the first element
  // reserved. On failure the variant index is printed; the two rows share one.
  for (const auto& c : cases) {
    Positioner positioner(1000, 800, 1.0F, kPageMax);
    std::vector<PositionedElement> elements{PositionedElement(c.first), spacer_box(0, 1)};
    ASSERT_TRUE(positioner.reposition(text, elements, 2.0F));
    EXPECT_EQ(elements[1].bounds->y, c.next_y) << c.first.index();
  }
}

// An explicit size is in logical pixels: a width of 100 at hidpi 2 becomes 200, and the height
// follows the picture's ratio, 200 × 300 / 400 = 150. The limit of 1120 is applied after that, so
// a width of 1000 goes to 2000, then to 1120 × 840.
TEST_F(PositionerTest, ImagesAreSizedFromTheirPixels) {
  const struct {
    const char* name;
    Image img;
    Rect bounds;
  } cases[] = {
      // 2000 × 1000 scaled by 2 is 4000 wide, more than 1200 − 80: fitted to 1120.
      {"wide", image(2000, 1000, true, 2), {40, 10, 1120, 560}},
      {"fits", image(300, 100, true, 2), {40, 10, 600, 200}},
      {"unscaled", image(300, 100, false, 2), {40, 10, 300, 100}},
      {"px width", image(400, 300, true, 2, ImageSize::px_width(100)), {40, 10, 200, 150}},
      {"px height", image(400, 300, true, 2, ImageSize::px_height(30)), {40, 10, 80, 60}},
      // The derived side is truncated: 100 / 3 × 1 = 33.
      {"truncated", image(300, 100, false, 1, ImageSize::px_width(100)), {40, 10, 100, 33}},
      {"too wide", image(400, 300, true, 2, ImageSize::px_width(1000)), {40, 10, 1120, 840}},
  };
  for (const auto& c : cases) {
    Positioner positioner(1200, 800, 2.0F, kPageMax);
    PositionedElement element(c.img);
    ASSERT_TRUE(positioner.position(text, element, 1.0F));
    EXPECT_EQ(*element.bounds, c.bounds) << c.name;
  }
}

// Without data the size is 0 × 0, so centring gives half the screen, 1200 / 2 = 600. Both elements
// get y = 5 because position() does not advance the reserved height; only reposition() does.
TEST_F(PositionerTest, LoadingImageIsEmptyAtTheMarginOrTheCentre) {
  Positioner positioner(1200, 800, 1.0F, kPageMax);
  Image loading;
  PositionedElement left(loading);
  loading.align = Align::Center;
  PositionedElement centred(loading);
  ASSERT_TRUE(positioner.position(text, left, 1.0F));
  ASSERT_TRUE(positioner.position(text, centred, 1.0F));
  EXPECT_EQ(*left.bounds, (Rect{40, 5, 0, 0}));
  EXPECT_EQ(*centred.bounds, (Rect{600, 5, 0, 0}));
}

// The first two images cover 40 to 340 and 350 to 650. The third would run from 660 to 960, past
// 700, so it starts a new line below the taller of the two, at 10 + 80 + 10 = 100. The row's width
// keeps the gap after its widest line: 660 − 40 = 620.
TEST_F(PositionerTest, RowWrapsItsChildrenAtTheRightLimit) {
  // Page 740: right limit 700; s = 2, z = 1: gap 10.
  Row row;
  for (const std::uint32_t height : {50U, 80U, 60U}) {
    row.elements.emplace_back(image(300, height, false, 2));
  }
  Positioner positioner(740, 800, 2.0F, kPageMax);
  PositionedElement element(row);
  ASSERT_TRUE(positioner.position(text, element, 1.0F));
  const auto& children = std::get<Row>(element.element).elements;
  EXPECT_EQ(children[0].bounds->x, 40.0F);
  EXPECT_EQ(children[1].bounds->x, 350.0F);
  EXPECT_EQ(children[2].bounds->x, 40.0F);
  EXPECT_EQ(children[0].bounds->y, 10.0F);
  EXPECT_EQ(children[2].bounds->y, 10.0F + 80 + 10);
  EXPECT_EQ(*element.bounds, (Rect{40, 10, 660 - 40, 80 + 10 + 60 + 10}));
}

// The child wraps although nothing stands before it. The empty line it leaves has height 0 but
// still costs one gap, so y is 10 + 0 + 10 and the row's height counts that gap as well.
TEST_F(PositionerTest, FirstChildWiderThanTheRowStartsOneGapLower) {
  Row row;
  row.elements.emplace_back(image(2000, 100, false, 1));
  Positioner positioner(740, 800, 2.0F, kPageMax);
  PositionedElement element(row);
  ASSERT_TRUE(positioner.position(text, element, 1.0F));
  const auto& child = *std::get<Row>(element.element).elements[0].bounds;
  EXPECT_EQ(child.x, 40.0F);
  EXPECT_EQ(child.y, 10.0F + 10);
  EXPECT_EQ(element.bounds->height, 10 + child.height + 10);
}

// Hidden, the section is 30 + 5 = 35 high and the next element starts at 45. Open, it is 195 high
// and the next one starts at 205.
TEST_F(PositionerTest, HiddenSectionIsAsTallAsItsSummary) {
  for (const bool hidden : {true, false}) {
    Section section;
    section.summary = std::make_unique<PositionedElement>(spacer_box(30, 1));
    section.elements.push_back(spacer_box(100, 1));
    section.elements.push_back(spacer_box(50, 1));
    section.set_hidden(hidden);
    Positioner positioner(1000, 800, 1.0F, kPageMax);
    std::vector<PositionedElement> elements{PositionedElement(section), spacer_box(0, 1)};
    ASSERT_TRUE(positioner.reposition(text, elements, 1.0F));
    // The vector holds a copy of the section, so the results must be read from there and not from
    // the local variable.
    const auto& laid = std::get<Section>(elements[0].element);
    EXPECT_EQ(laid.summary->bounds->y, 5.0F);
    // Children are placed below the summary either way.
    EXPECT_EQ(laid.elements[0].bounds->y, 5.0F + 30 + 5);
    EXPECT_EQ(laid.elements[1].bounds->y, 5.0F + 30 + 5 + 100 + 5);
    const float height = hidden ? 30 + 5 : 30 + 5 + 100 + 5 + 50 + 5;
    EXPECT_EQ(elements[0].bounds->height, height);
    EXPECT_EQ(elements[1].bounds->y, 5 + height + 5);
  }
}

TEST_F(PositionerTest, AnchorsFollowTheirBoxes) {
  TextBox heading = text_box("Heading");
  heading.anchor = "#heading";
  Positioner positioner(1000, 800, 1.0F, kPageMax);
  std::vector<PositionedElement> elements{spacer_box(20, 1), PositionedElement(heading)};
  ASSERT_TRUE(positioner.reposition(text, elements, 1.0F));
  EXPECT_EQ(positioner.anchors().at("#heading"), 5.0F + 20 + 5);
  // Growing the box above by 50 must move the stored anchor from 30 to 80, so a second pass
  // replaces the old value under the same key.
  std::get<TextBox>(elements[0].element).extra_height = 70;
  ASSERT_TRUE(positioner.reposition(text, elements, 1.0F));
  EXPECT_EQ(positioner.anchors().at("#heading"), 5.0F + 70 + 5);
}

TEST_F(PositionerTest, TextBoxesAreIndentedAndMeasuredInTheCentredPage) {
  // Screen 1000 with a page of at most 800: margin 100.
  TextBox box = text_box("some words to measure");
  box.indent = 20;
  Positioner positioner(1000, 800, 1.0F, 800);
  PositionedElement element(box);
  ASSERT_TRUE(positioner.position(text, element, 1.0F));
  // The x of 160 is 100 for centring, 40 for the margin and 20 for the indent. The right side
  // gives up 40 and 100 too, which leaves 700 for the text to wrap in.
  const auto expected = box.size(text, 1000 - 160 - 40 - 100, kInf, 1.0F);
  EXPECT_EQ(*element.bounds, (Rect{160, 5, expected[0], expected[1]}));
}

TEST_F(PositionerTest, TableColumnsComeFromTheirCellsContent) {
  const std::vector<std::vector<TextBox>> rows = {
      {text_box("Name"), text_box("A longer heading")},
      {text_box("x"), text_box("y")},
      {text_box("only one cell")},
  };
  Positioner positioner(1000, 800, 1.0F, kPageMax);
  // Measures the text with practically no width limit, so it stays on one line and gives the
  // column width its cell asks for.
  const auto max = [&](const char* s) { return text_box(s).size(text, std::numeric_limits<float>::max(), kInf, 1)[0]; };
  // 920 is the 1000 px screen less both margins. The same width applies when the table is
  // positioned as an element below, so the two layouts can be compared.
  auto layout = positioner.layout_table(rows, text, 920, 1.0F);
  ASSERT_TRUE(layout);
  const float first = std::max(max("Name"), max("only one cell"));
  const float second = max("A longer heading");
  EXPECT_FLOAT_EQ(layout->width, first + 20 + second);
  // The empty first grid row, then three rows of one line (21) with gaps of 20.
  EXPECT_FLOAT_EQ(layout->height, 20 + 21 + 20 + 21 + 20 + 21);
  ASSERT_EQ(layout->cells.size(), 3U);
  EXPECT_EQ(layout->cells[0][0], (Rect{0, 20, first, 21}));
  EXPECT_FLOAT_EQ(layout->cells[0][1].x, first + 20);
  // A short row gets only as many cells as it has; it is not filled up to the column count.
  EXPECT_EQ(layout->cells[2].size(), 1U);
  EXPECT_EQ(layout->cells[2][0].y, 20 + 41 + 41);
  // No layout nodes remain after the call, so repeated layouts do not pile them up.
  EXPECT_EQ(positioner.layout_nodes(), 0U);

  // Narrower than the content: columns shrink and the cells wrap, never below the
  // longest word.
  auto narrow = positioner.layout_table(rows, text, 10, 1.0F);
  ASSERT_TRUE(narrow);
  const float column = narrow->cells[0][1].width;
  EXPECT_FLOAT_EQ(column, std::max(max("heading"), max("longer")));
  EXPECT_EQ(narrow->cells[0][1].height, text_box("A longer heading").size(text, column, kInf, 1)[1]);
  EXPECT_GE(narrow->cells[0][1].height, 2 * 21);

  // As an element: at the margin, sized by the layout.
  PositionedElement table(Table{rows});
  ASSERT_TRUE(positioner.position(text, table, 1.0F));
  EXPECT_EQ(*table.bounds, (Rect{40, 5, layout->width, layout->height}));
}

}  // namespace
}  // namespace folioview::quillet
