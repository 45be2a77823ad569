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

// One child of a node: a text or the index of a node. The text's bytes live in the Hir.
class TextOrHirNode {
 public:
  static TextOrHirNode of_text(std::string_view text) {
    TextOrHirNode child;
    child.data_ = text.data() != nullptr ? text.data() : "";
    child.size_or_node_ = text.size();
    return child;
  }
  static TextOrHirNode of_node(std::size_t index) {
    TextOrHirNode child;
    child.size_or_node_ = index;
    return child;
  }
  std::optional<std::string_view> text() const {
    if (data_ == nullptr) {
      return std::nullopt;
    }
    return std::string_view(data_, size_or_node_);
  }
  const std::size_t* node() const { return data_ == nullptr ? &size_or_node_ : nullptr; }

 private:
  const char* data_ = nullptr;  // null for a node
  std::size_t size_or_node_ = 0;
};

// A read-only run of elements the Hir owns. The 32-bit length (no node has billions of
// children) lets a node fit in 32 bytes.
template <typename T>
class HirSpan {
 public:
  HirSpan() = default;
  HirSpan(const T* data, std::uint32_t size) : data_(data), size_(size) {}

  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  const T* data_ = nullptr;
  std::uint32_t size_ = 0;
};

// Views into storage the Hir owns: valid while the Hir lives, also before the end of input.
struct HirNode {
  HirSpan<Attr> attributes;
  // The tag may sit in the span's padding.
  [[no_unique_address]] HirSpan<TextOrHirNode> content;
  TagName tag;
};

class Hir : public html::TokenSink {
 public:
  Hir();
  // Nodes point into the Hir's own storage; a copy would point into the original.
  Hir(const Hir&) = delete;
  Hir& operator=(const Hir&) = delete;
  Hir(Hir&&) noexcept = default;
  Hir& operator=(Hir&&) noexcept = default;
  ~Hir() override = default;

  void process_token(const html::Token& token) override;
  // Room for the nodes of a document of this many bytes of HTML, so building it doesn't
  // copy the node list again and again.
  void reserve_for(std::size_t html_bytes);

  const std::vector<HirNode>& nodes() const { return nodes_; }
  const HirNode& root() const;

 private:
  // Append-only blocks that never move their elements, so spans into them stay valid.
  template <typename T>
  class Blocks {
   public:
    // A block with room for n more elements after its last one.
    std::vector<T>& room_for(std::size_t n);

   private:
    std::vector<std::vector<T>> blocks_;
    std::size_t next_capacity_ = 1024;
  };

  // An open node and where its children start in pending_.
  struct OpenNode {
    std::size_t node;
    std::size_t first_child;
  };

  void start_tag(const html::TagToken& tag);
  void end_tag(const html::TagToken& tag);
  void characters(std::string_view text);
  void end_of_input();
  std::size_t current_parent() const;
  void append_child(TextOrHirNode child);
  void close_current();
  // A run's length as the nodes keep it.
  static std::uint32_t span_size(std::size_t size);

  std::vector<HirNode> nodes_;
  std::vector<OpenNode> parents_;
  std::vector<TagName> open_tags_;
  // The children of the open nodes, outermost first: only the innermost one grows, and a
  // node's children move to children_ in one piece when it closes.
  std::vector<TextOrHirNode> pending_;
  Blocks<TextOrHirNode> children_;
  Blocks<Attr> attributes_;
  Blocks<char> texts_;
};

// Unicode white space (the White_Space property) in UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
bool ends_with_unicode_space(std::string_view text);

}  // namespace folioview::quillet::interpreter
