/*
 * Builds the HIR tree from a stream of HTML tokens. Start tags add nodes and, unless void or
 * self-closing, open them; text goes to the innermost open node; end tags close it. The children
 * of all open nodes share one stack, pending_, and move to block storage when their node closes.
 * Nodes refer to children, attributes and text through spans, so the code takes care that the
 * memory behind them stays put or is pointed to again.
 */
#include "quillet/interpreter/hir/hir.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace folioview::quillet::interpreter {

namespace {

const auto& logger() {
  static const auto log = zorvan::log::get("folioview::quillet::interpreter::hir");
  return log;
}

using Kind = TagName::Kind;

// debug_name indexes this by the numeric value of the kind, so the order must follow
// TagName::Kind, and a new kind needs its name at the same position.
constexpr std::array<std::string_view, 32> kKindNames = {
    "Anchor",      "BlockQuote",      "BoldOrStrong",   "Break",         "Code",
    "Details",     "Div",             "EmphasisOrItalic", "Header",      "HorizontalRuler",
    "Picture",     "Source",          "Image",          "Input",         "ListItem",
    "OrderedList", "Paragraph",       "PreformattedText", "Section",     "Small",
    "Span",        "Strikethrough",   "Summary",        "Table",         "TableBody",
    "TableDataCell", "TableHead",     "TableHeader",    "TableRow",      "Underline",
    "UnorderedList", "Root"};

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The length of the white-space code point at the start of text, or 0.
std::size_t space_at(std::string_view text) {
  const auto decoded = zorvan::decode_utf8(text);
  return decoded && is_unicode_space(decoded->value) ? decoded->length : 0;
}

// The length of the white-space code point that ends text, or 0.
std::size_t space_before_end(std::string_view text) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, at most four bytes in all.
  // U+3000 is E3 80 80: lengths 1 and 2 hit continuation bytes, and length 3 finds E3 and decodes.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    const auto byte = static_cast<unsigned char>(text[text.size() - len]);
    if ((byte & 0xC0U) != 0x80U) {
      const auto decoded = zorvan::decode_utf8(text.substr(text.size() - len));
      // The decoded length must reach exactly to the end; otherwise the last bytes are not one
      // whole code point and nothing is trimmed.
      return decoded && decoded->length == len && is_unicode_space(decoded->value) ? len : 0;
    }
  }
  return 0;
}

// Takes the digits after the "#", in either case and with an optional plus sign. Any other
// character, or no digit at all, gives nothing.
std::optional<std::uint32_t> parse_hex_colour(std::string_view digits) {
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before multiplying: the largest value let through, 0x0FFFFFFF, becomes at most
    // 0xFFFFFFFF with the next digit, so the sum cannot wrap.
    if (value > 0x0FFFFFFFU) {
      return std::nullopt;  // past the 32-bit range
    }
    value = value * 16 + digit;
  }
  return value & 0xFFFFFFU;
}

}  // namespace

