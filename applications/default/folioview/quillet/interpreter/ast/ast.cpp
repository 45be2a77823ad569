/*
 * Walks a parsed document tree and turns it into a list of elements: text boxes, spacers, images,
 * rows, tables and sections. Text collects in a current TextBox passed down by reference, while
 * style travels as an InheritedState that each tag copies, so a tag's formatting ends with its
 * subtree. Block tags flush the box to the output; table cells and summaries use a second, inline
 * walk that has no output and keeps its text in one box. Both walks carry a depth, and beyond
 * kMaxDepth a subtree is reduced to its text. The tree is known only while interpret_to runs, and
 * node_at depends on it.
 */
#include "quillet/interpreter/ast/ast.hpp"

#include <cstdlib>
#include <utility>

#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace folioview::quillet::interpreter {

namespace {

// The logger is looked up once, on first use, and the same one is handed out afterwards.
const auto& logger() {
  static const auto log = zorvan::log::get("folioview::quillet::interpreter::ast");
  return log;
}

using Kind = TagName::Kind;

// Gives a pointer into the node's own attribute list, or null when there is no T. When an
// attribute is repeated the earliest wins here and the latest in last_attr, so the choice between
// the two decides how duplicates resolve.
template <typename T>
const T* first_attr(const HirNode& node) {
  for (const auto& attr : node.attributes) {
    if (const auto* value = std::get_if<T>(&attr.value)) {
      return value;
    }
  }
  return nullptr;
}

// Scans to the end instead of returning early: a list node holding the Start values 3 and then 7
// is numbered from 7.
template <typename T>
const T* last_attr(const HirNode& node) {
  const T* found = nullptr;
  for (const auto& attr : node.attributes) {
    if (const auto* value = std::get_if<T>(&attr.value)) {
      found = value;
    }
  }
  return found;
}

template <typename T>
bool has_attr(const HirNode& node) {
  return first_attr<T>(node) != nullptr;
}

// Outside preformatted text a line end is a soft line break: a space between the words.
std::string soft_breaks_as_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops the \r of a \r\n pair, so that "a\r\nb" becomes "a b" with one space and not two
    // characters. A lone \r is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    out.push_back(text[i] == '\n' ? ' ' : text[i]);
  }
  return out;
}

// Multiplier for the box's font size: H1 doubles it, H4 leaves it alone, H5 and H6 shrink it. The
// return after the switch covers a value outside the enumeration.
float header_factor(HeaderLevel level) {
  switch (level) {
    case HeaderLevel::H1:
      return 2.0F;
    case HeaderLevel::H2:
      return 1.5F;
    case HeaderLevel::H3:
      return 1.17F;
    case HeaderLevel::H4:
      return 1.0F;
    case HeaderLevel::H5:
      return 0.83F;
    case HeaderLevel::H6:
      return 0.67F;
  }
  return 1.0F;
}

// The log line of a tag that only belongs inside another one; nothing for the others.
const char* misplaced_message(Kind kind) {
  switch (kind) {
    case Kind::Source:
      return "Source tag can only be inside an Picture.";
    case Kind::ListItem:
      return "ListItem can only be in an List element";
    case Kind::Summary:
      return "Summary can only be in an Details element";
    case Kind::TableBody:
    case Kind::TableHead:
      return "TableHead and TableBody can only be in an Table element";
    case Kind::TableDataCell:
      return "TableDataCell can only be in an TableRow or an TableHeader element";
    case Kind::TableHeader:
      return "TableDataCell can only be in an TableRow element";
    case Kind::TableRow:
      return "TableRow can only be in an Table element";
    default:
      return nullptr;
  }
}

// Root is logged as an error, the other misplaced tags as warnings, and a kind without a message
// not at all. Both walks then leave the node out together with its whole subtree.
void log_misplaced(Kind kind) {
  if (kind == Kind::Root) {
    logger()->error("Root element can't reach interpreter.");
  } else if (const char* message = misplaced_message(kind)) {
    logger()->warn("{}", message);
  }
}

// Takes the list by value and moves each element into its positioned wrapper, so the order is kept
// and no element is copied.
std::vector<PositionedElement> positioned(std::vector<Element> elements) {
  std::vector<PositionedElement> out;
  out.reserve(elements.size());
  for (auto& element : elements) {
    out.emplace_back(std::move(element));
  }
  return out;
}

}  // namespace

// The default for an Ast built without an image callback. It carries over link, size, scale and
// align but looks at none of the request's sources.
Image unloaded_image(const ImageRequest& request) {
  Image image;
  image.link = request.link;
  image.size = request.size;
  image.hidpi_scale = request.hidpi_scale;
  image.align = request.align.value_or(Align::Left);
  return image;
}

