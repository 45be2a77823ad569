/*
 * Turns packed colours into float colours, builds text boxes and gives Section deep copies.
 * Section's special members are defined here because its unique_ptr points to a type still
 * incomplete where the class is declared.
 */
#include "quillet/element.hpp"

#include <cmath>

namespace folioview::quillet {

namespace {
float to_linear(float c) {
  return c <= 0.04045F ? c / 12.92F : std::pow((c + 0.055F) / 1.055F, 2.4F);
}
}  // namespace

Rgba rgba_from_rgb24(std::uint32_t rgb, bool srgb_surface) {
  auto channel = [&](unsigned shift) {
    const float c = static_cast<float>((rgb >> shift) & 0xFFU) / 255.0F;
    // A channel of 0x80 gives 0.502 as it stands, or about 0.216 in linear light.
    return srgb_surface ? to_linear(c) : c;
  };
  return Rgba{channel(16), channel(8), channel(0), 1.0F};
}

TextBox TextBox::make(std::vector<TextRun> runs, float hidpi_scale) {
  TextBox box;
  box.texts = std::move(runs);
  box.hidpi_scale = hidpi_scale;
  return box;
}

bool TextBox::is_empty() const {
  for (const auto& run : texts) {
    if (!run.text.empty()) {
      return false;
    }
  }
  return true;
}

Section::Section() = default;
Section::Section(const Section& other)
    : elements(other.elements),
      summary(other.summary ? std::make_unique<PositionedElement>(*other.summary) : nullptr),
      hidpi_scale(other.hidpi_scale),
      hidden_(other.hidden_) {}
Section::Section(Section&&) noexcept = default;
Section& Section::operator=(const Section& other) {
  if (this != &other) {
    // The copy is made in full before anything here changes, so a throwing copy leaves the target
    // as it was.
    Section copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Section& Section::operator=(Section&&) noexcept = default;
Section::~Section() = default;

}  // namespace folioview::quillet