// Maps a tag name to its kind; names must be lower case. Several names share a kind (b and strong,
// s and del, u and ins, code and kbd), so closing one with the other counts as a match in end_tag.
// A new name belongs under the case of its length, or it is never found.
std::optional<TagName> TagName::try_from(std::string_view name) {
  // Every start and end tag asks, so only the names of the same length are compared.
  using Known = std::initializer_list<std::pair<std::string_view, Kind>>;
  const auto match = [name](Known known) -> std::optional<TagName> {
    for (const auto& [tag, kind] : known) {
      if (tag == name) {
        // The level means something only for headers; the others all carry H1, so the level never
        // tells two tags of one kind apart.
        return TagName{kind, HeaderLevel::H1};
      }
    }
    return std::nullopt;
  };
  switch (name.size()) {
    case 1:
      return match({{"a", Kind::Anchor},
                    {"b", Kind::BoldOrStrong},
                    {"i", Kind::EmphasisOrItalic},
                    {"p", Kind::Paragraph},
                    {"s", Kind::Strikethrough},
                    {"u", Kind::Underline}});
    case 2:
      // The digit maps to a zero-based level, "h1" to 0 and "h6" to 5; debug_name adds the '1'
      // back. Other names starting with h, such as "hr", fall through to the table.
      if (name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        return TagName{Kind::Header, static_cast<HeaderLevel>(name[1] - '1')};
      }
      return match({{"br", Kind::Break},
                    {"em", Kind::EmphasisOrItalic},
                    {"hr", Kind::HorizontalRuler},
                    {"li", Kind::ListItem},
                    {"ol", Kind::OrderedList},
                    {"td", Kind::TableDataCell},
                    {"th", Kind::TableHeader},
                    {"tr", Kind::TableRow},
                    {"ul", Kind::UnorderedList}});
    case 3:
      return match({{"del", Kind::Strikethrough},
                    {"div", Kind::Div},
                    {"img", Kind::Image},
                    {"ins", Kind::Underline},
                    {"kbd", Kind::Code},
                    {"pre", Kind::PreformattedText}});
    case 4:
      return match({{"code", Kind::Code}, {"span", Kind::Span}});
    case 5:
      return match({{"input", Kind::Input},
                    {"small", Kind::Small},
                    {"table", Kind::Table},
                    {"tbody", Kind::TableBody},
                    {"thead", Kind::TableHead}});
    case 6:
      return match({{"source", Kind::Source}, {"strong", Kind::BoldOrStrong}});
    case 7:
      return match({{"details", Kind::Details},
                    {"picture", Kind::Picture},
                    {"section", Kind::Section},
                    {"summary", Kind::Summary}});
    case 10:
      return match({{"blockquote", Kind::BlockQuote}});
    default:
      return std::nullopt;
  }
}

// start_tag never opens these kinds and end_tag ignores their closing tags. Both must use the same
// test, since an end tag for a node that was never opened would close some other node.
bool TagName::is_void() const {
  return kind == Kind::Break || kind == Kind::HorizontalRuler || kind == Kind::Source ||
         kind == Kind::Image || kind == Kind::Input;
}

std::string TagName::debug_name() const {
  std::string name(kKindNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Header) {
    name += "(H";
    name += static_cast<char>('1' + static_cast<int>(level));
    name += ')';
  }
  return name;
}

// Decimal digits only, with an optional leading plus sign; empty text, a minus sign, spaces or a
// value above max give nothing. max must be at least 9, or max - digit could wrap.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is ruled out before it happens. With max 4294967295 and value 429496729, the digit
    // 5 passes, as 4294967290 / 10 is 429496729, but the digit 6 lowers the limit to 429496728 and
    // is refused.
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// Appends the recognised attributes, at most one for each of the tag's.
void append_attributes(const std::vector<html::Attribute>& attributes, std::vector<Attr>& out) {
  // Unknown names and refused values add nothing. start_tag reserves one slot for each source
  // attribute, so a second push for one of them could reallocate the block and leave the spans of
  // earlier nodes dangling.
  for (const auto& [name, value] : attributes) {
    if (name == "align") {
      if (value == "left") {
        out.push_back({Attr::Align{Align::Left}});
      } else if (value == "center") {
        out.push_back({Attr::Align{Align::Center}});
      } else if (value == "right") {
        out.push_back({Attr::Align{Align::Right}});
      }
    } else if (name == "href") {
      out.push_back({Attr::Href{value}});
    } else if (name == "id") {
      // Stored with the "#" in front, the form an href to a place in the same document has: id
      // "intro" becomes "#intro".
      out.push_back({Attr::Anchor{"#" + value}});
    } else if (name == "width" || name == "height") {
      std::string_view number = value;
      // "120px" and "120" both give 120. A bare "px" leaves an empty number and "50%" has a
      // foreign character, so parse_unsigned refuses both and the attribute is dropped.
      if (number.size() >= 2 && number.ends_with("px")) {
        number.remove_suffix(2);
      }
      if (const auto parsed = parse_unsigned(number, 0xFFFFFFFFU)) {
        const auto v = static_cast<std::uint32_t>(*parsed);
        out.push_back(name == "width" ? Attr{Attr::Width{v}} : Attr{Attr::Height{v}});
      }
    } else if (name == "src") {
      out.push_back({Attr::Src{value}});
    } else if (name == "start") {
      if (const auto parsed = parse_unsigned(value, UINT64_MAX)) {
        out.push_back({Attr::Start{*parsed}});
      }
    } else if (name == "style") {
      out.push_back({Attr::Style{value}});
    } else if (name == "type") {
      if (value == "checkbox") {
        out.push_back({Attr::IsCheckbox{}});
      }
    } else if (name == "checked") {
      // Presence alone counts; the value is not looked at.
      out.push_back({Attr::IsChecked{}});
    } else if (name == "media") {
      // The query is compared as a whole string, so another spacing or a combined query adds no
      // Media attribute.
      if (value == "(prefers-color-scheme: dark)") {
        out.push_back({Attr::Media{ColorScheme::Dark}});
      } else if (value == "(prefers-color-scheme: light)") {
        out.push_back({Attr::Media{ColorScheme::Light}});
      }
    } else if (name == "srcset") {
      out.push_back({Attr::SrcSet{value}});
    }
  }
}

}  // namespace