// Works in two passes: escapes become raw bytes first, and only then are the bytes checked as
// UTF-8. The order matters because one character may be spread over several escapes: %C3%A9 gives
// the bytes C3 A9, which are valid only together, as é.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits behind it
    // is copied literally, so "100%" and "%zz" come through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto decoded = zorvan::decode_utf8(rest);
    if (decoded) {
      out.append(rest.substr(0, decoded->length));
      rest.remove_prefix(decoded->length);
    } else {
      // Each rejected byte becomes one U+FFFD. Moving on by a single byte lets decoding resume at
      // the next valid sequence and guarantees that the loop ends.
      out.append("\xEF\xBF\xBD");
      rest.remove_prefix(1);
    }
  }
  return out;
}

Ast::Ast(const Theme& theme, bool srgb_surface, float hidpi_scale,
         std::shared_ptr<ElementQueue> queue, LoadImage load_image, SchemePreference preference)
    : text_color_(theme.text_color),
      code_color_(theme.code_color),
      link_color_(theme.link_color),
      srgb_(srgb_surface),
      hidpi_scale_(hidpi_scale),
      preference_(preference),
      load_image_(std::move(load_image)),
      queue_(std::move(queue)) {
  // place_image calls load_image_ without testing it, so an empty callback has to be replaced
  // here.
  if (!load_image_) {
    load_image_ = unloaded_image;
  }
}

InheritedState Ast::root_state() const {
  InheritedState state;
  // The colour of code runs until a span style replaces it; push_text reads it only while
  // state.code is set.
  state.span_color = rgba_from_rgb24(code_color_, srgb_);
  return state;
}

// The starting point of the runs made here: text colour and scale are set, the styles stay at
// TextRun's defaults. push_text and list_item_marker add theirs on top.
TextRun Ast::plain_run(std::string text) const {
  TextRun run;
  run.text = std::move(text);
  run.default_color = rgba_from_rgb24(text_color_, srgb_);
  run.hidpi_scale = hidpi_scale_;
  return run;
}

// Resolves a child index in the tree that interpret_to is working on, so hir_ must be set. An
// index out of range means the tree itself is broken, and the process stops instead of reading
// past the nodes.
const HirNode& Ast::node_at(std::size_t index) const {
  if (index >= hir_->nodes().size()) {
    logger()->critical("Input should be called with an valid index");
    std::abort();
  }
  return hir_->nodes()[index];
}

void Ast::interpret(const Hir& hir) { interpret_to(hir, nullptr); }

// With direct set, finished elements are appended to that list and neither the queue nor its lock
// is touched; with null they go to the queue. Only the tree's address is kept, so the tree must
// outlive the call.
void Ast::interpret_to(const Hir& hir, std::vector<PositionedElement>* direct) {
  hir_ = &hir;
  const HirNode& root = hir.root();
  {
    // A top-level tag gives up to three elements (a table or heading between spacers), a
    // text at most one. Growing the list past its room would move every element to fresh
    // memory; room never written costs nothing.
    std::size_t room = 0;
    // Three tags and two texts ask for 3 * 3 + 2 * 1 = 11 places on top of what the list already
    // holds. It is an estimate: a long list gives more elements, and the vector then grows as
    // usual.
    for (const auto& child : root.content) {
      room += child.node() != nullptr ? std::size_t{3} : std::size_t{1};
    }
    if (direct != nullptr) {
      direct->reserve(direct->size() + room);
    } else {
      const std::lock_guard lock(queue_->mutex);
      queue_->elements.reserve(queue_->elements.size() + room);
    }
  }
  // One buffer for every top-level child's elements, so each doesn't allocate its own.
  Output out;
  for (const auto& child : root.content) {
    out.clear();
    if (const auto text = child.text()) {
      // White space between top-level tags gives no text box.
      if (trim_unicode_space(*text).empty()) {
        continue;
      }
      out.emplace_back(TextBox::make({plain_run(soft_breaks_as_spaces(*text))}, hidpi_scale_));
    } else {
      // Each top-level tag starts with a new box and the root state, so neither text nor
      // formatting carries over from the tag before.
      TextBox box = TextBox::make({}, hidpi_scale_);
      const InheritedState state = root_state();
      process_node(node_at(*child.node()), box, state, out, 1);
      // Inline tags such as bold or a link don't flush on their own; at the top level their text
      // would be lost without this.
      flush_text_box(out, box, state);
    }
    if (direct != nullptr) {
      for (auto& element : out) {
        direct->emplace_back(std::move(element));
      }
    } else {
      // The lock is taken once per top-level child, after its elements are complete, and isn't
      // held while the tree is walked.
      const std::lock_guard lock(queue_->mutex);
      for (auto& element : out) {
        queue_->elements.push_back(std::move(element));
      }
    }
  }
  // Leaves no pointer to the caller's tree behind once the call is over.
  hir_ = nullptr;
}

// The plain gap put around blocks. The same Spacer with true as its second value is what
// process_node emits for a horizontal ruler.
void Ast::push_spacer(Output& out) { out.emplace_back(Spacer{5.0F, false}); }

