#include "quillet/markdown/converter.hpp"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zorvan/common/logging.hpp"

namespace folioview::quillet::markdown {

namespace {

// One row of a lookup table. Rows must be sorted by `name` in byte order, because lookup does a
// binary search over them.
struct NamedText {
  const char* name;
  const char* text;
};

#include "markdown_tables.inc"

// The logger is fetched on the first call and kept for the life of the process.
const auto& logger() {
  static const auto log = zorvan::log::get("folioview::markdown_parser");
  return log;
}

// Returns a view into the table row, so nothing is allocated. An empty view means the name was not
// found, which is how decode_entity and replace_shortcodes read it.
std::string_view lookup(const NamedText* begin, const NamedText* end, std::string_view name) {
  const auto* found = std::lower_bound(
      begin, end, name, [](const NamedText& entry, std::string_view key) { return entry.name < key; });
  // lower_bound gives the first row not less than the key, which may be a different name or the
  // end, so equality still has to be checked.
  if (found != end && std::string_view(found->name) == name) {
    return found->text;
  }
  return {};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Zero, surrogates and values past U+10FFFF have no valid encoding here and become U+FFFD. For
// example, 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += kReplacement;
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// md4c hands entities over verbatim ("&amp;", "&#35;", "&#x22;"); unknown names stay text.
std::string decode_entity(std::string_view entity) {
  std::string out;
  if (entity.size() >= 4 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    std::uint32_t cp = 0;
    bool too_big = false;
    // Starts after "&#" or "&#x" and stops before the ";". "&#35;" reads 3 and then 35, which is
    // "#"; "&#x22;" reads 2 and then 0x22, a double quote.
    for (std::size_t i = hex ? 3 : 2; i + 1 < entity.size(); ++i) {
      const char c = entity[i];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else {
        // Only A to F are left at this point, since md4c reports a numeric entity only when its
        // digits are valid.
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      }
      cp = cp * (hex ? 16 : 10) + digit;
      // The flag is sticky because `cp` may wrap on later digits. The first value over the limit
      // still fits in 32 bits, so the crossing is noticed.
      too_big = too_big || cp > 0x10FFFF;
    }
    append_utf8(out, too_big ? 0 : cp);
    return out;
  }
  // Drops the "&" and the ";", so "&amp;" is looked up as "amp".
  const auto name = entity.substr(1, entity.size() >= 2 ? entity.size() - 2 : 0);
  const auto text = lookup(std::begin(kEntities), std::end(kEntities), name);
  if (text.empty()) {
    return std::string(entity);
  }
  return std::string(text);
}

// Appends unchanged runs in one piece and breaks only at the four special characters. The single
// quote is left alone, so attributes filled through this function must be delimited by double
// quotes.
void escape_html(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* replacement = nullptr;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      default:
        continue;
    }
    out.append(text.substr(start, i - start));
    out += replacement;
    start = i + 1;
  }
  out.append(text.substr(start));
}

bool url_safe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // strchr also matches the terminating zero of its string, so c == 0 needs its own test. "%" is
  // in the list so that escapes already present in a URL are not encoded twice.
  return std::strchr("-_.+!*(),%#@?=;:/$~", c) != nullptr && c != 0;
}