std::vector<Attr> parse_attributes(const std::vector<html::Attribute>& attributes) {
  std::vector<Attr> out;
  append_attributes(attributes, out);
  return out;
}

// Splits at semicolons and keeps the recognised declarations in source order, duplicates included.
// Pieces are compared as they stand, with no trimming: "color:#102030" is taken, while a space
// after the colon or before the name makes the piece unknown.
std::vector<Style> parse_style(std::string_view style) {
  std::vector<Style> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = style.find(';', start);
    const std::string_view piece =
        style.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.starts_with("background-color:#")) {
      if (const auto rgb = parse_hex_colour(piece.substr(18))) {
        out.push_back({Style::BackgroundColor{*rgb}});
      }
    } else if (piece.starts_with("color:#")) {
      if (const auto rgb = parse_hex_colour(piece.substr(7))) {
        out.push_back({Style::Color{*rgb}});
      }
    } else if (piece == "font-weight:bold") {
      out.push_back({Style::FontWeight{}});
    } else if (piece == "font-style:italic") {
      out.push_back({Style::FontStyle{}});
    } else if (piece == "text-decoration:underline") {
      out.push_back({Style::TextDecoration{}});
    }
    // Tested after the piece is handled, so the last declaration needs no semicolon. A trailing
    // semicolon only adds an empty piece, which matches nothing.
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

// Drops one code point at a time, since white space can take several bytes. The result is a view
// into the caller's text and lives no longer than it.
std::string_view trim_unicode_space_start(std::string_view text) {
  while (const std::size_t len = space_at(text)) {
    text.remove_prefix(len);
  }
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_start(text);
  while (const std::size_t len = space_before_end(text)) {
    text.remove_suffix(len);
  }
  return text;
}

bool ends_with_unicode_space(std::string_view text) { return space_before_end(text) != 0; }

// Returns a block with at least n free slots, so inserting up to n items never reallocates it and
// spans into it stay valid. Use the returned reference before the next call, which may move the
// block objects in blocks_; their heap buffers do not move with them.
template <typename T>
std::vector<T>& Hir::Blocks<T>::room_for(std::size_t n) {
  // Doubling blocks up to a few megabytes: few blocks for a large document, little unused
  // room for a small one.
  constexpr std::size_t kMaxCapacity = (std::size_t{8} << 20) / sizeof(T);
  // Only the last block is considered; when its free tail is too short, the tail stays unused and
  // a new block begins.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < n) {
    std::vector<T> block;
    // A request larger than the planned capacity gets a block of its own size, so one very long
    // text or child list still lies in one piece.
    block.reserve(std::max(n, next_capacity_));
    // The inner max keeps a starting capacity that is already above the limit from shrinking.
    next_capacity_ = std::min(next_capacity_ * 2, std::max(kMaxCapacity, next_capacity_));
    blocks_.push_back(std::move(block));
  }
  return blocks_.back();
}

