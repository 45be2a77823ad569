#pragma once
// The element tree: the flat document model between interpretation and drawing.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace folioview::quillet {

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const Rect&) const = default;
};

// Colour components from 0 to 1, already in the drawing surface's colour space.
struct Rgba {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 1;
  bool operator==(const Rgba&) const = default;
};

// A 24-bit 0xRRGGBB value as a colour with alpha 1; with `srgb_surface` the three
// components are converted to linear light (the surface converts them back).
Rgba rgba_from_rgb24(std::uint32_t rgb, bool srgb_surface);

enum class Align : std::uint8_t { Left, Center, Right };

struct FontFamily {
  enum class Kind : std::uint8_t { SansSerif, Monospace, Named };
  Kind kind = Kind::SansSerif;
  std::string name;  // only for Named

  static FontFamily sans_serif() { return {}; }
  static FontFamily monospace() { return {Kind::Monospace, {}}; }
  static FontFamily named(std::string family) { return {Kind::Named, std::move(family)}; }
  bool operator==(const FontFamily&) const = default;
};

struct TextRun {
  std::string text;
  std::optional<std::string> link;
  FontFamily family;
  Rgba default_color;
  std::optional<Rgba> color_override;
  float hidpi_scale = 1.0F;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;

  const Rgba& color() const { return color_override ? *color_override : default_color; }
  bool operator==(const TextRun&) const = default;
};

class FontSystem;
class TextCache;
struct TextCacheKey;
struct TextArea;
struct TextSystem;
struct Selection;

struct TextBox {
  std::optional<std::uint64_t> quote_nesting;
  std::vector<TextRun> texts;
  std::optional<std::string> anchor;
  std::optional<Rgba> background_color;
  float font_size = 14.0F;     // logical pixels
  float indent = 0.0F;         // logical pixels
  float extra_height = 0.0F;   // logical pixels
  float hidpi_scale = 1.0F;
  bool is_code_block = false;
  Align align = Align::Left;
  std::optional<bool> checkbox;

  static TextBox make(std::vector<TextRun> runs, float hidpi_scale);
  // No run holds a byte of text.
  bool is_empty() const;

  // Text layout (quillet/text). Widths and heights are physical pixels.
  TextCacheKey cache_key(float bounds_width, float bounds_height, float zoom) const;
  std::array<float, 2> size(TextCache& cache, FontSystem& fonts, float bounds_width,
                            float bounds_height, float zoom) const;
  // The same through the shared, lock-guarded handles (cache lock first).
  std::array<float, 2> size(const TextSystem& text, float bounds_width, float bounds_height,
                            float zoom) const;
  TextArea text_area(const TextSystem& text, float x, float y, float bounds_width,
                     float bounds_height, float zoom, float scroll) const;
  // Nothing when the selection does not touch the box; otherwise the highlight rectangles
  // in document coordinates, and the box's selected text is appended to `selection.text`.
  std::optional<std::vector<Rect>> selection_rects(const TextSystem& text, Selection& selection,
                                                   float x, float y, float bounds_width,
                                                   float bounds_height, float zoom) const;

  bool operator==(const TextBox&) const = default;
};

struct Spacer {
  float space = 0;  // logical pixels
  bool visible = false;
  bool operator==(const Spacer&) const = default;
};

// One decoded picture: 8-bit RGBA pixels, rows top to bottom, kept as one LZ4 frame.
struct ImageData {
  std::vector<std::uint8_t> lz4_blob;
  std::array<std::uint32_t, 2> dimensions{0, 0};  // width, height in pixels
  // The positioner multiplies the pixel size by the hidpi scale.
  bool scale = false;
};

// The data slot of one image: empty while it loads; a loader thread holds a second handle.
struct ImageDataSlot {
  mutable std::mutex mutex;
  std::optional<ImageData> data;
  // Why the load ended without a picture; none while one may still come.
  std::optional<std::string> failure;

  void store(ImageData image) {
    const std::lock_guard lock(mutex);
    data = std::move(image);
  }
  bool loaded() const {
    const std::lock_guard lock(mutex);
    return data.has_value();
  }
  void fail(std::string reason) {
    const std::lock_guard lock(mutex);
    if (!data) failure = std::move(reason);
  }
  std::optional<std::string> failed() const {
    const std::lock_guard lock(mutex);
    return failure;
  }
};
using SharedImageData = std::shared_ptr<ImageDataSlot>;

// The GPU resources built for an image the last time it was drawn (the image module
// defines it).
struct ImageRenderCache;

struct ImageSize {
  enum class Kind : std::uint8_t { PxWidth, PxHeight };
  Kind kind = Kind::PxWidth;
  std::uint32_t value = 0;  // logical pixels
  static ImageSize px_width(std::uint32_t v) { return {Kind::PxWidth, v}; }
  static ImageSize px_height(std::uint32_t v) { return {Kind::PxHeight, v}; }
  bool operator==(const ImageSize&) const = default;
};

// What the renderer last logged about an image it could not draw, so that the frames
// after it repeat nothing.
struct ImageSkipNote {
  std::optional<std::array<float, 2>> size;  // the invalid size logged while it loads
  bool failure = false;                      // its failed load has been logged
  // The dimensions of the picture the device was found unable to hold, logged then.
  std::optional<std::array<std::uint32_t, 2>> refused;
};

struct Image {
  std::optional<std::string> link;
  std::optional<ImageSize> size;
  SharedImageData data = std::make_shared<ImageDataSlot>();
  std::shared_ptr<ImageRenderCache> render_cache;
  float hidpi_scale = 1.0F;
  Align align = Align::Left;
  ImageSkipNote skip_note;
};

struct Table {
  // Rows of cells in column order; rows may differ in length.
  std::vector<std::vector<TextBox>> rows;
};

struct PositionedElement;

struct Row {
  std::vector<PositionedElement> elements;
  float hidpi_scale = 1.0F;
};

struct Section {
  std::vector<PositionedElement> elements;
  std::unique_ptr<PositionedElement> summary;  // owned, optional
  float hidpi_scale = 1.0F;

  Section();
  Section(const Section& other);
  Section(Section&&) noexcept;
  Section& operator=(const Section& other);
  Section& operator=(Section&&) noexcept;
  ~Section();

  // Readable and changeable through a shared reference to the tree.
  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden) const { hidden_ = hidden; }

 private:
  mutable bool hidden_ = true;
};

// Exactly six kinds, in this order.
using Element = std::variant<TextBox, Spacer, Image, Table, Row, Section>;

struct PositionedElement {
  Element element;
  std::optional<Rect> bounds;

  PositionedElement() = default;
  // Every element starts without bounds.
  PositionedElement(Element e) : element(std::move(e)) {}  // NOLINT(google-explicit-constructor)
};

// The item of the viewer's image channel: a picture finished loading into `image`.
struct ImageLoaded {
  std::string source;
  SharedImageData image;
};

}  // namespace folioview::quillet