// Ends the current box: one with content moves to the output with the state's indent, an empty one
// is dropped, and either way the caller's box is replaced by a new one. Align, font size, anchor,
// background and quote nesting live on the box and start afresh, so whatever sets them for a block
// must run after the flush that opens it.
void Ast::flush_text_box(Output& out, TextBox& box, const InheritedState& state) const {
  TextBox next = TextBox::make({}, hidpi_scale_);
  next.indent = state.indent;
  if (!box.is_empty()) {
    box.indent = state.indent;
    out.emplace_back(std::move(box));
  } else if (box.texts.empty()) {
    // Keeps a checkbox that came before any text. When a checkbox input is followed by a Div, the
    // Div's opening flush drops the still empty box, and the mark would go with it.
    next.checkbox = box.checkbox;
  }
  box = std::move(next);
}

void Ast::push_text(TextBox& box, const InheritedState& state, std::string_view text) const {
  // Blank text shrinks to at most one space, and to nothing at the start of a box or after a run
  // that already ends in white space: "a", blank, blank, "b" gets a single gap. In preformatted
  // text a "\n" run goes in first; it ends in white space itself, so the second test then adds
  // nothing.
  if (trim_unicode_space(text).empty()) {
    if (state.preformatted) {
      box.texts.push_back(plain_run("\n"));
    }
    if (!box.texts.empty() && !box.texts.back().text.empty() &&
        !ends_with_unicode_space(box.texts.back().text)) {
      box.texts.push_back(plain_run(" "));
    }
    return;
  }
  // Leading white space is cut only at the start of a box. In later runs it stays, because it
  // separates the word from the run before.
  if (box.texts.empty() && !state.preformatted) {
    text = trim_unicode_space_start(text);
  }
  // Quote nesting and font size belong to the box and not to the run, so one small run sets the
  // size for the whole box.
  if (state.quote_nesting > 0) {
    box.quote_nesting = state.quote_nesting;
  }
  if (state.small) {
    box.font_size = 11.0F;
  }
  TextRun run = plain_run(state.preformatted ? std::string(text) : soft_breaks_as_spaces(text));
  run.family = state.code ? FontFamily::monospace() : FontFamily::sans_serif();
  bool span_bold = false;
  bool span_italic = false;
  bool span_underline = false;
  // Span colours and styles take effect only inside code. A span elsewhere changes the state, but
  // its runs look as they would without it.
  if (state.code) {
    run.color_override = state.span_color;
    span_bold = state.span_bold;
    span_italic = state.span_italic;
    span_underline = state.span_underline;
  }
  // Comes after the code colour, so that a link inside code is shown in the link colour.
  if (state.link) {
    run.link = *state.link;
    run.color_override = rgba_from_rgb24(link_color_, srgb_);
  }
  run.bold = state.bold || span_bold;
  run.italic = state.italic || span_italic;
  run.underline = state.underline || span_underline;
  run.strikethrough = state.strikethrough;
  box.texts.push_back(std::move(run));
}

// The link goes into the state and so reaches the runs and images below this tag, while the anchor
// marks the box. Without an Href the outer link stays in force. The link text is shared through a
// pointer, so the state copy made for each nested tag doesn't copy the string.
void Ast::apply_anchor_attributes(const HirNode& node, TextBox& box, InheritedState& state) const {
  for (const auto& attr : node.attributes) {
    if (const auto* href = std::get_if<Attr::Href>(&attr.value)) {
      state.link = std::make_shared<const std::string>(percent_decode(href->value));
    } else if (const auto* anchor = std::get_if<Attr::Anchor>(&attr.value)) {
      box.anchor = percent_decode(anchor->value);
    }
  }
}

// Must run after the heading's children have filled the box and before the flush moves it away,
// because the slug is built from the text of its runs. It replaces an anchor set by a tag inside
// the heading. slugs_ is a member, so the headings of one Ast all go through the same object.
void Ast::heading_anchor(TextBox& box) {
  std::string text;
  for (const auto& run : box.texts) {
    text += run.text;
  }
  std::string anchor = "#";
  anchor += slugs_.slug(text);
  box.anchor = std::move(anchor);
}

// A tag's own align replaces the inherited one for its whole subtree. With neither, the box falls
// back to Left while the state stays unset.
void Ast::apply_align(const HirNode& node, TextBox& box, InheritedState& state) const {
  if (const auto* align = first_attr<Attr::Align>(node)) {
    state.align = align->value;
  }
  box.align = state.align.value_or(Align::Left);
}

// The size is multiplied and so builds on what the box holds; process_node flushes first and
// thereby starts from a new box's size. Bold, and for H1 the underline, go through the state and
// reach the nested runs too.
void Ast::apply_header(const HirNode& node, TextBox& box, InheritedState& state) const {
  apply_align(node, box, state);
  state.bold = true;
  box.font_size *= header_factor(node.tag.level);
  if (node.tag.level == HeaderLevel::H1) {
    state.underline = true;
  }
}

// Only background declarations count, and the last of several wins. The colour is set on the box,
// so in the block walk this has to follow the flush that opens the code block.
void Ast::apply_background(const HirNode& node, TextBox& box) const {
  const auto* style = first_attr<Attr::Style>(node);
  if (style == nullptr) {
    return;
  }
  for (const auto& declaration : parse_style(style->value)) {
    if (const auto* bg = std::get_if<Style::BackgroundColor>(&declaration.value)) {
      box.background_color = rgba_from_rgb24(bg->rgb, srgb_);
    }
  }
}