// Writes a URL for use inside a double-quoted attribute, so "&" and the single quote become HTML
// entities while other bytes outside the list are percent-encoded. A space becomes %20, and the
// two UTF-8 bytes C3 A9 become %C3%A9.
void escape_url(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (url_safe(c)) {
      out += ch;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// Joins the pieces md4c splits an attribute into, decoding entities on the way. The result is
// plain text: the caller must still escape it for HTML or for a URL.
std::string attribute_text(const MD_ATTRIBUTE& attr) {
  std::string out;
  if (attr.text == nullptr || attr.size == 0 || attr.substr_offsets == nullptr) {
    return out;
  }
  // md4c ends the offsets with one equal to attr.size, which stops the loop and makes reading
  // offset i + 1 valid for the last piece.
  for (unsigned i = 0; attr.substr_offsets[i] < attr.size; ++i) {
    const std::string_view piece(attr.text + attr.substr_offsets[i],
                                 attr.substr_offsets[i + 1] - attr.substr_offsets[i]);
    switch (attr.substr_types[i]) {
      case MD_TEXT_ENTITY:
        out += decode_entity(piece);
        break;
      case MD_TEXT_NULLCHAR:
        out += kReplacement;
        break;
      default:
        out += piece;
        break;
    }
  }
  return out;
}

// Keeps entities undecoded, so flush_link can compare the destination with link text that is also
// undecoded.
std::string raw_attribute(const MD_ATTRIBUTE& attr) {
  return attr.text == nullptr ? std::string() : std::string(attr.text, attr.size);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Bytes of multi-byte UTF-8 characters are never punctuation here, so smarten treats accented
// letters like any other letter.
bool is_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && std::ispunct(u) != 0;
}

// Smart punctuation over one text piece. `prev` is the character before the piece (a
// space at the start of a block); decisions look at one character either side.
void smarten(std::string& out, std::string_view text, char prev) {
  // Reading past the end yields a space, so a quote that ends the piece is judged as if a space
  // followed.
  const auto at = [&](std::size_t i) -> char {
    return i < text.size() ? text[i] : ' ';
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const char before = i == 0 ? prev : text[i - 1];
    if (c == '"' || c == '\'') {
      const char after = at(i + 1);
      // A quote can open when it leans on what follows and close when it leans on what precedes.
      // In don't both hold, and since "n" is not an opening bracket the mark becomes a closing
      // quote, which is the apostrophe.
      const bool left = !is_space(after) && (!is_punct(after) || is_space(before) || is_punct(before));
      const bool right = !is_space(before) && (!is_punct(before) || is_space(after) || is_punct(after));
      const bool opens = left && (!right || before == '(' || before == '[');
      if (c == '"') {
        // A double quote that can neither open nor close, such as one between two spaces, becomes
        // an opening mark; a single quote in that place becomes the closing one.
        out += opens || !right ? "\xE2\x80\x9C" : "\xE2\x80\x9D";
      } else {
        out += opens ? "\xE2\x80\x98" : "\xE2\x80\x99";
      }
      ++i;
    } else if (c == '.' && at(i + 1) == '.' && at(i + 2) == '.') {
      out += "\xE2\x80\xA6";
      i += 3;
    } else if (c == '-' && at(i + 1) == '-') {
      std::size_t n = 0;
      while (i + n < text.size() && text[i + n] == '-') {
        ++n;
      }
      std::size_t em = 0;
      std::size_t en = 0;
      // Spends the whole run on dashes, an em dash using three hyphens and an en dash two, and
      // prefers a single kind. Runs of 3 and 6 give em dashes only; 2, 4 and 8 give en dashes
      // only; 5 gives one em and one en.
      if (n % 3 == 0) {
        em = n / 3;
      } else if (n % 2 == 0) {
        en = n / 2;
      } else if (n % 3 == 2) {
        em = (n - 2) / 3;
        en = 1;
      } else {
        // Reached only by odd runs that leave 1 when divided by 3, so the smallest is 7 and n - 4
        // cannot wrap. Seven hyphens give one em dash and two en dashes.
        em = (n - 4) / 3;
        en = 2;
      }
      for (std::size_t k = 0; k < em; ++k) {
        out += "\xE2\x80\x94";
      }
      for (std::size_t k = 0; k < en; ++k) {
        out += "\xE2\x80\x93";
      }
      i += n;
    } else {
      out += c;
      ++i;
    }
  }
}

bool shortcode_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// Replaces ":name:" where the name is known and copies everything else unchanged, including
// unknown names with their colons.
std::string replace_shortcodes(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ':') {
      std::size_t j = i + 1;
      while (j < text.size() && shortcode_char(text[j])) {
        ++j;
      }
      if (j < text.size() && text[j] == ':' && j > i + 1) {
        const auto emoji = emoji_for_shortcode(text.substr(i + 1, j - i - 1));
        if (!emoji.empty()) {
          out += emoji;
          i = j + 1;
          continue;
        }
      }
      // Copies up to but not including the character at j, because a colon there may open the next
      // name. In "a:b:smile:" the text ":b" is copied and the search resumes at ":smile:". j is at
      // least i + 1, so the loop always advances.
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

// Holds the state of one conversion. Whatever a callback pushes on closers_ when entering must
// match what the leave callback pops, since leaving does not check which tag it closes. `source`
// and `options` are kept by reference and must outlive the writer.
class HtmlWriter {
 public:
  HtmlWriter(std::string_view source, const ConverterOptions& options)
      : source_(source),
        options_(options),
        budget_(options.output_budget != 0 ? options.output_budget
                                           : default_output_budget(source.size())) {
    out_.reserve(source.size() + source.size() / 4);
  }

  // Call it once, after md_parse has returned, because it moves the output out. An exceeded budget
  // is tested first: the callbacks then stopped the parse themselves, so a nonzero result is
  // expected and gets no second warning.
  std::string finish(int parse_result) {
    if (over_budget_) {
      logger()->warn("Markdown output passed {} bytes; the rest of the document stays plain text",
                     budget_);
      // Closers are written innermost first, so the tags already opened stay balanced before the
      // plain remainder begins.
      while (!closers_.empty()) {
        out_ += closers_.back();
        closers_.pop_back();
      }
      cr();
      out_ += "<p>";
      // furthest_ is the end of the last text accepted, so the piece that was refused is still
      // part of this remainder. It appears as Markdown source, with its marks visible.
      escape_html(out_, source_.substr(std::min(furthest_, source_.size())));
      out_ += "</p>\n";
    } else if (parse_result != 0) {
      logger()->warn("Markdown parser stopped with code {}", parse_result);
    }
    return std::move(out_);
  }

  // md4c takes plain function pointers, so these static functions recover the writer from the user
  // pointer given to md_parse. A nonzero return makes md4c stop.
  static int enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    return static_cast<HtmlWriter*>(self)->on_block(type, detail, true);
  }
  static int leave_block(MD_BLOCKTYPE type, void* detail, void* self) {
    return static_cast<HtmlWriter*>(self)->on_block(type, detail, false);
  }
  static int enter_span(MD_SPANTYPE type, void* detail, void* self) {
    return static_cast<HtmlWriter*>(self)->on_span(type, detail, true);
  }
  static int leave_span(MD_SPANTYPE type, void* detail, void* self) {
    return static_cast<HtmlWriter*>(self)->on_span(type, detail, false);
  }
  static int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    return static_cast<HtmlWriter*>(self)->on_text(type, std::string_view(text, size));
  }

 private:
  // The text is a copy because it is written only after the callback that delivered it has
  // returned.
  struct PendingText {
    MD_TEXTTYPE type;
    std::string text;
  };

  // Runs at the start of each block, span and text callback, so a single callback may still
  // overshoot the limit. Highlighter output is not charged; it is part of out_, so the subtraction
  // cannot go below zero.
  bool check_budget() {
    if (out_.size() - highlighted_bytes_ > budget_) {
      over_budget_ = true;
    }
    return over_budget_;
  }

  // Starts a new line unless the output is empty or already at the start of one, so repeated calls
  // add no blank lines.
  void cr() {
    if (!out_.empty() && out_.back() != '\n') {
      out_ += '\n';
    }
  }

  void open(std::string_view tag, std::string closer) {
    out_ += tag;
    closers_.push_back(std::move(closer));
  }
  void close() {
    if (!closers_.empty()) {
      out_ += closers_.back();
      closers_.pop_back();
    }
  }

  static const char* align_attr(MD_ALIGN align) {
    switch (align) {
      case MD_ALIGN_LEFT:
        return " align=\"left\"";
      case MD_ALIGN_CENTER:
        return " align=\"center\"";
      case MD_ALIGN_RIGHT:
        return " align=\"right\"";
      default:
        return "";
    }
  }

  int on_block(MD_BLOCKTYPE type, void* detail, bool enter) {
    if (check_budget()) {
      return 1;
    }
    // Resets the context on both entering and leaving, so a quote at the start of a block is
    // judged as if it followed a space.
    prev_char_ = ' ';
    if (!enter) {
      if (type == MD_BLOCK_CODE) {
        finish_code_block();
        return 0;
      }
      // Entering a document or raw HTML block pushes no closer, so leaving one must not pop; that
      // would close an outer element too early.
      if (type != MD_BLOCK_DOC && type != MD_BLOCK_HTML) {
        if (type == MD_BLOCK_QUOTE || type == MD_BLOCK_UL || type == MD_BLOCK_OL) {
          cr();
        }
        close();
      }
      return 0;
    }
    switch (type) {
      case MD_BLOCK_DOC:
      case MD_BLOCK_HTML:
        cr();
        break;
      case MD_BLOCK_QUOTE:
        cr();
        open("<blockquote>\n", "</blockquote>\n");
        break;
      case MD_BLOCK_UL:
        cr();
        open("<ul>\n", "</ul>\n");
        break;
      case MD_BLOCK_OL: {
        cr();
        const auto* ol = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
        // The start attribute is written only when it differs from the HTML default of 1.
        if (ol->start == 1) {
          open("<ol>\n", "</ol>\n");
        } else {
          open("<ol start=\"" + std::to_string(ol->start) + "\">\n", "</ol>\n");
        }
        break;
      }
      case MD_BLOCK_LI: {
        cr();
        open("<li>", "</li>\n");
        const auto* li = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
        if (li->is_task != 0) {
          out_ += li->task_mark == ' ' ? "<input type=\"checkbox\" disabled=\"\" />"
                                       : "<input type=\"checkbox\" checked=\"\" disabled=\"\" />";
        }
        break;
      }
      case MD_BLOCK_HR:
        cr();
        out_ += "<hr />\n";
        // A rule has no closing tag, but its leave callback still pops one entry, so an empty one
        // is pushed.
        closers_.emplace_back();
        break;
      case MD_BLOCK_H: {
        cr();
        const auto level = std::to_string(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level);
        open("<h" + level + ">", "</h" + level + ">\n");
        break;
      }
      case MD_BLOCK_CODE:
        cr();
        start_code_block(*static_cast<const MD_BLOCK_CODE_DETAIL*>(detail));
        break;
      case MD_BLOCK_P:
        cr();
        open("<p>", "</p>\n");
        break;
      case MD_BLOCK_TABLE:
        cr();
        open("<table>\n", "</table>\n");
        break;
      case MD_BLOCK_THEAD:
        open("<thead>\n", "</thead>\n");
        break;
      case MD_BLOCK_TBODY:
        open("<tbody>\n", "</tbody>\n");
        break;
      case MD_BLOCK_TR:
        open("<tr>\n", "</tr>\n");
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        const std::string name = type == MD_BLOCK_TH ? "th" : "td";
        const auto* cell = static_cast<const MD_BLOCK_TD_DETAIL*>(detail);
        open("<" + name + align_attr(cell->align) + ">", "</" + name + ">\n");
        break;
      }
    }
    return 0;
  }

  void start_code_block(const MD_BLOCK_CODE_DETAIL& code) {
    in_code_block_ = true;
    code_text_.clear();
    code_language_ = attribute_text(code.lang);
    // Indented code has no fence character and is never sent to the highlighter.
    highlight_ = options_.highlighter != nullptr && code.fence_char != 0;
    // When highlighting, the opening tag waits, because the highlighter's own markup may replace
    // it. The closer is pushed in both cases, and finish_code_block either writes or discards it.
    if (!highlight_) {
      write_code_open();
    }
    closers_.emplace_back("</code></pre>\n");
  }

  void write_code_open() {
    out_ += "<pre><code";
    if (!code_language_.empty()) {
      out_ += " class=\"language-";
      escape_html(out_, code_language_);
      out_ += '"';
    }
    out_ += '>';
  }

  void finish_code_block() {
    in_code_block_ = false;
    if (highlight_) {
      highlight_ = false;
      auto html = options_.highlighter->highlight(code_text_, code_language_,
                                                  options_.highlight_theme);
      if (html) {
        // The highlighter's markup replaces the whole element, so the waiting "</code></pre>" is
        // dropped rather than written.
        closers_.pop_back();
        const auto before = out_.size();
        out_ += *html;
        cr();
        highlighted_bytes_ += out_.size() - before;
        return;
      }
      // Without a result from the highlighter the block falls back to plain code: the delayed
      // opening tag, the escaped text, then the closer.
      write_code_open();
      escape_html(out_, code_text_);
    }
    close();
  }

  int on_span(MD_SPANTYPE type, void* detail, bool enter) {
    if (check_budget()) {
      return 1;
    }
    // An alt attribute holds text only, so spans inside an image write no tags and push no
    // closers. Nested images are merely counted, and only the outermost end writes the tail: "![a
    // *b*](u)" gets the alt text "a b".
    if (image_nesting_ > 0) {
      if (type == MD_SPAN_IMG) {
        if (enter) {
          ++image_nesting_;
        } else if (--image_nesting_ == 0) {
          close();
        }
      }
      return 0;
    }
    // Any span callback other than the link's own end shows that the link holds more than bare
    // text, so it is no autolink and the held pieces are written before the new tag.
    if (link_buffering_) {
      if (!enter && type == MD_SPAN_A) {
        flush_link(true);
        close();
        return 0;
      }
      flush_link(false);
    }
    if (!enter) {
      close();
      return 0;
    }
    switch (type) {
      case MD_SPAN_EM:
        open("<em>", "</em>");
        break;
      case MD_SPAN_STRONG:
        open("<strong>", "</strong>");
        break;
      case MD_SPAN_DEL:
        open("<del>", "</del>");
        break;
      case MD_SPAN_CODE:
        open("<code>", "</code>");
        break;
      case MD_SPAN_U:
        open("<u>", "</u>");
        break;
      case MD_SPAN_A: {
        const auto* a = static_cast<const MD_SPAN_A_DETAIL*>(detail);
        out_ += "<a href=\"";
        // The entities are decoded first and the result is then escaped for a URL, so "&amp;" in a
        // destination is not escaped twice.
        escape_url(out_, attribute_text(a->href));
        out_ += '"';
        write_title(a->title);
        open(">", "</a>");
        if (options_.smart_punctuation || options_.emoji_shortcodes) {
          // An autolink's text is its destination: it is held back until the span ends.
          link_buffering_ = true;
          link_href_ = raw_attribute(a->href);
          pending_.clear();
        }
        break;
      }
      case MD_SPAN_IMG: {
        const auto* img = static_cast<const MD_SPAN_IMG_DETAIL*>(detail);
        out_ += "<img src=\"";
        escape_url(out_, attribute_text(img->src));
        out_ += "\" alt=\"";
        // The alt text arrives through later callbacks, so everything after it is prepared now and
        // pushed as the closer. "![a](u "t")" ends with the quote closing alt, then title="t" and
        // the end of the tag.
        std::string tail = "\"";
        {
          std::string title;
          // write_title appends to out_, so out_ is swapped with an empty string to catch the
          // title, then swapped back.
          std::swap(out_, title);
          write_title(img->title);
          std::swap(out_, title);
          tail += title;
        }
        tail += " />";
        closers_.push_back(std::move(tail));
        image_nesting_ = 1;
        break;
      }
      default:
        // An unhandled span type writes no tag, but the empty closer keeps the stack in step with
        // its leave callback.
        closers_.emplace_back();
        break;
    }
    return 0;
  }

  void write_title(const MD_ATTRIBUTE& title) {
    if (title.text != nullptr && title.size > 0) {
      out_ += " title=\"";
      escape_html(out_, attribute_text(title));
      out_ += '"';
    }
  }

  // Writes the held link text. Text that equals the destination is left untransformed, so an
  // address containing "--" does not turn into one with a dash.
  void flush_link(bool at_end) {
    link_buffering_ = false;
    bool autolink = false;
    if (at_end) {
      std::string raw;
      bool only_text = true;
      for (const auto& piece : pending_) {
        only_text = only_text && piece.type == MD_TEXT_NORMAL;
        raw += piece.text;
      }
      autolink = only_text && (link_href_ == raw || link_href_ == "mailto:" + raw ||
                               link_href_ == "http://" + raw);
    }
    auto pieces = std::move(pending_);
    pending_.clear();
    for (const auto& piece : pieces) {
      write_text(piece.type, piece.text, !autolink);
    }
  }

  int on_text(MD_TEXTTYPE type, std::string_view text) {
    if (check_budget()) {
      return 1;
    }
    const auto* begin = source_.data();
    // md4c also passes text that lies outside the source, such as constant line breaks; such
    // pieces have no offset and must not move furthest_.
    if (text.data() >= begin && text.data() <= begin + source_.size()) {
      furthest_ = std::max(furthest_, static_cast<std::size_t>(text.data() - begin) + text.size());
    }
    if (in_code_block_ && highlight_) {
      if (type == MD_TEXT_NULLCHAR) {
        code_text_ += kReplacement;
      } else {
        code_text_ += text;
      }
      return 0;
    }
    if (link_buffering_) {
      pending_.push_back({type, std::string(text)});
      return 0;
    }
    write_text(type, text, true);
    return 0;
  }

  // Raw HTML is the one type copied unescaped, and only outside images. `transform` turns emoji
  // and smart punctuation on for normal text; code blocks ignore it.
  void write_text(MD_TEXTTYPE type, std::string_view text, bool transform) {
    switch (type) {
      case MD_TEXT_NULLCHAR:
        out_ += kReplacement;
        break;
      case MD_TEXT_BR:
        // A tag cannot stand inside the alt attribute, so a hard break in an image becomes a
        // newline.
        out_ += image_nesting_ > 0 ? "\n" : "<br />\n";
        prev_char_ = ' ';
        break;
      case MD_TEXT_SOFTBR:
        out_ += '\n';
        prev_char_ = ' ';
        break;
      case MD_TEXT_ENTITY:
        escape_html(out_, decode_entity(text));
        // The letter stands in for whatever was decoded, so a quote right after an entity is
        // treated as following a word.
        prev_char_ = 'a';
        break;
      case MD_TEXT_HTML:
        if (image_nesting_ > 0) {
          escape_html(out_, text);
        } else {
          out_ += text;
        }
        break;
      case MD_TEXT_NORMAL:
        if (transform && !in_code_block_ && !text.empty()) {
          write_normal(text);
        } else {
          escape_html(out_, text);
        }
        break;
      default:
        escape_html(out_, text);
        break;
    }
  }

  // Requires non-empty text, which write_text checks. Emoji are replaced first, punctuation second
  // and escaping comes last, so that smarten sees real quotes instead of "&quot;".
  void write_normal(std::string_view text) {
    std::string changed;
    std::string_view current = text;
    if (options_.emoji_shortcodes && text.find(':') != std::string_view::npos) {
      changed = replace_shortcodes(text);
      // `current` now views `changed`, which must stay alive until the text is written.
      current = changed;
    }
    if (options_.smart_punctuation &&
        current.find_first_of("\"'.-") != std::string_view::npos) {
      // A backslash-escaped mark arrives as its own piece right after the backslash.
      const auto* begin = source_.data();
      // Looks at `text`, not `current`, because only the former can point into the source. The
      // first test also keeps the index -1 inside the buffer.
      const bool escaped = text.data() > begin && text.data() <= begin + source_.size() &&
                           text.data()[-1] == '\\';
      std::string smart;
      if (escaped) {
        // The escaped mark is copied as it is and only serves as context for the rest, so a
        // backslash before a quote keeps it straight.
        smart += current.front();
        smarten(smart, current.substr(1), current.front());
      } else {
        smarten(smart, current, prev_char_);
      }
      escape_html(out_, smart);
    } else {
      escape_html(out_, current);
    }
    // Remembers the source character, not its replacement, because the next piece's quotes are
    // judged by plain characters.
    prev_char_ = text.back();
  }

  std::string_view source_;
  const ConverterOptions& options_;
  std::size_t budget_;
  std::string out_;
  std::vector<std::string> closers_;
  // Offset in source_ just past the furthest text accepted; finish resumes from here when the
  // budget runs out.
  std::size_t furthest_ = 0;
  std::size_t highlighted_bytes_ = 0;
  bool over_budget_ = false;
  // Zero outside images, otherwise the number of image spans currently open.
  int image_nesting_ = 0;
  char prev_char_ = ' ';
  bool in_code_block_ = false;
  bool highlight_ = false;
  std::string code_text_;
  std::string code_language_;
  bool link_buffering_ = false;
  std::string link_href_;
  std::vector<PendingText> pending_;
};