// The root is node 0 and the bottom entry of both stacks, with its children starting at the bottom
// of pending_. Later code counts on that entry, so a parent exists from the first token on.
Hir::Hir() {
  nodes_.push_back(HirNode{{}, {}, TagName{Kind::Root, HeaderLevel::H1}});
  parents_.push_back({0, 0});
  open_tags_.push_back(TagName{Kind::Root, HeaderLevel::H1});
}

const HirNode& Hir::root() const {
  if (nodes_.empty()) {
    std::abort();  // "Hir should contain root"
  }
  return nodes_.front();
}

// Returns an index, not a reference, because nodes_ may reallocate as nodes are added. A broken
// stack stops the program here before it can index outside nodes_.
std::size_t Hir::current_parent() const {
  if (parents_.empty()) {
    logger()->critical("There should be at least one parent");
    std::abort();
  }
  if (parents_.back().node >= nodes_.size()) {
    logger()->critical("Any parent should be in nodes");
    std::abort();
  }
  return parents_.back().node;
}

// Best called before the tokens arrive. 80,000 bytes of markup reserve 10,000 nodes and 5,000
// pending children; a denser document still works, at the cost of moving the buffers.
void Hir::reserve_for(std::size_t html_bytes) {
  // A node takes at least a few bytes of markup ("<p>" and its text). Reserved room that
  // is never written costs no memory, while growing past it copies every node to fresh
  // pages, so the estimate errs on the large side.
  const std::size_t nodes = html_bytes / 8;
  nodes_.reserve(nodes_.size() + nodes);
  // Children of the root stay in pending_.
  pending_.reserve(pending_.size() + nodes / 2);
}

// Spans keep 32-bit sizes; stopping here avoids silently cutting a larger count short.
std::uint32_t Hir::span_size(std::size_t size) {
  if (size > UINT32_MAX) {
    logger()->critical("A node should have fewer than 2^32 children or attributes");
    std::abort();
  }
  return static_cast<std::uint32_t>(size);
}

// Adds a child to the innermost open node. Inner nodes take their children off pending_ when they
// close, so everything from this node's first_child to the end is its own.
void Hir::append_child(TextOrHirNode child) {
  const std::size_t parent = current_parent();
  const TextOrHirNode* const old_data = pending_.data();
  pending_.push_back(child);
  if (pending_.data() != old_data) {
    // The open nodes' children moved with the buffer.
    for (const auto& open : parents_) {
      auto& content = nodes_[open.node].content;
      // Only the address changes. An outer node's span was sized when its own last child arrived,
      // so it must not be stretched over the children of the nodes open inside it.
      content = {pending_.data() + open.first_child, span_size(content.size())};
    }
  }
  const std::size_t first = parents_.back().first_child;
  nodes_[parent].content = {pending_.data() + first, span_size(pending_.size() - first)};
}

// Moves the children of the innermost open node from pending_ to permanent storage. With a div
// holding text and a b, pending_ is div, text, b, x while b is open; closing b takes x away, and
// the div's next child lands right after b. Must not be called for the root, whose entry has to
// remain.
void Hir::close_current() {
  const OpenNode open = parents_.back();
  parents_.pop_back();
  const std::size_t count = pending_.size() - open.first_child;
  if (count == 0) {
    return;
  }
  auto& block = children_.room_for(count);
  const std::size_t offset = block.size();
  block.insert(block.end(), pending_.begin() + static_cast<std::ptrdiff_t>(open.first_child),
               pending_.end());
  nodes_[open.node].content = {block.data() + offset, span_size(count)};
  // Shrinking comes last, after the copy and the new span, as the old span pointed at these
  // entries.
  pending_.resize(open.first_child);
}