// The presence of a weight, style or decoration declaration turns its flag on, and nothing here
// turns one off, so nested spans add up. Of several colours the last one stays.
void Ast::apply_span_styles(const HirNode& node, InheritedState& state) const {
  const auto* style = first_attr<Attr::Style>(node);
  if (style == nullptr) {
    return;
  }
  for (const auto& declaration : parse_style(style->value)) {
    if (const auto* color = std::get_if<Style::Color>(&declaration.value)) {
      state.span_color = rgba_from_rgb24(color->rgb, srgb_);
    } else if (std::holds_alternative<Style::FontWeight>(declaration.value)) {
      state.span_bold = true;
    } else if (std::holds_alternative<Style::FontStyle>(declaration.value)) {
      state.span_italic = true;
    } else if (std::holds_alternative<Style::TextDecoration>(declaration.value)) {
      state.span_underline = true;
    }
  }
}

// The checkbox has three states: unset for an ordinary box, false for an unchecked and true for a
// checked mark. IsChecked therefore counts only together with IsCheckbox.
void Ast::apply_checkbox(const HirNode& node, TextBox& box) {
  if (has_attr<Attr::IsCheckbox>(node)) {
    box.checkbox = has_attr<Attr::IsChecked>(node);
  }
}

// Keeps the words of a subtree that lies too deep, in document order and in the style of the state
// it is given. Its tags have no effect: links, images and list markers below this point are gone.
// The warning is logged once per Ast, however many subtrees end up here.
void Ast::push_plain_subtree(const HirNode& node, TextBox& box, const InheritedState& state) {
  if (!depth_warned_) {
    depth_warned_ = true;
    logger()->warn("Markup nested deeper than {} levels; its text is shown without markup",
                   kMaxDepth);
  }
  // Depth first without recursion: a stack of (node, next child).
  std::vector<std::pair<const HirNode*, std::size_t>> stack{{&node, 0}};
  while (!stack.empty()) {
    // These are references into the stack, which the emplace_back below may move to other memory.
    // So next is advanced before that call, and neither reference is used after it.
    auto& [current, next] = stack.back();
    if (next == current->content.size()) {
      stack.pop_back();
      continue;
    }
    const TextOrHirNode& child = current->content[next++];
    if (const auto text = child.text()) {
      push_text(box, state, *text);
    } else {
      stack.emplace_back(&node_at(*child.node()), 0);
    }
  }
}

// Siblings share the box and the output, but the state is read-only here and process_node works on
// its own copy, so formatting set by one child doesn't reach the next.
void Ast::process_children(Content content, TextBox& box, const InheritedState& state, Output& out,
                           std::size_t depth) {
  for (const auto& child : content) {
    if (const auto text = child.text()) {
      push_text(box, state, *text);
    } else {
      process_node(node_at(*child.node()), box, state, out, depth + 1);
    }
  }
}