bool www_candidate(std::string_view line, std::size_t at) {
  if (line.compare(at, 4, "www.") != 0) {
    return false;
  }
  if (at == 0) {
    return true;
  }
  const char before = line[at - 1];
  return is_space(before) || before == '*' || before == '_' || before == '~' || before == '(';
}

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return is_space(c); });
}

bool fence_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') {
    ++i;
  }
  return line.compare(i, 3, "```") == 0 || line.compare(i, 3, "~~~") == 0;
}

// Blocks with too many www. candidates get each one's dot escaped, which md4c shows as a
// plain dot but does not take for a link. Empty when nothing needs it.
// Where the container mark past the limit begins (the byte a backslash turns into text), or
// npos when the line nests less.
std::size_t nesting_cut(std::string_view line) {
  std::size_t i = 0;
  const auto skip_spaces = [&](std::size_t most) {
    std::size_t n = 0;
    while (i < line.size() && n < most && line[i] == ' ') {
      ++i;
      ++n;
    }
  };
  // A line of one of "-*_" and blanks is a thematic break, not nesting.
  const auto rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '*' || rest[0] == '_') &&
      rest.find_first_not_of(std::string(1, rest[0]) + " \t\r\n") == std::string_view::npos) {
    return std::string_view::npos;
  }
  skip_spaces(3);
  std::size_t depth = 0;
  while (i < line.size()) {
    const char c = line[i];
    std::size_t mark = i;
    bool list = false;
    if (c == '>') {
      ++i;
      if (i < line.size() && line[i] == ' ') {
        ++i;
      }
    } else if ((c == '-' || c == '+' || c == '*') && i + 1 < line.size() && line[i + 1] == ' ') {
      ++i;
      list = true;
    } else if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < line.size() && j - i < 9 && line[j] >= '0' && line[j] <= '9') {
        ++j;
      }
      if (j + 1 >= line.size() || (line[j] != '.' && line[j] != ')') || line[j + 1] != ' ') {
        break;
      }
      // A backslash before a digit escapes nothing, so the cut goes before the "." or ")". In "12.
      // x" that is offset 2, and parsing goes on at offset 3.
      mark = j;  // "12\." is text
      i = j + 1;
      list = true;
    } else {
      break;
    }
    // If the limit were 2, "> > > x" would reach depth 3 at offset 4, and the caller would turn
    // the line into "> > \> x".
    if (++depth > kMaxLineNesting) {
      return mark;
    }
    if (list) {
      // One to four spaces start the item's content; more make it code.
      const std::size_t from = i;
      skip_spaces(5);
      if (i - from > 4) {
        break;
      }
    } else {
      skip_spaces(3);
    }
  }
  return std::string_view::npos;
}

