#pragma once
// The interpreter: walks the HIR of one document into its element list. Block tags decide
// where one text box ends and the next begins; inline tags only change the style state
// under which text is appended to the current box.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/element.hpp"
#include "quillet/interpreter/hir/hir.hpp"
#include "quillet/text/theme.hpp"

namespace folioview::quillet::interpreter {

// The element queue of one parse: the interpreter appends a batch per top-level child.
struct ElementQueue {
  std::mutex mutex;
  std::vector<Element> elements;
};

// Which <picture> source a document prefers.
enum class SchemePreference : std::uint8_t { None, Dark, Light };

// What the interpreter collected for one image, handed to the image loader.
struct ImageRequest {
  std::string source;
  std::optional<std::string> dark_source;
  std::optional<std::string> light_source;
  std::optional<ImageSize> size;
  std::optional<Align> align;
  std::optional<std::string> link;  // the enclosing anchor's target
  SchemePreference preference = SchemePreference::None;
  float hidpi_scale = 1.0F;
};

// The image loader's entry: returns the element for a request (its data slot is filled
// now or later by the loader). The default makes an element with an empty slot.
using LoadImage = std::function<Image(const ImageRequest&)>;
Image unloaded_image(const ImageRequest& request);

// The heading slug rule on ICU: lower case; keep letters, marks, numbers, connector
// punctuation, spaces and hyphens; spaces become hyphens; "-1", "-2"… make it unique.
class SlugGenerator {
 public:
  std::string slug(std::string_view text);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> used_;
  // The next suffix to try for a base: the set only grows, so the search for one base
  // resumes where it stopped and many equal headings stay linear.
  std::map<std::string, std::uint64_t, std::less<>> next_suffix_;
};

// %XX with two hex digits becomes that byte; other "%" stay. Bytes that then are not
// UTF-8 become U+FFFD, one for each byte.
std::string percent_decode(std::string_view text);

// The style state a node hands to its children.
struct InheritedState {
  std::shared_ptr<const std::string> link;
  std::uint8_t quote_nesting = 0;
  std::optional<Align> align;
  bool underline = false;
  bool bold = false;
  bool italic = false;
  bool strikethrough = false;
  bool small = false;
  bool code = false;
  bool preformatted = false;
  float indent = 0.0F;
  Rgba span_color;
  bool span_bold = false;
  bool span_italic = false;
  bool span_underline = false;
};

class Ast {
 public:
  // Deeper element nesting is not interpreted: its text is appended as it is.
  static constexpr std::size_t kMaxDepth = 256;

  Ast(const Theme& theme, bool srgb_surface, float hidpi_scale,
      std::shared_ptr<ElementQueue> queue, LoadImage load_image = unloaded_image,
      SchemePreference preference = SchemePreference::None);

  void interpret(const Hir& hir);

 private:
  friend std::vector<PositionedElement> interpret_html(std::string_view html, Ast& ast,
                                                       ElementQueue& queue);
  // Without `direct`, each top-level child's elements go to the queue; with it, straight
  // to that list, which spares copying every element out of the queue again.
  void interpret_to(const Hir& hir, std::vector<PositionedElement>* direct);

  using Content = std::span<const TextOrHirNode>;
  using Output = std::vector<Element>;

  InheritedState root_state() const;
  TextRun plain_run(std::string text) const;

  void process_node(const HirNode& node, TextBox& box, const InheritedState& state, Output& out,
                    std::size_t depth);
  void process_children(Content content, TextBox& box, const InheritedState& state, Output& out,
                        std::size_t depth);
  void process_inline(Content content, TextBox& box, const InheritedState& state,
                      std::size_t depth);
  void process_inline_node(const HirNode& node, TextBox& box, const InheritedState& state,
                           std::size_t depth);
  void push_text(TextBox& box, const InheritedState& state, std::string_view text) const;
  void flush_text_box(Output& out, TextBox& box, const InheritedState& state) const;
  static void push_spacer(Output& out);

  void apply_anchor_attributes(const HirNode& node, TextBox& box, InheritedState& state) const;
  void heading_anchor(TextBox& box);
  void apply_align(const HirNode& node, TextBox& box, InheritedState& state) const;
  void apply_header(const HirNode& node, TextBox& box, InheritedState& state) const;
  void apply_background(const HirNode& node, TextBox& box) const;
  void apply_span_styles(const HirNode& node, InheritedState& state) const;
  static void apply_checkbox(const HirNode& node, TextBox& box);

  void process_list(const HirNode& node, TextBox& box, const InheritedState& state, Output& out,
                    std::size_t depth);
  void process_list_inline(const HirNode& node, TextBox& box, const InheritedState& state,
                           std::size_t depth);
  // The item's marker run, unless it starts with a checkbox.
  void list_item_marker(const HirNode& list, const HirNode& item, std::uint64_t number,
                        TextBox& box) const;
  std::optional<Section> build_section(const HirNode& node, const InheritedState& state,
                                       std::size_t depth);
  Table build_table(const HirNode& node, const InheritedState& state, std::size_t depth);
  // Nothing when the image has no source (logged).
  std::optional<ImageRequest> image_request(const HirNode& node, std::optional<Align> align,
                                            const InheritedState& state) const;
  std::optional<ImageRequest> picture_request(const HirNode& node,
                                              const InheritedState& state) const;
  void place_image(const ImageRequest& request, Output& out) const;
  // Past the depth limit: the text of the subtree, in order, without its markup.
  void push_plain_subtree(const HirNode& node, TextBox& box, const InheritedState& state);

  const HirNode& node_at(std::size_t index) const;
  static bool is_block_only(TagName::Kind kind);

  const Hir* hir_ = nullptr;
  std::uint32_t text_color_;
  std::uint32_t code_color_;
  std::uint32_t link_color_;
  bool srgb_;
  float hidpi_scale_;
  SchemePreference preference_;
  LoadImage load_image_;
  SlugGenerator slugs_;
  std::shared_ptr<ElementQueue> queue_;
  bool depth_warned_ = false;
};

// A text filter the viewer runs over a document's text before parsing it.
class TextFilter {
 public:
  virtual ~TextFilter() = default;
  virtual std::string apply(std::string text) const = 0;
};

// "<br>", then "<br/>", then "<br />" become newlines (case-sensitive).
class LineBreakFilter : public TextFilter {
 public:
  std::string apply(std::string text) const override;
};

// The text passed through each filter in order; a copy when there are none.
std::string apply_text_filters(const std::vector<std::unique_ptr<TextFilter>>& filters,
                               std::string_view text);

// Tokenizes one HTML document (a leading byte-order mark dropped) into a fresh HIR and
// interprets it; the elements in document order, without bounds.
std::vector<PositionedElement> interpret_html(std::string_view html, Ast& ast,
                                              ElementQueue& queue);

// The element list in a readable form, one element or run a line, for tests and logs.
std::string debug_tree(const std::vector<PositionedElement>& elements);
std::string debug_tree(const std::vector<Element>& elements);

}  // namespace folioview::quillet::interpreter