// The block walk. incoming describes the text in front of the node and state the text inside it,
// which is why a block closes the earlier box with incoming and its own box with state.
void Ast::process_node(const HirNode& node, TextBox& box, const InheritedState& incoming,
                       Output& out, std::size_t depth) {
  // Bounds the recursion, and with it the call stack, however deeply the input nests.
  if (depth > kMaxDepth) {
    push_plain_subtree(node, box, incoming);
    return;
  }
  const Content children(node.content);
  InheritedState state = incoming;
  switch (node.tag.kind) {
    case Kind::Anchor:
      apply_anchor_attributes(node, box, state);
      process_children(children, box, state, out, depth);
      break;
    case Kind::BlockQuote:
      flush_text_box(out, box, incoming);
      // Stops at 255; a plain increment would wrap to 0 and turn a deeply nested quote into
      // unquoted text.
      state.quote_nesting = static_cast<std::uint8_t>(
          state.quote_nesting == UINT8_MAX ? UINT8_MAX : state.quote_nesting + 1);
      state.indent += 20.0F;
      process_children(children, box, state, out, depth);
      flush_text_box(out, box, state);
      // Holds only for a quote that is in no other quote or list, since those raise the indent by
      // 20. Nested quotes thus share the one gap after the outermost block.
      if (incoming.indent == 0.0F) {
        push_spacer(out);
      }
      break;
    case Kind::BoldOrStrong:
      state.bold = true;
      process_children(children, box, state, out, depth);
      break;
    case Kind::Break:
      flush_text_box(out, box, incoming);
      break;
    case Kind::Code:
      state.code = true;
      process_children(children, box, state, out, depth);
      break;
    case Kind::Details:
      if (auto section = build_section(node, incoming, depth)) {
        out.emplace_back(std::move(*section));
      }
      break;
    case Kind::Div:
      // Comes before apply_align, which would otherwise realign the text in front of the Div.
      flush_text_box(out, box, incoming);
      apply_align(node, box, state);
      process_children(children, box, state, out, depth);
      flush_text_box(out, box, state);
      break;
    case Kind::EmphasisOrItalic:
      state.italic = true;
      process_children(children, box, state, out, depth);
      break;
    case Kind::Header:
      // The order of these steps matters: the flush ends the preceding text, apply_header works on
      // the new box, the anchor needs the children's text in place, and the closing flush moves
      // the box away.
      flush_text_box(out, box, incoming);
      push_spacer(out);
      apply_header(node, box, state);
      process_children(children, box, state, out, depth);
      heading_anchor(box);
      flush_text_box(out, box, state);
      push_spacer(out);
      break;
    case Kind::HorizontalRuler:
      out.emplace_back(Spacer{5.0F, true});
      break;
    case Kind::Picture:
      // A request without a usable source has been logged or was empty, and nothing is placed for
      // it.
      if (const auto request = picture_request(node, incoming)) {
        place_image(*request, out);
      }
      break;
    case Kind::Image:
      if (const auto request = image_request(node, incoming.align, incoming)) {
        place_image(*request, out);
      }
      break;
    case Kind::Input:
      apply_checkbox(node, box);
      process_children(children, box, state, out, depth);
      break;
    case Kind::OrderedList:
    case Kind::UnorderedList:
      process_list(node, box, incoming, out, depth);
      break;
    case Kind::Paragraph:
      // There is no flush before the children, so what the box already holds stays on the
      // paragraph's first line. In a list item that wraps its text in a paragraph, the marker "1.
      // " and the text "one" end up in the same box.
      apply_align(node, box, state);
      process_children(children, box, state, out, depth);
      flush_text_box(out, box, state);
      push_spacer(out);
      break;
    case Kind::PreformattedText:
      // Background and code mark belong to the box, so the text in front has to leave it first.
      flush_text_box(out, box, incoming);
      apply_background(node, box);
      state.preformatted = true;
      box.is_code_block = true;
      process_children(children, box, state, out, depth);
      flush_text_box(out, box, state);
      push_spacer(out);
      break;
    case Kind::Section:
      break;
    case Kind::Small:
      state.small = true;
      process_children(children, box, state, out, depth);
      break;
    case Kind::Span:
      apply_span_styles(node, state);
      process_children(children, box, state, out, depth);
      break;
    case Kind::Strikethrough:
      state.strikethrough = true;
      process_children(children, box, state, out, depth);
      break;
    case Kind::Table: {
      Table table = build_table(node, incoming, depth);
      push_spacer(out);
      out.emplace_back(std::move(table));
      push_spacer(out);
      break;
    }
    case Kind::Underline:
      state.underline = true;
      process_children(children, box, state, out, depth);
      break;
    case Kind::Source:
    case Kind::ListItem:
    case Kind::Summary:
    case Kind::TableBody:
    case Kind::TableHead:
    case Kind::TableDataCell:
    case Kind::TableHeader:
    case Kind::TableRow:
    case Kind::Root:
      log_misplaced(node.tag.kind);
      break;
  }
}

// Numbers an ordered list's item as "3. " and gives others a middle dot. An item whose very first
// child is a checkbox input gets no marker, as the checkbox takes its place; with anything in
// front of the input the marker is written as well.
void Ast::list_item_marker(const HirNode& list, const HirNode& item, std::uint64_t number,
                           TextBox& box) const {
  if (!item.content.empty()) {
    if (const auto* first = item.content.front().node()) {
      const HirNode& child = node_at(*first);
      if (child.tag.kind == Kind::Input && has_attr<Attr::IsCheckbox>(child)) {
        return;
      }
    }
  }
  TextRun marker = plain_run(list.tag.kind == Kind::OrderedList ? std::to_string(number) + ". "
                                                                  : std::string("\xC2\xB7 "));
  marker.bold = true;
  box.texts.push_back(std::move(marker));
}

// Gives each item its own box or boxes, one indent step further in. Loose text and tags other than
// ListItem are skipped without using up a number: a list starting at 4 with a stray tag between
// two items shows "4. " and "5. ".
void Ast::process_list(const HirNode& node, TextBox& box, const InheritedState& incoming,
                       Output& out, std::size_t depth) {
  const auto* start = last_attr<Attr::Start>(node);
  std::uint64_t number = start != nullptr ? start->value : 1;
  flush_text_box(out, box, incoming);
  InheritedState state = incoming;
  state.indent += 20.0F;
  for (const auto& child : node.content) {
    const auto* index = child.node();
    if (index == nullptr) {
      continue;
    }
    const HirNode& item = node_at(*index);
    if (item.tag.kind != Kind::ListItem) {
      logger()->warn("Only ListItems can be inside an List");
      continue;
    }
    // The item sits one level below the list, and its children are walked directly without passing
    // through process_node, so the limit has to be tested here. Such an item keeps its text but
    // gets no marker and no number.
    if (depth + 1 > kMaxDepth) {
      push_plain_subtree(item, box, state);
      flush_text_box(out, box, state);
      continue;
    }
    if (const auto* anchor = first_attr<Attr::Anchor>(item)) {
      box.anchor = anchor->value;
    }
    list_item_marker(node, item, number, box);
    process_children(Content(item.content), box, state, out, depth + 1);
    flush_text_box(out, box, state);
    ++number;
  }
  // Exactly 20 means that the list began at indent 0. A nested list stands at 40 or more and
  // leaves the gap to the outermost one.
  if (state.indent == 20.0F) {
    push_spacer(out);
  }
}