// Calls fn(begin, end, code) for each line with its "\n"; code: a fence or inside one.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  bool in_fence = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    // `end` is one past the newline, or the text's end for a last line without one, so each pass
    // moves forward.
    end = end == std::string_view::npos ? text.size() : end + 1;
    const bool fence = fence_line(text.substr(pos, end - pos));
    fn(pos, end, in_fence || fence);
    in_fence = fence ? !in_fence : in_fence;
    pos = end;
  }
}

// Calls fn(at) for each place in the line where a permissive "www." link could start.
template <typename Fn>
void for_each_www_candidate(std::string_view line, Fn fn) {
  for (auto at = line.find("www."); at != std::string_view::npos; at = line.find("www.", at + 4)) {
    if (www_candidate(line, at)) {
      fn(at);
    }
  }
}

// Lines nesting past the limit keep the rest as text; empty when no line does.
std::string guard_deep_nesting(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for_each_line(text, [&](std::size_t pos, std::size_t end, bool code) {
    if (code) {
      return;
    }
    if (const auto cut = nesting_cut(text.substr(pos, end - pos)); cut != std::string_view::npos) {
      // Copies up to the mark and inserts a backslash there; the mark itself is copied with the
      // next stretch, so nothing of the source is lost.
      out.append(text.substr(copied, pos + cut - copied));
      out += '\\';
      copied = pos + cut;
    }
  });
  if (copied == 0) {
    return {};
  }
  out.append(text.substr(copied));
  return out;
}

