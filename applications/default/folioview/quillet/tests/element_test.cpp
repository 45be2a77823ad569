/*
 * Pins down the defaults and the copy and sharing rules of the element types, the colour
 * conversion, and which selection states yield text. Each test builds its values directly, with no
 * renderer or parser. Ownership matters most here: a copied section is independent of its source,
 * while an image's data slot is shared by whoever holds its pointer.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quillet/element.hpp"
#include "quillet/selection.hpp"

namespace folioview::quillet {
namespace {

TEST(ElementTest, NewTextBoxTakesTheDefaults) {
  TextRun run;
  run.text = "x";
  const TextBox box = TextBox::make({run}, 2.0F);
  EXPECT_EQ(box.texts.size(), 1U);
  EXPECT_EQ(box.hidpi_scale, 2.0F);
  EXPECT_EQ(box.font_size, 14.0F);
  EXPECT_EQ(box.indent, 0.0F);
  EXPECT_EQ(box.extra_height, 0.0F);
  // Any one of these four being set fails the check.
  EXPECT_FALSE(box.quote_nesting || box.anchor || box.background_color || box.checkbox);
  EXPECT_FALSE(box.is_code_block);
  EXPECT_EQ(box.align, Align::Left);
}

// A lone space counts as text, so a box holding one is not empty; a box with no runs, or with only
// empty runs, is.
TEST(ElementTest, BoxIsEmptyWhenNoRunHoldsText) {
  TextRun empty;
  TextRun space;
  space.text = " ";
  EXPECT_TRUE(TextBox::make({}, 1).is_empty());
  EXPECT_TRUE(TextBox::make({empty, empty}, 1).is_empty());
  EXPECT_FALSE(TextBox::make({empty, space}, 1).is_empty());
}

// The indices are positions in the element variant, so inserting or reordering its alternatives
// breaks this test.
TEST(ElementTest, ElementKindsKeepTheirOrderAndStartWithoutBounds) {
  const PositionedElement spacer(Spacer{5.0F, true});
  EXPECT_EQ(spacer.element.index(), 1U);
  EXPECT_FALSE(spacer.bounds);
  EXPECT_EQ(Element(Section()).index(), 5U);
  EXPECT_EQ(Element(Image()).index(), 2U);
}

TEST(ElementTest, SectionCopiesItsSummaryAndStartsHidden) {
  Section section;
  EXPECT_TRUE(section.hidden());
  section.summary = std::make_unique<PositionedElement>(TextBox::make({}, 1));
  section.elements.emplace_back(Spacer{5.0F, false});
  const Section& shared = section;
  // Hiding works on a const section, so code that only reads the elements can still fold and
  // unfold one.
  shared.set_hidden(false);  // through a shared reference
  EXPECT_FALSE(section.hidden());
  Section copy = section;
  ASSERT_TRUE(copy.summary);
  // A different address shows that the copy made its own summary instead of sharing the first one.
  EXPECT_NE(copy.summary.get(), section.summary.get());
  EXPECT_EQ(copy.elements.size(), 1U);
  EXPECT_FALSE(copy.hidden());
  copy.set_hidden(true);
  EXPECT_FALSE(section.hidden());
}

TEST(ElementTest, EveryImageHasItsOwnDataSlot) {
  const Image a;
  const Image b;
  EXPECT_NE(a.data, b.data);
  EXPECT_FALSE(a.data->loaded());
  // The image is const, yet its slot can be filled, because the pointer is const and not what it
  // points to. The notice below holds the same pointer and so sees the stored height, 4.
  a.data->store(ImageData{{1, 2}, {3, 4}, true});
  EXPECT_TRUE(a.data->loaded());
  const ImageLoaded notice{"pic.png", a.data};
  EXPECT_EQ(notice.image->data->dimensions[1], 4U);
}

TEST(ElementTest, ColoursConvertToLinearLightOnlyForSrgbSurfaces) {
  const Rgba plain = rgba_from_rgb24(0x336699, false);
  EXPECT_FLOAT_EQ(plain.r, 0x33 / 255.0F);
  EXPECT_FLOAT_EQ(plain.b, 0x99 / 255.0F);
  EXPECT_EQ(plain.a, 1.0F);
  const Rgba linear = rgba_from_rgb24(0x336699, true);
  // 0x33 is 51 / 255 = 0.2, above the sRGB curve's linear part, so the power formula applies.
  EXPECT_NEAR(linear.r, std::pow((0.2F + 0.055F) / 1.055F, 2.4F), 1e-6);
  // 0x0A is 10 / 255, about 0.039, below the curve's threshold of about 0.04045, so it is just
  // divided by 12.92.
  EXPECT_FLOAT_EQ(rgba_from_rgb24(0x0A0000, true).r, 10 / 255.0F / 12.92F);
  EXPECT_EQ(linear.a, 1.0F);
}

// A fresh selection holds None, the first alternative. A press that has not been dragged yet
// selects nothing either.
TEST(SelectionStateTest, OnlyDragAndClickHaveAKind) {
  Selection s;
  EXPECT_FALSE(s.has_kind());
  s.state = selection_state::Start{};
  EXPECT_FALSE(s.has_kind());
  s.state = selection_state::Drag{};
  EXPECT_TRUE(s.has_kind());
  s.state = selection_state::Click{};
  EXPECT_TRUE(s.has_kind());
}

}  // namespace
}  // namespace folioview::quillet