// The list of a table cell or a summary. With no output to flush to, the items follow one another
// in the caller's box, told apart by their markers. Skipping, numbering and the depth test work as
// in process_list, and a change to one usually belongs in both.
void Ast::process_list_inline(const HirNode& node, TextBox& box, const InheritedState& incoming,
                              std::size_t depth) {
  const auto* start = last_attr<Attr::Start>(node);
  std::uint64_t number = start != nullptr ? start->value : 1;
  InheritedState state = incoming;
  state.indent += 20.0F;
  for (const auto& child : node.content) {
    const auto* index = child.node();
    if (index == nullptr) {
      continue;
    }
    const HirNode& item = node_at(*index);
    if (item.tag.kind != Kind::ListItem) {
      logger()->warn("Only ListItems can be inside an List");
      continue;
    }
    if (depth + 1 > kMaxDepth) {
      push_plain_subtree(item, box, state);
      continue;
    }
    if (const auto* anchor = first_attr<Attr::Anchor>(item)) {
      box.anchor = anchor->value;
    }
    list_item_marker(node, item, number, box);
    process_inline(Content(item.content), box, state, depth + 1);
    ++number;
  }
}

// Builds the body in an output list of its own, so that its elements belong to the section and not
// to the surrounding output. The summary is a single box filled by the inline walk. The section
// starts hidden, and a node without content gives none.
std::optional<Section> Ast::build_section(const HirNode& node, const InheritedState& incoming,
                                          std::size_t depth) {
  if (node.content.empty()) {
    return std::nullopt;
  }
  TextBox summary = TextBox::make({}, hidpi_scale_);
  Content body_content(node.content);
  const auto* first = node.content.front().node();
  // Only a Summary in first place becomes the title. Otherwise the title reads "Details" and the
  // whole content is taken as the body.
  if (first != nullptr && node_at(*first).tag.kind == Kind::Summary) {
    if (depth + 1 > kMaxDepth) {
      push_plain_subtree(node_at(*first), summary, incoming);
    } else {
      process_inline(Content(node_at(*first).content), summary, incoming, depth + 1);
    }
    // Cuts the summary off; the body walk would otherwise meet it and log it as misplaced.
    body_content = body_content.subspan(1);
  } else {
    push_text(summary, incoming, "Details");
  }
  TextBox body_box = TextBox::make({}, hidpi_scale_);
  Output body;
  const InheritedState state = incoming;
  process_children(body_content, body_box, state, body, depth);
  // Saves the text that follows the last block tag of the body, which is still waiting in
  // body_box.
  flush_text_box(body, body_box, state);
  Section section;
  section.elements = positioned(std::move(body));
  section.summary = std::make_unique<PositionedElement>(Element(std::move(summary)));
  section.hidpi_scale = hidpi_scale_;
  section.set_hidden(true);
  return section;
}

// Rows from heads, from bodies and from directly under the table end up in one list in document
// order, so a head row differs only through its cells. Each cell is a single box filled by the
// inline walk.
Table Ast::build_table(const HirNode& node, const InheritedState& incoming, std::size_t depth) {
  Table table;
  auto add_row = [&](const HirNode& row) {
    // Counts the row's tags to reserve room in one step. A tag that is no cell is counted as well,
    // so the number is an upper bound.
    std::size_t cells = 0;
    for (const auto& cell_item : row.content) {
      if (cell_item.node() != nullptr) {
        ++cells;
      }
    }
    table.rows.emplace_back().reserve(cells);
    for (const auto& cell_item : row.content) {
      const auto* index = cell_item.node();
      if (index == nullptr) {
        continue;
      }
      const HirNode& cell = node_at(*index);
      if (cell.tag.kind != Kind::TableHeader && cell.tag.kind != Kind::TableDataCell) {
        logger()->warn("Only TableHeader and TableDataCell can be inside an TableRow, found: {}",
                       cell.tag.debug_name());
        continue;
      }
      // Starts from the table's state for each cell, so that align and bold of one cell don't
      // reach the next.
      InheritedState state = incoming;
      TextBox box = TextBox::make({}, hidpi_scale_);
      apply_align(cell, box, state);
      state.bold = state.bold || cell.tag.kind == Kind::TableHeader;
      // The levels run table, head or body, row, cell: for a table at depth 5 the cell counts as
      // depth 8. A row directly under the table is counted the same way.
      if (depth + 3 > kMaxDepth) {
        push_plain_subtree(cell, box, state);
      } else {
        process_inline(Content(cell.content), box, state, depth + 3);
      }
      table.rows.back().push_back(std::move(box));
    }
  };
  for (const auto& child : node.content) {
    const auto* index = child.node();
    if (index == nullptr) {
      continue;
    }
    const HirNode& part = node_at(*index);
    if (part.tag.kind == Kind::TableHead || part.tag.kind == Kind::TableBody) {
      for (const auto& row_item : part.content) {
        const auto* row_index = row_item.node();
        if (row_index == nullptr) {
          continue;
        }
        const HirNode& row = node_at(*row_index);
        if (row.tag.kind == Kind::TableRow) {
          add_row(row);
        } else {
          logger()->warn("Only TableRows can be inside an TableHead or TableBody, found {}",
                         row.tag.debug_name());
        }
      }
    } else if (part.tag.kind == Kind::TableRow) {
      add_row(part);
    } else {
      logger()->warn(
          "Only TableHead, TableBody, TableRow and TableFoot can be inside an table, found: {}",
          part.tag.debug_name());
    }
  }
  return table;
}