// Works on runs of lines between blank ones: it counts the candidates of a run, then escapes them
// all if they exceed the limit. Runs within the limit keep their links. An empty result tells the
// caller to go on using the original text.
std::string guard_www_links(std::string_view text) {
  if (text.find("www.") == std::string_view::npos) {
    return {};
  }
  struct Line {
    std::size_t begin;
    std::size_t end;
    bool code;
  };
  std::vector<Line> lines;
  for_each_line(text, [&](std::size_t begin, std::size_t end, bool code) {
    lines.push_back({begin, end, code});
  });
  std::string out;
  std::size_t copied = 0;
  for (std::size_t first = 0; first < lines.size();) {
    std::size_t last = first;
    std::size_t count = 0;
    while (last < lines.size() && !blank(text.substr(lines[last].begin, lines[last].end - lines[last].begin))) {
      if (!lines[last].code) {
        for_each_www_candidate(text.substr(lines[last].begin, lines[last].end - lines[last].begin),
                               [&](std::size_t) { ++count; });
      }
      ++last;
    }
    if (count > kMaxWwwLinksPerBlock) {
      for (std::size_t k = first; k < last; ++k) {
        // Code lines are neither counted nor changed, because a backslash would be visible there.
        if (lines[k].code) {
          continue;
        }
        for_each_www_candidate(text.substr(lines[k].begin, lines[k].end - lines[k].begin),
                               [&](std::size_t at) {
                                 const auto dot = lines[k].begin + at + 3;
                                 out.append(text.substr(copied, dot - copied));
                                 out += '\\';
                                 copied = dot;
                               });
      }
    }
    // A run that ended resumes at the blank line behind it; when `first` is itself blank the run
    // is empty, and one line is skipped so the loop moves on.
    first = last == first ? first + 1 : last;
  }
  // An escaped dot is at least at offset 3, so zero can only mean that nothing was changed.
  if (copied == 0) {
    return {};
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

// Turns on the syntax extensions and both text transforms; the remaining options keep their
// defaults.
ConverterOptions ConverterOptions::pipeline() {
  ConverterOptions options;
  options.tables = true;
  options.strikethrough = true;
  options.autolinks = true;
  options.task_lists = true;
  options.smart_punctuation = true;
  options.emoji_shortcodes = true;
  return options;
}

// One MiB plus four times the input: 1,000 bytes of Markdown may produce 1,052,576 bytes of HTML.
// The fixed part leaves room for short inputs.
std::size_t default_output_budget(std::size_t input_size) {
  return (std::size_t{1} << 20) + 4 * input_size;
}

// Takes the name without its colons and returns an empty view when it is unknown.
std::string_view emoji_for_shortcode(std::string_view name) {
  return lookup(std::begin(kShortcodes), std::end(kShortcodes), name);
}

std::string markdown_to_html(std::string_view markdown, const ConverterOptions& options) {
  unsigned flags = 0;
  flags |= options.tables ? MD_FLAG_TABLES : 0U;
  flags |= options.strikethrough ? MD_FLAG_STRIKETHROUGH : 0U;
  flags |= options.autolinks ? MD_FLAG_PERMISSIVEAUTOLINKS : 0U;
  flags |= options.task_lists ? MD_FLAG_TASKLISTS : 0U;

  // `markdown` may be redirected to this string or to `flattened`, so both must live until finish
  // has returned.
  std::string guarded;
  if (options.autolinks) {
    guarded = guard_www_links(markdown);
    if (!guarded.empty()) {
      logger()->warn("A block holds more than {} www. links; they stay plain text",
                     kMaxWwwLinksPerBlock);
      markdown = guarded;
    }
  }

  // Runs on the text already guarded for links, so both rewrites end up in the copy that is
  // parsed.
  std::string flattened = guard_deep_nesting(markdown);
  if (!flattened.empty()) {
    logger()->warn("A line nests more than {} blocks; the rest of it stays text",
                   kMaxLineNesting);
    markdown = flattened;
  }

  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = flags;
  parser.enter_block = &HtmlWriter::enter_block;
  parser.leave_block = &HtmlWriter::leave_block;
  parser.enter_span = &HtmlWriter::enter_span;
  parser.leave_span = &HtmlWriter::leave_span;
  parser.text = &HtmlWriter::text;
  // Create the writer only after the last change to `markdown`: it compares text pointers with its
  // source, so it must hold the very buffer md_parse reads.
  HtmlWriter writer(markdown, options);
  const int result = md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &writer);
  return writer.finish(result);
}

}  // namespace folioview::quillet::markdown
