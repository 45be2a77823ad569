#pragma once
// The HIR: an HTML-level tree built from tokenizer output. Only the tag kinds of TagName
// become nodes; the content of any other tag goes to the enclosing node. Attributes are
// parsed into Attr values when a node is made. Building never fails: irregular markup is
// logged and repaired.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/element.hpp"
#include "quillet/tokenizer/tokenizer.hpp"

namespace folioview::quillet::interpreter {

enum class HeaderLevel : std::uint8_t { H1, H2, H3, H4, H5, H6 };

struct TagName {
  enum class Kind : std::uint8_t {
    Anchor,
    BlockQuote,
    BoldOrStrong,
    Break,
    Code,
    Details,
    Div,
    EmphasisOrItalic,
    Header,
    HorizontalRuler,
    Picture,
    Source,
    Image,
    Input,
    ListItem,
    OrderedList,
    Paragraph,
    PreformattedText,
    Section,
    Small,
    Span,
    Strikethrough,
    Summary,
    Table,
    TableBody,
    TableDataCell,
    TableHead,
    TableHeader,
    TableRow,
    Underline,
    UnorderedList,
    Root,
  };
  Kind kind = Kind::Root;
  HeaderLevel level = HeaderLevel::H1;  // only for Header

  // The kind of a lower-case tag name; nothing for a name without one.
  static std::optional<TagName> try_from(std::string_view name);
  // Never take children; their closing tags are ignored.
  bool is_void() const;
  // "Paragraph", "Header(H2)".
  std::string debug_name() const;
  bool operator==(const TagName&) const = default;
};

enum class ColorScheme : std::uint8_t { Dark, Light };

struct Attr {
  struct Align {
    quillet::Align value;
  };
  struct Href {
    std::string value;
  };
  struct Anchor {
    std::string value;  // "#" and the id
  };
  struct Width {
    std::uint32_t value;
  };
  struct Height {
    std::uint32_t value;
  };
  struct Src {
    std::string value;
  };
  struct Start {
    std::uint64_t value;
  };
  struct Style {
    std::string value;
  };
  struct IsCheckbox {};
  struct IsChecked {};
  struct Media {
    ColorScheme value;
  };
  struct SrcSet {
    std::string value;
  };
  std::variant<Align, Href, Anchor, Width, Height, Src, Start, Style, IsCheckbox, IsChecked,
               Media, SrcSet>
      value;
};

// The recognised attributes of a tag, in order; the others are left out.
std::vector<Attr> parse_attributes(const std::vector<html::Attribute>& attributes);

struct Style {
  struct BackgroundColor {
    std::uint32_t rgb;
  };
  struct Color {
    std::uint32_t rgb;
  };
  struct FontWeight {};
  struct FontStyle {};
  struct TextDecoration {};
  std::variant<BackgroundColor, Color, FontWeight, FontStyle, TextDecoration> value;
};

// The recognised declarations of a style string, in order.
std::vector<Style> parse_style(std::string_view style);

// Decimal digits with an optional leading "+", within the type's range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

struct TextOrHirNode {
  std::variant<std::string, std::size_t> value;  // text, or a node index
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const std::size_t* node() const { return std::get_if<std::size_t>(&value); }
};

struct HirNode {
  std::vector<Attr> attributes;
  std::vector<TextOrHirNode> content;
  TagName tag;
};

class Hir : public html::TokenSink {
 public:
  Hir();

  void process_token(const html::Token& token) override;
  // Room for the nodes of a document of this many bytes of HTML, so building it doesn't
  // copy the node list again and again.
  void reserve_for(std::size_t html_bytes);

  const std::vector<HirNode>& nodes() const { return nodes_; }
  const HirNode& root() const;

 private:
  void start_tag(const html::TagToken& tag);
  void end_tag(const html::TagToken& tag);
  void characters(std::string_view text);
  void end_of_input();
  std::size_t current_parent() const;

  std::vector<HirNode> nodes_;
  std::vector<std::size_t> parents_;
  std::vector<TagName> open_tags_;
};

// Unicode white space (the White_Space property) in UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
bool ends_with_unicode_space(std::string_view text);

}  // namespace folioview::quillet::interpreter