// align is the fallback for an image without an Align of its own. Attributes are taken in order
// and later ones win; width and height share the one size field, so whichever comes last is kept.
std::optional<ImageRequest> Ast::image_request(const HirNode& node, std::optional<Align> align,
                                               const InheritedState& state) const {
  ImageRequest request;
  request.align = align;
  std::optional<std::string> source;
  for (const auto& attr : node.attributes) {
    if (const auto* a = std::get_if<Attr::Align>(&attr.value)) {
      request.align = a->value;
    } else if (const auto* w = std::get_if<Attr::Width>(&attr.value)) {
      request.size = ImageSize::px_width(w->value);
    } else if (const auto* h = std::get_if<Attr::Height>(&attr.value)) {
      request.size = ImageSize::px_height(h->value);
    } else if (const auto* src = std::get_if<Attr::Src>(&attr.value)) {
      source = src->value;
    }
  }
  // Tests only whether a Src attribute was found; an empty one passes.
  if (!source) {
    logger()->warn("Invalid <img>: {}", "Missing `src` link for <picture>");
    return std::nullopt;
  }
  request.source = std::move(*source);
  if (state.link) {
    request.link = *state.link;
  }
  request.preference = preference_;
  request.hidpi_scale = hidpi_scale_;
  return request;
}