void Hir::process_token(const html::Token& token) {
  if (const auto* chars = std::get_if<html::CharacterTokens>(&token)) {
    characters(chars->text);
  } else if (const auto* tag = std::get_if<const html::TagToken*>(&token)) {
    if ((*tag)->kind == html::TagKind::Start) {
      start_tag(**tag);
    } else {
      end_tag(**tag);
    }
  } else if (const auto* error = std::get_if<html::ParseError>(&token)) {
    // A parse error is logged and building goes on with the next token.
    logger()->warn("HTML parser emitted error: {}", error->code);
  } else if (std::holds_alternative<html::EofToken>(token)) {
    end_of_input();
  }
  // Doctypes, comments and null characters carry nothing for the viewer.
}

// An unknown tag makes no node and opens nothing, so its content becomes children of the node
// around it; end_tag skips the same names to stay in step.
void Hir::start_tag(const html::TagToken& tag) {
  const auto name = TagName::try_from(tag.name);
  if (!name) {
    logger()->info("Missing implementation for tag: {}", tag.name);
    return;
  }
  // The child entry is added before the node exists and names it by this index, so no other node
  // may be pushed in between.
  const std::size_t index = nodes_.size();
  append_child(TextOrHirNode::of_node(index));
  HirSpan<Attr> attributes;
  if (!tag.attributes.empty()) {
    // Room is asked for all source attributes, although some may be dropped, because the exact
    // number is known only after reading them.
    auto& block = attributes_.room_for(tag.attributes.size());
    const std::size_t offset = block.size();
    append_attributes(tag.attributes, block);
    attributes = {block.data() + offset, span_size(block.size() - offset)};
  }
  nodes_.push_back(HirNode{attributes, {}, *name});
  if (!name->is_void() && !tag.self_closing) {
    // Read after the node's own entry went into pending_, so first_child points just past it. The
    // two stacks grow together here.
    parents_.push_back({index, pending_.size()});
    open_tags_.push_back(*name);
  }
}

// A known, non-void end tag closes the innermost open node even when the names differ. For b, i,
// text and then a closing b, the i is closed with a warning and the b stays open until another end
// tag comes.
void Hir::end_tag(const html::TagToken& tag) {
  const auto name = TagName::try_from(tag.name);
  if (!name || name->is_void() || open_tags_.empty()) {
    return;
  }
  const TagName popped = open_tags_.back();
  open_tags_.pop_back();
  // The root's tag is now off open_tags_, while its entry in parents_ stays, so later nodes still
  // attach to the root. Further stray end tags stop at the empty test above.
  if (popped.kind == Kind::Root) {
    logger()->warn("Found unexpected/unopened closing {}", name->debug_name());
    return;
  }
  if (popped != *name) {
    logger()->warn("Expected closing {} tag but found {}", popped.debug_name(), name->debug_name());
  }
  // Called for its checks alone; the index is not needed.
  current_parent();
  if (parents_.size() > 1) {
    close_current();
  }
}

// White space before the first child of a details or pre element is dropped when it makes up the
// whole token. Text such as two spaces and a letter is kept whole, leading spaces included, as is
// white space after a first child.
void Hir::characters(std::string_view text) {
  const HirNode& parent = nodes_[current_parent()];
  if ((parent.tag.kind == Kind::Details || parent.tag.kind == Kind::PreformattedText) &&
      parent.content.empty() && trim_unicode_space(text).empty()) {
    return;
  }
  std::string_view stored;
  if (!text.empty()) {
    auto& block = texts_.room_for(text.size());
    const std::size_t offset = block.size();
    // The characters are copied into the tree's own blocks, so the node's view does not depend on
    // how long the token's buffer lives.
    block.insert(block.end(), text.begin(), text.end());
    stored = {block.data() + offset, text.size()};
  }
  append_child(TextOrHirNode::of_text(stored));
}

// Open nodes are readable without being closed: for a div holding a p with text, pending_ is div,
// p, text, and the root, the div and the p each have a span of one entry.
void Hir::end_of_input() {
  // The open nodes keep their children in pending_, which stays as it is.
  for (std::size_t i = 1; i < open_tags_.size(); ++i) {
    logger()->warn("File contains unclosed html tag: {}", open_tags_[i].debug_name());
  }
}

}  // namespace folioview::quillet::interpreter