// The last Source or Image child supplies the main source, and the ones before it the variants.
// With a dark a.png, a light b.png and then an image c.png, the request gets source c.png, dark
// a.png and light b.png. This takes two passes, because which child is last is known only after
// the first.
std::optional<ImageRequest> Ast::picture_request(const HirNode& node,
                                                 const InheritedState& state) const {
  const HirNode* last = nullptr;
  std::size_t last_position = 0;
  for (std::size_t i = 0; i < node.content.size(); ++i) {
    if (const auto* index = node.content[i].node()) {
      const HirNode& child = node_at(*index);
      if (child.tag.kind == Kind::Source || child.tag.kind == Kind::Image) {
        last = &child;
        last_position = i;
      }
    }
  }
  if (last == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> dark;
  std::optional<std::string> light;
  // Stops short of the last candidate, so that the main picture doesn't also count as a variant.
  for (std::size_t i = 0; i < last_position; ++i) {
    const auto* index = node.content[i].node();
    if (index == nullptr) {
      continue;
    }
    const HirNode& candidate = node_at(*index);
    if (candidate.tag.kind != Kind::Source && candidate.tag.kind != Kind::Image) {
      continue;
    }
    const auto* media = last_attr<Attr::Media>(candidate);
    const auto* srcset = last_attr<Attr::SrcSet>(candidate);
    // A candidate needs both a scheme and a srcset. Of two candidates for the same scheme the
    // later one replaces the earlier.
    if (media != nullptr && srcset != nullptr) {
      (media->value == ColorScheme::Dark ? dark : light) = srcset->value;
    } else {
      logger()->info("Skipping <source> tag. Missing either srcset or known media");
    }
  }
  std::optional<Align> align = state.align;
  if (const auto* own = first_attr<Attr::Align>(node)) {
    align = own->value;
  }
  // Without a Src on that last child there is no request at all, even when variants were found.
  auto request = image_request(*last, align, state);
  if (request) {
    request->dark_source = std::move(dark);
    request->light_source = std::move(light);
  }
  return request;
}

// A centred or right-aligned image stands alone with a gap after it. Others join the Row at the
// end of the output if there is one, so consecutive images share a row, and any other element put
// in between starts a new one. The align tested is the one on the image that load_image_ returned.
void Ast::place_image(const ImageRequest& request, Output& out) const {
  Image image = load_image_(request);
  const Align align = image.align;
  if (align == Align::Center || align == Align::Right) {
    out.emplace_back(std::move(image));
    push_spacer(out);
    return;
  }
  if (!out.empty()) {
    if (auto* row = std::get_if<Row>(&out.back())) {
      row->elements.emplace_back(Element(std::move(image)));
      return;
    }
  }
  Row row;
  row.hidpi_scale = hidpi_scale_;
  row.elements.emplace_back(Element(std::move(image)));
  out.emplace_back(std::move(row));
}

// Takes no output list, unlike process_children, for places that can hold just one TextBox.
void Ast::process_inline(Content content, TextBox& box, const InheritedState& state,
                         std::size_t depth) {
  for (const auto& child : content) {
    if (const auto text = child.text()) {
      push_text(box, state, *text);
    } else {
      process_inline_node(node_at(*child.node()), box, state, depth + 1);
    }
  }
}

// The inline counterpart of process_node. Tags change the state in the same way, but nothing is
// flushed, so block tags act on the shared box: of two paragraphs in one cell, the later one
// decides the align. A new tag kind needs a case in both switches.
void Ast::process_inline_node(const HirNode& node, TextBox& box, const InheritedState& incoming,
                              std::size_t depth) {
  if (depth > kMaxDepth) {
    push_plain_subtree(node, box, incoming);
    return;
  }
  const Content children(node.content);
  InheritedState state = incoming;
  switch (node.tag.kind) {
    case Kind::Anchor:
      apply_anchor_attributes(node, box, state);
      process_inline(children, box, state, depth);
      break;
    case Kind::BlockQuote:
      state.quote_nesting = static_cast<std::uint8_t>(
          state.quote_nesting == UINT8_MAX ? UINT8_MAX : state.quote_nesting + 1);
      state.indent += 20.0F;
      process_inline(children, box, state, depth);
      break;
    case Kind::BoldOrStrong:
    case Kind::EmphasisOrItalic:
    case Kind::Underline:
    case Kind::Strikethrough:
    case Kind::Small:
    case Kind::Code:
      // The six kinds differ only in the flag they set; default stands for Code, the one left over
      // from the outer labels.
      switch (node.tag.kind) {
        case Kind::BoldOrStrong:
          state.bold = true;
          break;
        case Kind::EmphasisOrItalic:
          state.italic = true;
          break;
        case Kind::Underline:
          state.underline = true;
          break;
        case Kind::Strikethrough:
          state.strikethrough = true;
          break;
        case Kind::Small:
          state.small = true;
          break;
        default:
          state.code = true;
          break;
      }
      process_inline(children, box, state, depth);
      break;
    case Kind::Break:
    case Kind::HorizontalRuler:
    case Kind::Section:
      break;
    // A text box can't hold a section, so the result is dropped. What the build does on the way
    // still happens, such as its log lines and the heading slugs it takes from slugs_.
    case Kind::Details:
      (void)build_section(node, incoming, depth);
      break;
    case Kind::Div:
    case Kind::Paragraph:
      apply_align(node, box, state);
      process_inline(children, box, state, depth);
      break;
    case Kind::Header:
      apply_header(node, box, state);
      process_inline(children, box, state, depth);
      heading_anchor(box);
      break;
    // Runs only for the checks and their log lines. load_image_ isn't called here, so the image is
    // neither loaded nor shown.
    case Kind::Image:
      (void)image_request(node, incoming.align, incoming);
      break;
    case Kind::Picture:
      (void)picture_request(node, incoming);
      break;
    case Kind::Input:
      apply_checkbox(node, box);
      process_inline(children, box, state, depth);
      break;
    case Kind::OrderedList:
    case Kind::UnorderedList:
      process_list_inline(node, box, incoming, depth);
      break;
    case Kind::PreformattedText:
      apply_background(node, box);
      state.preformatted = true;
      box.is_code_block = true;
      process_inline(children, box, state, depth);
      break;
    case Kind::Span:
      apply_span_styles(node, state);
      process_inline(children, box, state, depth);
      break;
    // A nested table is built and dropped in the same way, since a cell can't hold it.
    case Kind::Table:
      (void)build_table(node, incoming, depth);
      break;
    case Kind::Source:
    case Kind::ListItem:
    case Kind::Summary:
    case Kind::TableBody:
    case Kind::TableHead:
    case Kind::TableDataCell:
    case Kind::TableHeader:
    case Kind::TableRow:
    case Kind::Root:
      log_misplaced(node.tag.kind);
      break;
  }
}

// Parses the text, interprets the tree and returns the elements as one list, leaving the queue
// empty. The direct route is open only when queue is the one the Ast was built with; otherwise the
// Ast writes to its own queue, and the result is what the given queue holds.
std::vector<PositionedElement> interpret_html(std::string_view html, Ast& ast,
                                              ElementQueue& queue) {
  Hir hir;
  hir.reserve_for(html.size());
  html::tokenize(html, hir);
  if (ast.queue_.get() == &queue) {
    // What was queued before comes first, as it would out of the queue; the new elements
    // go straight to the list instead of through the queue.
    std::vector<Element> earlier;
    {
      const std::lock_guard lock(queue.mutex);
      // Swapping with an empty vector takes the elements out in constant time, so the lock is held
      // only briefly.
      earlier.swap(queue.elements);
    }
    std::vector<PositionedElement> out = positioned(std::move(earlier));
    ast.interpret_to(hir, &out);
    return out;
  }
  ast.interpret(hir);
  std::vector<Element> elements;
  {
    const std::lock_guard lock(queue.mutex);
    elements.swap(queue.elements);
  }
  return positioned(std::move(elements));
}

}  // namespace folioview::quillet::interpreter
