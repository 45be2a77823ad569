/*
 * Turns HTML text into a stream of tokens for a sink, one decoded character at a time, through a
 * state machine. tokenize builds a Machine on the stack and runs it to the end of the input. The
 * loop first copies runs of ordinary bytes in bulk, then reads one character and lets the current
 * state decide whether to extend a buffer, change state or hand over a token. Text gathers in one
 * buffer that is flushed ahead of each other kind of token, so tokens keep document order. Parse
 * errors go straight to the sink and do not stop the run.
 */
#include "quillet/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace folioview::quillet::html {

namespace {

// Names are stored without the '&' and with the ';' where it is part of the reference, so a name
// that is also accepted without a semicolon needs a row of its own.
struct Entity {
  std::string_view name;
  char32_t first;
  char32_t second;  // 0 when the reference stands for one code point
};

// The lookup narrows this table by binary search, so rows must be sorted by name in char order, a
// name ahead of its own extensions.
constexpr Entity kEntities[] = {
#include "html_entities.inc"
};

// Lies above the last code point, 0x10FFFF, so it cannot be mistaken for a decoded character.
constexpr char32_t kEof = 0xFFFFFFFFU;
constexpr char32_t kReplacement = 0xFFFD;

// Setting bit 0x20 folds the case: 'A' (0x41) becomes 'a' (0x61). Neighbours stay out, as '@'
// becomes '`' and '[' becomes '{'.
constexpr bool is_alpha(char32_t c) { return (c | 0x20U) >= 'a' && (c | 0x20U) <= 'z'; }
constexpr bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char32_t c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(char32_t c) { return is_digit(c) || ((c | 0x20U) >= 'a' && (c | 0x20U) <= 'f'); }
// Carriage return is absent because next() has already turned it into a line feed.
constexpr bool is_space(char32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
constexpr char32_t to_lower(char32_t c) { return is_upper(c) ? c + 0x20 : c; }
// Besides the FDD0 block these are the last two code points of each plane: 0x1FFFF & 0xFFFE gives
// 0xFFFE. The upper limit keeps kEof out, whose low bits would match too.
constexpr bool is_noncharacter(char32_t c) {
  return (c >= 0xFDD0 && c <= 0xFDEF) || ((c & 0xFFFEU) == 0xFFFEU && c <= 0x10FFFF);
}
// NUL is left out because the states treat it differently and report it themselves. Tab, line
// feed, form feed and carriage return are acceptable input.
constexpr bool is_ascii_control_error(unsigned char b) {
  return (b >= 0x01 && b <= 0x08) || b == 0x0B || (b >= 0x0E && b <= 0x1F) || b == 0x7F;
}

// Bytes a text state may copy without looking closer: printable ASCII and the spaces
// that need no normalisation, minus the given stop bytes.
using ByteTable = std::array<bool, 256>;
// The loop ends at 0x80, so bytes of multi-byte characters stay false and take the slow path
// through next(), where they are validated. Each stop byte must be one that the matching state
// handles specially; a special byte missing from the stops would be copied as text.
constexpr ByteTable plain_table(std::string_view stops) {
  ByteTable table{};
  for (int b = 0; b < 0x80; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    table[byte] = byte != 0 && byte != '\r' && !is_ascii_control_error(byte) &&
                  stops.find(static_cast<char>(byte)) == std::string_view::npos;
  }
  return table;
}
constexpr ByteTable kPlainData = plain_table("<&");
constexpr ByteTable kPlainRaw = plain_table("<");
constexpr ByteTable kPlainDoubleQuoted = plain_table("\"&");
constexpr ByteTable kPlainSingleQuoted = plain_table("'&");
constexpr ByteTable kPlainComment = plain_table("-<");
// Capitals are stops so that the bulk copy takes only what is already lower case; the TagName
// state folds the rest one by one.
constexpr ByteTable kPlainTagName = plain_table("\t\n\f />ABCDEFGHIJKLMNOPQRSTUVWXYZ");

// Windows-1252 meanings of the C1 range, for numeric references.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Picks the sequence length by range; U+20AC becomes E2 82 AC. There is no range check, so callers
// must deal with kEof before they append.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The state of one pass over one input. A member buffer is cleared when its next token begins, not
// when the last one was sent.
class Machine {
 public:
  // The starting state and the last start tag come from the options, so a run can begin inside an
  // element's text and still recognise that element's end tag.
  Machine(std::string_view input, TokenSink& sink, const TokenizerOptions& options)
      : in_(input), sink_(sink), state_(options.initial_state), cdata_allowed_(options.cdata_allowed) {
    if (options.last_start_tag) {
      last_start_tag_ = *options.last_start_tag;
    }
    // Only a mark at the very start is skipped, three bytes in UTF-8; a later one is ordinary
    // text.
    if (options.discard_bom && in_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    }
  }

  void run();

 private:
  // ---- input
  char32_t next() {
    // The position does not move at the end, so asking again gives kEof again.
    if (pos_ >= in_.size()) {
      return kEof;
    }
    const auto b = static_cast<unsigned char>(in_[pos_]);
    if (b < 0x80) {
      ++pos_;
      // Both CR LF and a lone CR become one line feed, so a '\n' seen by a state may stand for two
      // input bytes. Code that steps pos_ back by one must not do so after a '\n'.
      if (b == '\r') {
        if (pos_ < in_.size() && in_[pos_] == '\n') {
          ++pos_;
        }
        return '\n';
      }
      if (is_ascii_control_error(b)) {
        error("control-character-in-input-stream");
      }
      return b;
    }
    return next_multibyte(b);
  }

  // Decodes a sequence whose first byte is 0x80 or above. Malformed bytes give U+FFFD without a
  // parse error, while well-formed but disallowed code points are reported and returned unchanged.
  char32_t next_multibyte(unsigned char b0) {
    std::size_t need = 0;
    char32_t c = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      c = b0 & 0x1FU;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      c = b0 & 0x0FU;
      // The second byte has a narrower range after some lead bytes: after E0 it starts at A0 and
      // after F0 at 90, which shuts out overlong forms, and after F4 it ends at 8F, which caps the
      // result at 0x10FFFF.
      if (b0 == 0xE0) {
        lo = 0xA0;
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      c = b0 & 0x07U;
      if (b0 == 0xF0) {
        lo = 0x90;
      } else if (b0 == 0xF4) {
        hi = 0x8F;
      }
    } else {
      // A stray continuation byte or an impossible lead byte is consumed alone. Without this step
      // the loop would meet it again for ever.
      ++pos_;
      return kReplacement;
    }
    ++pos_;
    for (std::size_t i = 0; i < need; ++i) {
      if (pos_ >= in_.size()) {
        return kReplacement;
      }
      const auto b = static_cast<unsigned char>(in_[pos_]);
      // The offending byte is not consumed, so it gets decoded on its own next: E2 82 41 gives
      // U+FFFD and then 'A'.
      if (b < lo || b > hi) {
        return kReplacement;  // the maximal valid prefix stands for one U+FFFD
      }
      // The special bounds hold for the second byte only.
      lo = 0x80;
      hi = 0xBF;
      c = (c << 6) | (b & 0x3FU);
      ++pos_;
    }
    if (c >= 0x80 && c <= 0x9F) {
      error("control-character-in-input-stream");
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      error("surrogate-in-input-stream");
    } else if (is_noncharacter(c)) {
      error("noncharacter-in-input-stream");
    }
    return c;
  }

  // Consumes `word` when the input continues with it (ASCII case folded when asked).
  bool consume_if(std::string_view word, bool fold) {
    // The subtraction cannot wrap because pos_ never passes the end of the input. Nothing is
    // consumed unless the whole word matches.
    if (in_.size() - pos_ < word.size()) {
      return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      auto c = static_cast<unsigned char>(in_[pos_ + i]);
      // Only the input is folded, so a word compared this way must be given in lower case.
      if (fold) {
        c = static_cast<unsigned char>(to_lower(c));
      }
      if (c != static_cast<unsigned char>(word[i])) {
        return false;
      }
    }
    pos_ += word.size();
    return true;
  }

  // Copies a run of plain bytes into `out`.
  void copy_plain(const ByteTable& table, std::string& out) {
    const std::size_t start = pos_;
    const std::size_t n = in_.size();
    // Stops at the first byte that needs a decision, possibly at once. That byte is left for
    // next(), which normalises and checks it.
    while (pos_ < n && table[static_cast<unsigned char>(in_[pos_])]) {
      ++pos_;
    }
    if (pos_ != start) {
      out.append(in_.data() + start, pos_ - start);
    }
  }

  // ---- output
  void error(std::string_view code) { sink_.process_token(ParseError{code}); }
  // Text collects here until something else is sent, so a run of characters normally arrives as
  // one token. Errors are not queued with it and can reach the sink before the text that precedes
  // them.
  void emit(char32_t c) { append_utf8(chars_, c); }
  void emit(std::string_view text) { chars_.append(text); }
  // An empty buffer sends nothing, which lets the other emitters call this unconditionally.
  void flush_chars() {
    if (!chars_.empty()) {
      sink_.process_token(CharacterTokens{chars_});
      chars_.clear();
    }
  }
  void emit_null() {
    flush_chars();
    sink_.process_token(NullCharacterToken{});
  }
  void emit_comment() {
    flush_chars();
    sink_.process_token(CommentToken{comment_});
  }
  // The sink gets a pointer to the member, which new_doctype overwrites when the next doctype
  // begins.
  void emit_doctype() {
    flush_chars();
    sink_.process_token(&doctype_);
  }
  // Setting done_ is what ends run(), so each path that meets the end of the input has to arrive
  // here.
  void emit_eof() {
    flush_chars();
    sink_.process_token(EofToken{});
    done_ = true;
  }
  // The last attribute is still pending when the tag closes, so it is committed first; otherwise
  // it would be lost and an end tag carrying one attribute would go unreported. The sink receives
  // a pointer to tag_, whose contents change with the next tag.
  void emit_tag() {
    commit_attribute();
    if (tag_.kind == TagKind::End) {
      if (!tag_.attributes.empty()) {
        error("end-tag-with-attributes");
      }
      if (tag_.self_closing) {
        error("end-tag-with-trailing-solidus");
      }
    } else {
      // Start tags alone update this name. It decides later which end tag may close RCDATA,
      // RAWTEXT or script text.
      last_start_tag_ = tag_.name;
    }
    flush_chars();
    sink_.process_token(&tag_);
  }

  // ---- token building
  void new_tag(TagKind kind) {
    tag_.kind = kind;
    tag_.name.clear();
    tag_.attributes.clear();
    tag_.self_closing = false;
    attr_active_ = false;
  }
  // Beginning an attribute is also what finishes the one before it, because a value may still
  // follow a name after spaces, as in "a = b".
  void new_attribute() {
    commit_attribute();
    attr_name_.clear();
    attr_value_.clear();
    attr_active_ = true;
    attr_duplicate_ = false;
  }
  // A duplicate is parsed to its end like any other attribute and dropped here. Calling this with
  // nothing pending has no effect.
  void commit_attribute() {
    if (attr_active_ && !attr_duplicate_) {
      tag_.attributes.push_back({attr_name_, attr_value_});
    }
    attr_active_ = false;
  }
  // Runs when a name is complete and before its value is read. The current attribute is not in the
  // list yet, so it cannot match itself. The first one wins: "a=1 a=2" keeps a=1.
  void check_duplicate_attribute() {
    for (const auto& attribute : tag_.attributes) {
      if (attribute.name == attr_name_) {
        error("duplicate-attribute");
        attr_duplicate_ = true;
        return;
      }
    }
  }
  void new_doctype() { doctype_ = DoctypeToken{}; }
  // A candidate name has at least one letter, so nothing matches until a start tag name is known.
  bool appropriate_end_tag() const { return tag_.name == last_start_tag_; }

  // ---- character references
  bool in_attribute() const {
    // Looks at return_state_, so the answer means something only while a character reference is
    // being read.
    return return_state_ == State::AttributeValueDoubleQuoted ||
           return_state_ == State::AttributeValueSingleQuoted ||
           return_state_ == State::AttributeValueUnquoted;
  }
  // temp_ keeps the source spelling from the '&' on, so a reference that turns out not to be one
  // can be put back as text.
  void begin_character_reference(State return_state) {
    return_state_ = return_state;
    temp_.assign(1, '&');
    state_ = State::CharacterReference;
  }
  // The result goes to wherever the reference stood: the attribute value, or the text buffer.
  void flush_temp() {
    if (in_attribute()) {
      attr_value_.append(temp_);
    } else {
      chars_.append(temp_);
    }
  }
  void named_character_reference();
  void numeric_character_reference_end();

  // True when "<!" opens a comment, a doctype or CDATA. Otherwise nothing is consumed
  // here: the next character goes through the input stream first (its errors come
  // before ours) and starts a bogus comment.
  bool markup_declaration_open() {
    if (consume_if("--", false)) {
      comment_.clear();
      state_ = State::CommentStart;
    } else if (consume_if("doctype", true)) {
      state_ = State::Doctype;
    } else if (consume_if("[CDATA[", false)) {
      // The word is consumed whether or not CDATA is allowed here, so the refused case must put it
      // into the comment by hand: "<![CDATA[x]]>" becomes a comment with the text "[CDATA[x]]".
      if (cdata_allowed_) {
        state_ = State::CdataSection;
      } else {
        error("cdata-in-html-content");
        comment_ = "[CDATA[";
        state_ = State::BogusComment;
      }
    } else {
      return false;
    }
    return true;
  }

  // The end tag name states of RCDATA, RAWTEXT, script data and escaped script data
  // share one rule; `text_state` is where a non-matching name goes back to.
  void text_end_tag_name(char32_t c, State text_state) {
    // Only the end tag of the element whose text this is leaves the text state. After a title
    // start tag "</title>" ends the text, whereas "</b>" fails the name test and is given back as
    // characters.
    if ((is_space(c) || c == '/' || c == '>') && appropriate_end_tag()) {
      if (c == '>') {
        state_ = State::Data;
        emit_tag();
      } else {
        state_ = c == '/' ? State::SelfClosingStartTag : State::BeforeAttributeName;
      }
      return;
    }
    if (is_alpha(c)) {
      // tag_.name is folded for the comparison, while temp_ keeps the original case so that a
      // failed match restores the text exactly.
      tag_.name.push_back(static_cast<char>(to_lower(c)));
      temp_.push_back(static_cast<char>(c));
      return;
    }
    // The current character is not part of what is restored; the text state sees it next. This
    // covers the end of input too.
    emit("</");
    emit(temp_);
    reconsume(text_state);
  }

  // The loop keeps the current character for the next round instead of reading on. It is not
  // decoded a second time, so its input errors are reported once.
  void reconsume(State state) {
    state_ = state;
    reconsume_ = true;
  }
  // Sends the unfinished doctype before the end token. doctype_ must already belong to this
  // doctype, so states ahead of the name call new_doctype first.
  void eof_in_doctype() {
    error("eof-in-doctype");
    doctype_.force_quirks = true;
    emit_doctype();
    emit_eof();
  }

  // A view, so the caller's text must outlive the run.
  std::string_view in_;
  // The next unread byte. In most states the current character has already been passed.
  std::size_t pos_ = 0;
  TokenSink& sink_;
  State state_;
  // Where a character reference began, and so also where its result goes.
  State return_state_ = State::Data;
  bool cdata_allowed_;
  bool reconsume_ = false;
  bool done_ = false;

  std::string chars_;
  TagToken tag_;
  std::string attr_name_;
  std::string attr_value_;
  bool attr_active_ = false;
  bool attr_duplicate_ = false;
  std::string comment_;
  DoctypeToken doctype_;
  // Shared by three uses that do not overlap: the spelling of a character reference, the raw name
  // of a possible end tag, and the word tested against "script". Each use resets it on entry.
  std::string temp_;
  // A copy apart from tag_, because a possible end tag overwrites tag_.name before the two are
  // compared.
  std::string last_start_tag_;
  std::uint32_t code_ = 0;
};

// Narrows [first, last) by one character per step and remembers the longest full name passed. With
// rows "not", "not;" and "notin;", the text "&notit;" matches "not" at three characters, goes on
// through "noti", fails at the 't' and falls back to "not".
void Machine::named_character_reference() {
  // The current character, an ASCII alphanumeric, was consumed; look for the longest
  // table name from there.
  const std::size_t start = pos_ - 1;
  const Entity* first = std::begin(kEntities);
  const Entity* last = std::end(kEntities);
  const Entity* match = nullptr;
  std::size_t match_len = 0;
  for (std::size_t k = 0; start + k < in_.size(); ++k) {
    const char ch = in_[start + k];
    // A name that is too short counts as '\0' at this place, which sorts it ahead of its
    // extensions.
    auto char_at = [k](const Entity& e) { return k < e.name.size() ? e.name[k] : '\0'; };
    first = std::lower_bound(first, last, ch,
                             [&](const Entity& e, char value) { return char_at(e) < value; });
    last = std::upper_bound(first, last, ch,
                            [&](char value, const Entity& e) { return value < char_at(e); });
    if (first == last) {
      break;
    }
    // Rows in the range share the k + 1 characters read so far, so a name of just that length can
    // only be the first row. Checking it alone is enough.
    if (first->name.size() == k + 1) {
      match = first;
      match_len = k + 1;
    }
  }
  if (match == nullptr) {
    // Goes back to the first alphanumeric so that AmbiguousAmpersand reads the whole word as text,
    // after the '&' put out here.
    pos_ = start;
    flush_temp();
    state_ = State::AmbiguousAmpersand;
    return;
  }
  // Characters read beyond the longest match are given back.
  pos_ = start + match_len;
  const bool semicolon = match->name.back() == ';';
  // Keeps query strings in attributes intact: in "?a=1&copy=2" the name has no semicolon and '='
  // follows, so "&copy" stays as written and no error is reported. In text the same name is
  // replaced.
  if (in_attribute() && !semicolon && pos_ < in_.size() &&
      (in_[pos_] == '=' || is_alnum(static_cast<unsigned char>(in_[pos_])))) {
    temp_.append(match->name);
    flush_temp();
    state_ = return_state_;
    return;
  }
  if (!semicolon) {
    error("missing-semicolon-after-character-reference");
  }
  // Drops the source spelling so that flush_temp puts out the replacement instead.
  temp_.clear();
  append_utf8(temp_, match->first);
  if (match->second != 0) {
    append_utf8(temp_, match->second);
  }
  flush_temp();
  state_ = return_state_;
}

// Turns code_ into the character to put out and leaves the choice of the next state to its caller.
// Zero, surrogates and values past the range become U+FFFD; noncharacters and most controls are
// reported but kept.
void Machine::numeric_character_reference_end() {
  char32_t c = code_;
  if (c == 0) {
    error("null-character-reference");
    c = kReplacement;
  } else if (c > 0x10FFFF) {
    error("character-reference-outside-unicode-range");
    c = kReplacement;
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    error("surrogate-character-reference");
    c = kReplacement;
  } else if (is_noncharacter(c)) {
    error("noncharacter-character-reference");
  } else if (c == 0x0D || ((c <= 0x1F || (c >= 0x7F && c <= 0x9F)) && !is_space(c))) {
    error("control-character-reference");
    // For example &#128; is 0x80, index 0, and gives U+20AC. Slots without a replacement hold
    // their own value, so 0x81 stays 0x81.
    if (c >= 0x80 && c <= 0x9F) {
      c = kC1Replacements[c - 0x80];
    }
  }
  temp_.clear();
  append_utf8(temp_, c);
  flush_temp();
}

// Each round handles one character. States that have no branch for kEof pass it on by
// reconsumption until a state that sends the end token gets it.
void Machine::run() {
  char32_t c = 0;
  while (!done_) {
    // A held character skips the bulk copy as well as next(). In "<1abc" the '1' is held for the
    // Data state; copying first would put "abc" ahead of it.
    if (reconsume_) {
      reconsume_ = false;
    } else {
      switch (state_) {
        case State::Data:
        case State::RcData:
          copy_plain(kPlainData, chars_);
          break;
        case State::RawText:
        case State::ScriptData:
        case State::PlainText:
          copy_plain(kPlainRaw, chars_);
          break;
        case State::TagName:
          copy_plain(kPlainTagName, tag_.name);
          break;
        case State::AttributeValueDoubleQuoted:
          copy_plain(kPlainDoubleQuoted, attr_value_);
          break;
        case State::AttributeValueSingleQuoted:
          copy_plain(kPlainSingleQuoted, attr_value_);
          break;
        case State::Comment:
          copy_plain(kPlainComment, comment_);
          break;
        case State::MarkupDeclarationOpen:
          // The lookahead needs the unread input, so it runs before a character is taken. On
          // success the new state starts with a fresh read.
          if (markup_declaration_open()) {
            continue;
          }
          break;
        case State::NumericCharacterReferenceEnd:
          numeric_character_reference_end();
          state_ = return_state_;
          continue;
        default:
          break;
      }
      c = next();
    }

    switch (state_) {
      case State::Data:
        if (c == '&') {
          begin_character_reference(State::Data);
        } else if (c == '<') {
          state_ = State::TagOpen;
        } else if (c == 0) {
          // Data sends NUL as a token of its own, so the receiver can decide by context; the other
          // text states put U+FFFD in its place.
          error("unexpected-null-character");
          emit_null();
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit(c);
        }
        break;

      case State::RcData:
        if (c == '&') {
          begin_character_reference(State::RcData);
        } else if (c == '<') {
          state_ = State::RcDataLessThanSign;
        } else if (c == 0) {
          error("unexpected-null-character");
          emit(kReplacement);
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit(c);
        }
        break;

      case State::RawText:
      case State::ScriptData:
      case State::PlainText:
        // PlainText shares the bulk table with the raw states and so also stops at '<', but here
        // it falls through to plain output. Nothing except the end of the input leaves that state.
        if (c == '<' && state_ != State::PlainText) {
          state_ = state_ == State::RawText ? State::RawTextLessThanSign
                                            : State::ScriptDataLessThanSign;
        } else if (c == 0) {
          error("unexpected-null-character");
          emit(kReplacement);
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit(c);
        }
        break;

      case State::TagOpen:
        // The '<' has not been put out yet, so branches that find no markup must emit it
        // themselves.
        if (c == '!') {
          state_ = State::MarkupDeclarationOpen;
        } else if (c == '/') {
          state_ = State::EndTagOpen;
        } else if (is_alpha(c)) {
          new_tag(TagKind::Start);
          reconsume(State::TagName);
        } else if (c == '?') {
          // Reconsuming keeps the '?' in the comment: "<?xml>" gives the comment "?xml".
          error("unexpected-question-mark-instead-of-tag-name");
          comment_.clear();
          reconsume(State::BogusComment);
        } else if (c == kEof) {
          error("eof-before-tag-name");
          emit('<');
          emit_eof();
        } else {
          error("invalid-first-character-of-tag-name");
          emit('<');
          reconsume(State::Data);
        }
        break;

      case State::EndTagOpen:
        if (is_alpha(c)) {
          new_tag(TagKind::End);
          reconsume(State::TagName);
        } else if (c == '>') {
          // "</>" produces an error and no token at all.
          error("missing-end-tag-name");
          state_ = State::Data;
        } else if (c == kEof) {
          error("eof-before-tag-name");
          emit("</");
          emit_eof();
        } else {
          error("invalid-first-character-of-tag-name");
          comment_.clear();
          reconsume(State::BogusComment);
        }
        break;

      case State::TagName:
        if (is_space(c)) {
          state_ = State::BeforeAttributeName;
        } else if (c == '/') {
          state_ = State::SelfClosingStartTag;
        } else if (c == '>') {
          state_ = State::Data;
          emit_tag();
        } else if (c == 0) {
          error("unexpected-null-character");
          append_utf8(tag_.name, kReplacement);
        } else if (c == kEof) {
          // A tag cut off by the end of the input is dropped, attributes included; only the end
          // token follows.
          error("eof-in-tag");
          emit_eof();
        } else {
          append_utf8(tag_.name, to_lower(c));
        }
        break;

      case State::RcDataLessThanSign:
      case State::RawTextLessThanSign: {
        // Taken before state_ is changed, since both branches depend on which of the two states
        // was entered.
        const State text = state_ == State::RcDataLessThanSign ? State::RcData : State::RawText;
        if (c == '/') {
          // Clears the old content before the name of a possible end tag is collected.
          temp_.clear();
          state_ = text == State::RcData ? State::RcDataEndTagOpen : State::RawTextEndTagOpen;
        } else {
          emit('<');
          reconsume(text);
        }
        break;
      }

      case State::RcDataEndTagOpen:
      case State::RawTextEndTagOpen:
      case State::ScriptDataEndTagOpen:
      case State::ScriptDataEscapedEndTagOpen: {
        State text = State::ScriptDataEscaped;
        State name = State::ScriptDataEscapedEndTagName;
        if (state_ == State::RcDataEndTagOpen) {
          text = State::RcData;
          name = State::RcDataEndTagName;
        } else if (state_ == State::RawTextEndTagOpen) {
          text = State::RawText;
          name = State::RawTextEndTagName;
        } else if (state_ == State::ScriptDataEndTagOpen) {
          text = State::ScriptData;
          name = State::ScriptDataEndTagName;
        }
        // The letter is handed to the name state rather than stored here, so folding and keeping
        // the spelling happen in one place.
        if (is_alpha(c)) {
          new_tag(TagKind::End);
          reconsume(name);
        } else {
          emit("</");
          reconsume(text);
        }
        break;
      }

      case State::RcDataEndTagName:
        text_end_tag_name(c, State::RcData);
        break;
      case State::RawTextEndTagName:
        text_end_tag_name(c, State::RawText);
        break;
      case State::ScriptDataEndTagName:
        text_end_tag_name(c, State::ScriptData);
        break;
      case State::ScriptDataEscapedEndTagName:
        text_end_tag_name(c, State::ScriptDataEscaped);
        break;

      case State::ScriptDataLessThanSign:
        if (c == '/') {
          temp_.clear();
          state_ = State::ScriptDataEndTagOpen;
        } else if (c == '!') {
          // "<!" is put out at once because it is script text whatever follows; these states only
          // track whether "--" comes next.
          state_ = State::ScriptDataEscapeStart;
          emit("<!");
        } else {
          emit('<');
          reconsume(State::ScriptData);
        }
        break;

      case State::ScriptDataEscapeStart:
      case State::ScriptDataEscapeStartDash:
        if (c == '-') {
          // The second dash leads straight to the dash-dash state, so the dashes that open the
          // section can also close it: after "<!-->" the machine is back in plain script data.
          state_ = state_ == State::ScriptDataEscapeStart ? State::ScriptDataEscapeStartDash
                                                          : State::ScriptDataEscapedDashDash;
          emit('-');
        } else {
          reconsume(State::ScriptData);
        }
        break;

      case State::ScriptDataEscaped:
      case State::ScriptDataEscapedDash:
      case State::ScriptDataEscapedDashDash:
        if (c == '-') {
          state_ = state_ == State::ScriptDataEscaped ? State::ScriptDataEscapedDash
                                                      : State::ScriptDataEscapedDashDash;
          emit('-');
        } else if (c == '<') {
          // The '<' is held back here, because it may begin the end tag that closes the script.
          state_ = State::ScriptDataEscapedLessThanSign;
        } else if (c == '>' && state_ == State::ScriptDataEscapedDashDash) {
          state_ = State::ScriptData;
          emit('>');
        } else if (c == 0) {
          error("unexpected-null-character");
          state_ = State::ScriptDataEscaped;
          emit(kReplacement);
        } else if (c == kEof) {
          error("eof-in-script-html-comment-like-text");
          emit_eof();
        } else {
          state_ = State::ScriptDataEscaped;
          emit(c);
        }
        break;

      case State::ScriptDataEscapedLessThanSign:
        if (c == '/') {
          temp_.clear();
          state_ = State::ScriptDataEscapedEndTagOpen;
        } else if (is_alpha(c)) {
          // A letter after '<' may spell "script", so the word is collected from empty while its
          // characters go out as text.
          temp_.clear();
          emit('<');
          reconsume(State::ScriptDataDoubleEscapeStart);
        } else {
          emit('<');
          reconsume(State::ScriptDataEscaped);
        }
        break;

      case State::ScriptDataDoubleEscapeStart:
      case State::ScriptDataDoubleEscapeEnd: {
        const bool start = state_ == State::ScriptDataDoubleEscapeStart;
        if (is_space(c) || c == '/' || c == '>') {
          // Inside "<!--", a nested "<script" enters the double-escaped states and the matching
          // "</script" leaves them. In "<!--<script></script>-->" the inner end tag is therefore
          // plain text and does not close the element.
          const bool script = temp_ == "script";
          if (start) {
            state_ = script ? State::ScriptDataDoubleEscaped : State::ScriptDataEscaped;
          } else {
            state_ = script ? State::ScriptDataEscaped : State::ScriptDataDoubleEscaped;
          }
          emit(c);
        } else if (is_alpha(c)) {
          temp_.push_back(static_cast<char>(to_lower(c)));
          emit(c);
        } else {
          reconsume(start ? State::ScriptDataEscaped : State::ScriptDataDoubleEscaped);
        }
        break;
      }

      case State::ScriptDataDoubleEscaped:
      case State::ScriptDataDoubleEscapedDash:
      case State::ScriptDataDoubleEscapedDashDash:
        if (c == '-') {
          state_ = state_ == State::ScriptDataDoubleEscaped ? State::ScriptDataDoubleEscapedDash
                                                            : State::ScriptDataDoubleEscapedDashDash;
          emit('-');
        } else if (c == '<') {
          state_ = State::ScriptDataDoubleEscapedLessThanSign;
          // No end tag can be recognised in this state, so '<' goes out immediately. The next
          // state adds only the '/', or nothing, to avoid writing it twice.
          emit('<');
        } else if (c == '>' && state_ == State::ScriptDataDoubleEscapedDashDash) {
          state_ = State::ScriptData;
          emit('>');
        } else if (c == 0) {
          error("unexpected-null-character");
          state_ = State::ScriptDataDoubleEscaped;
          emit(kReplacement);
        } else if (c == kEof) {
          error("eof-in-script-html-comment-like-text");
          emit_eof();
        } else {
          state_ = State::ScriptDataDoubleEscaped;
          emit(c);
        }
        break;

      case State::ScriptDataDoubleEscapedLessThanSign:
        if (c == '/') {
          temp_.clear();
          state_ = State::ScriptDataDoubleEscapeEnd;
          emit('/');
        } else {
          reconsume(State::ScriptDataDoubleEscaped);
        }
        break;

      case State::BeforeAttributeName:
        if (is_space(c)) {
        } else if (c == '/' || c == '>' || c == kEof) {
          // AfterAttributeName already handles the close, the slash and the end of input, so the
          // character is passed on there.
          reconsume(State::AfterAttributeName);
        } else if (c == '=') {
          // The '=' becomes the first character of the name. It is stored here and not reconsumed,
          // since AttributeName would take it for the separator.
          error("unexpected-equals-sign-before-attribute-name");
          new_attribute();
          attr_name_.push_back('=');
          state_ = State::AttributeName;
        } else {
          new_attribute();
          reconsume(State::AttributeName);
        }
        break;

      case State::AttributeName:
        if (is_space(c) || c == '/' || c == '>' || c == kEof) {
          // The name is complete, so this is the point to test it. The attribute stays pending
          // because '=' may still follow after spaces.
          check_duplicate_attribute();
          reconsume(State::AfterAttributeName);
        } else if (c == '=') {
          check_duplicate_attribute();
          state_ = State::BeforeAttributeValue;
        } else if (c == 0) {
          error("unexpected-null-character");
          append_utf8(attr_name_, kReplacement);
        } else {
          if (c == '"' || c == '\'' || c == '<') {
            error("unexpected-character-in-attribute-name");
          }
          append_utf8(attr_name_, to_lower(c));
        }
        break;

      case State::AfterAttributeName:
        if (is_space(c)) {
        } else if (c == '/') {
          state_ = State::SelfClosingStartTag;
        } else if (c == '=') {
          state_ = State::BeforeAttributeValue;
        } else if (c == '>') {
          state_ = State::Data;
          emit_tag();
        } else if (c == kEof) {
          error("eof-in-tag");
          emit_eof();
        } else {
          // Another name follows without '=', so the earlier attribute is committed with an empty
          // value.
          new_attribute();
          reconsume(State::AttributeName);
        }
        break;

      case State::BeforeAttributeValue:
        if (is_space(c)) {
        } else if (c == '"') {
          state_ = State::AttributeValueDoubleQuoted;
        } else if (c == '\'') {
          state_ = State::AttributeValueSingleQuoted;
        } else if (c == '>') {
          error("missing-attribute-value");
          state_ = State::Data;
          emit_tag();
        } else {
          // The end of the input goes this way too and is reported by the unquoted state.
          reconsume(State::AttributeValueUnquoted);
        }
        break;

      case State::AttributeValueDoubleQuoted:
      case State::AttributeValueSingleQuoted: {
        // One body serves both quotes; the other quote character is ordinary text inside the
        // value.
        const char32_t quote = state_ == State::AttributeValueDoubleQuoted ? '"' : '\'';
        if (c == quote) {
          state_ = State::AfterAttributeValueQuoted;
        } else if (c == '&') {
          // Passing the current state on brings the machine back to the same kind of quote after
          // the reference.
          begin_character_reference(state_);
        } else if (c == 0) {
          error("unexpected-null-character");
          append_utf8(attr_value_, kReplacement);
        } else if (c == kEof) {
          error("eof-in-tag");
          emit_eof();
        } else {
          append_utf8(attr_value_, c);
        }
        break;
      }

      // A slash has no branch here, so "<a href=x/>" gives the value "x/" and the tag is not
      // self-closing.
      case State::AttributeValueUnquoted:
        if (is_space(c)) {
          state_ = State::BeforeAttributeName;
        } else if (c == '&') {
          begin_character_reference(State::AttributeValueUnquoted);
        } else if (c == '>') {
          state_ = State::Data;
          emit_tag();
        } else if (c == 0) {
          error("unexpected-null-character");
          append_utf8(attr_value_, kReplacement);
        } else if (c == kEof) {
          error("eof-in-tag");
          emit_eof();
        } else {
          if (c == '"' || c == '\'' || c == '<' || c == '=' || c == '`') {
            error("unexpected-character-in-unquoted-attribute-value");
          }
          append_utf8(attr_value_, c);
        }
        break;

      case State::AfterAttributeValueQuoted:
        if (is_space(c)) {
          state_ = State::BeforeAttributeName;
        } else if (c == '/') {
          state_ = State::SelfClosingStartTag;
        } else if (c == '>') {
          state_ = State::Data;
          emit_tag();
        } else if (c == kEof) {
          error("eof-in-tag");
          emit_eof();
        } else {
          error("missing-whitespace-between-attributes");
          reconsume(State::BeforeAttributeName);
        }
        break;

      case State::SelfClosingStartTag:
        if (c == '>') {
          tag_.self_closing = true;
          state_ = State::Data;
          emit_tag();
        } else if (c == kEof) {
          error("eof-in-tag");
          emit_eof();
        } else {
          // A slash not followed by '>' is otherwise ignored, and attributes continue as after a
          // space.
          error("unexpected-solidus-in-tag");
          reconsume(State::BeforeAttributeName);
        }
        break;

      case State::BogusComment:
        if (c == '>') {
          state_ = State::Data;
          emit_comment();
        } else if (c == kEof) {
          // Running out of input is not an error here, and the text so far is still sent.
          emit_comment();
          emit_eof();
        } else if (c == 0) {
          error("unexpected-null-character");
          append_utf8(comment_, kReplacement);
        } else {
          append_utf8(comment_, c);
        }
        break;

      case State::MarkupDeclarationOpen:
        error("incorrectly-opened-comment");
        comment_.clear();
        reconsume(State::BogusComment);
        break;

      case State::NumericCharacterReferenceEnd:
        // Entered through reconsumption only: it looks at the input before consuming.
        pos_ -= c == kEof ? 0 : 1;
        reconsume_ = false;
        break;

      case State::CommentStart:
        if (c == '-') {
          state_ = State::CommentStartDash;
        } else if (c == '>') {
          error("abrupt-closing-of-empty-comment");
          state_ = State::Data;
          emit_comment();
        } else {
          // The end of the input goes on to the Comment state, which reports it and sends the
          // empty comment.
          reconsume(State::Comment);
        }
        break;

      case State::CommentStartDash:
        if (c == '-') {
          state_ = State::CommentEnd;
        } else if (c == '>') {
          error("abrupt-closing-of-empty-comment");
          state_ = State::Data;
          emit_comment();
        } else if (c == kEof) {
          error("eof-in-comment");
          emit_comment();
          emit_eof();
        } else {
          // The dash was held back while it might have belonged to the closing "-->"; now it is
          // known to be text.
          comment_.push_back('-');
          reconsume(State::Comment);
        }
        break;

      case State::Comment:
        if (c == '<') {
          // Unlike dashes, '<' and the '!' after it are stored at once, because they are text
          // however the comment goes on. The states that follow only detect a nested "<!--".
          comment_.push_back('<');
          state_ = State::CommentLessThanSign;
        } else if (c == '-') {
          state_ = State::CommentEndDash;
        } else if (c == 0) {
          error("unexpected-null-character");
          append_utf8(comment_, kReplacement);
        } else if (c == kEof) {
          error("eof-in-comment");
          emit_comment();
          emit_eof();
        } else {
          append_utf8(comment_, c);
        }
        break;

      case State::CommentLessThanSign:
        if (c == '!') {
          comment_.push_back('!');
          state_ = State::CommentLessThanSignBang;
        } else if (c == '<') {
          comment_.push_back('<');
        } else {
          reconsume(State::Comment);
        }
        break;

      case State::CommentLessThanSignBang:
        if (c == '-') {
          state_ = State::CommentLessThanSignBangDash;
        } else {
          reconsume(State::Comment);
        }
        break;

      case State::CommentLessThanSignBangDash:
        if (c == '-') {
          state_ = State::CommentLessThanSignBangDashDash;
        } else {
          // One dash is still unwritten at this point. CommentEndDash is the state that owes
          // exactly one, so going to Comment instead would lose it.
          reconsume(State::CommentEndDash);
        }
        break;

      case State::CommentLessThanSignBangDashDash:
        // "<!--<!-->" closes properly and is no nested comment, hence the exception for '>'.
        if (c != '>' && c != kEof) {
          error("nested-comment");
        }
        reconsume(State::CommentEnd);
        break;

      case State::CommentEndDash:
        if (c == '-') {
          state_ = State::CommentEnd;
        } else if (c == kEof) {
          error("eof-in-comment");
          emit_comment();
          emit_eof();
        } else {
          comment_.push_back('-');
          reconsume(State::Comment);
        }
        break;

      case State::CommentEnd:
        // Two dashes are held back here. "-->" drops them, a third dash writes one and still owes
        // two, so "<!--a--->" gives "a-", and other text writes both. At the end of the input they
        // are dropped.
        if (c == '>') {
          state_ = State::Data;
          emit_comment();
        } else if (c == '!') {
          state_ = State::CommentEndBang;
        } else if (c == '-') {
          comment_.push_back('-');
        } else if (c == kEof) {
          error("eof-in-comment");
          emit_comment();
          emit_eof();
        } else {
          comment_.append("--");
          reconsume(State::Comment);
        }
        break;

      case State::CommentEndBang:
        if (c == '-') {
          // The held "--!" turns out to be text, and the new dash becomes the one that
          // CommentEndDash owes.
          comment_.append("--!");
          state_ = State::CommentEndDash;
        } else if (c == '>') {
          error("incorrectly-closed-comment");
          state_ = State::Data;
          emit_comment();
        } else if (c == kEof) {
          error("eof-in-comment");
          emit_comment();
          emit_eof();
        } else {
          comment_.append("--!");
          reconsume(State::Comment);
        }
        break;

      case State::Doctype:
        if (is_space(c)) {
          state_ = State::BeforeDoctypeName;
        } else if (c == '>') {
          // Passed on so that the missing name is reported in one place.
          reconsume(State::BeforeDoctypeName);
        } else if (c == kEof) {
          new_doctype();
          eof_in_doctype();
        } else {
          error("missing-whitespace-before-doctype-name");
          reconsume(State::BeforeDoctypeName);
        }
        break;

      case State::BeforeDoctypeName:
        if (is_space(c)) {
        } else if (c == '>') {
          error("missing-doctype-name");
          new_doctype();
          doctype_.force_quirks = true;
          state_ = State::Data;
          emit_doctype();
        } else if (c == kEof) {
          new_doctype();
          eof_in_doctype();
        } else {
          new_doctype();
          // The name must exist before DoctypeName appends to it through the optional. Creating it
          // here also tells a doctype with a name from one without.
          doctype_.name.emplace();
          if (c == 0) {
            error("unexpected-null-character");
            append_utf8(*doctype_.name, kReplacement);
          } else {
            append_utf8(*doctype_.name, to_lower(c));
          }
          state_ = State::DoctypeName;
        }
        break;

      case State::DoctypeName:
        if (is_space(c)) {
          state_ = State::AfterDoctypeName;
        } else if (c == '>') {
          state_ = State::Data;
          emit_doctype();
        } else if (c == 0) {
          error("unexpected-null-character");
          append_utf8(*doctype_.name, kReplacement);
        } else if (c == kEof) {
          eof_in_doctype();
        } else {
          append_utf8(*doctype_.name, to_lower(c));
        }
        break;

      case State::AfterDoctypeName:
        if (is_space(c)) {
        } else if (c == '>') {
          state_ = State::Data;
          emit_doctype();
        } else if (c == kEof) {
          eof_in_doctype();
        } else {
          // The keywords are ASCII, so the current character is one byte back.
          bool keyword = false;
          // Steps back so that the comparison includes the current character, then restores the
          // position if neither keyword fits. Spaces were handled above, so the step is one byte.
          if (c < 0x80 && c != '\n') {
            --pos_;
            if (consume_if("public", true)) {
              state_ = State::AfterDoctypePublicKeyword;
              keyword = true;
            } else if (consume_if("system", true)) {
              state_ = State::AfterDoctypeSystemKeyword;
              keyword = true;
            } else {
              ++pos_;
            }
          }
          if (!keyword) {
            error("invalid-character-sequence-after-doctype-name");
            doctype_.force_quirks = true;
            reconsume(State::BogusDoctype);
          }
        }
        break;

      case State::AfterDoctypePublicKeyword:
      case State::AfterDoctypeSystemKeyword: {
        const bool pub = state_ == State::AfterDoctypePublicKeyword;
        if (is_space(c)) {
          state_ = pub ? State::BeforeDoctypePublicIdentifier : State::BeforeDoctypeSystemIdentifier;
        } else if (c == '"' || c == '\'') {
          error(pub ? "missing-whitespace-after-doctype-public-keyword"
                    : "missing-whitespace-after-doctype-system-keyword");
          (pub ? doctype_.public_id : doctype_.system_id).emplace();
          // The identifier was just created empty: it now counts as present even if the quotes
          // hold nothing, and the quoted states can append to it.
          if (pub) {
            state_ = c == '"' ? State::DoctypePublicIdentifierDoubleQuoted
                              : State::DoctypePublicIdentifierSingleQuoted;
          } else {
            state_ = c == '"' ? State::DoctypeSystemIdentifierDoubleQuoted
                              : State::DoctypeSystemIdentifierSingleQuoted;
          }
        } else if (c == '>') {
          error(pub ? "missing-doctype-public-identifier" : "missing-doctype-system-identifier");
          doctype_.force_quirks = true;
          state_ = State::Data;
          emit_doctype();
        } else if (c == kEof) {
          eof_in_doctype();
        } else {
          error(pub ? "missing-quote-before-doctype-public-identifier"
                    : "missing-quote-before-doctype-system-identifier");
          doctype_.force_quirks = true;
          reconsume(State::BogusDoctype);
        }
        break;
      }

      case State::BeforeDoctypePublicIdentifier:
      case State::BeforeDoctypeSystemIdentifier: {
        const bool pub = state_ == State::BeforeDoctypePublicIdentifier;
        if (is_space(c)) {
        } else if (c == '"' || c == '\'') {
          (pub ? doctype_.public_id : doctype_.system_id).emplace();
          if (pub) {
            state_ = c == '"' ? State::DoctypePublicIdentifierDoubleQuoted
                              : State::DoctypePublicIdentifierSingleQuoted;
          } else {
            state_ = c == '"' ? State::DoctypeSystemIdentifierDoubleQuoted
                              : State::DoctypeSystemIdentifierSingleQuoted;
          }
        } else if (c == '>') {
          error(pub ? "missing-doctype-public-identifier" : "missing-doctype-system-identifier");
          doctype_.force_quirks = true;
          state_ = State::Data;
          emit_doctype();
        } else if (c == kEof) {
          eof_in_doctype();
        } else {
          error(pub ? "missing-quote-before-doctype-public-identifier"
                    : "missing-quote-before-doctype-system-identifier");
          doctype_.force_quirks = true;
          reconsume(State::BogusDoctype);
        }
        break;
      }

      case State::DoctypePublicIdentifierDoubleQuoted:
      case State::DoctypePublicIdentifierSingleQuoted:
      case State::DoctypeSystemIdentifierDoubleQuoted:
      case State::DoctypeSystemIdentifierSingleQuoted: {
        const bool pub = state_ == State::DoctypePublicIdentifierDoubleQuoted ||
                         state_ == State::DoctypePublicIdentifierSingleQuoted;
        const char32_t quote = (state_ == State::DoctypePublicIdentifierDoubleQuoted ||
                                state_ == State::DoctypeSystemIdentifierDoubleQuoted)
                                   ? '"'
                                   : '\'';
        // The branch that saw the opening quote has already created this identifier, which is what
        // makes the dereference valid. A new path into these states has to do the same.
        std::string& id = pub ? *doctype_.public_id : *doctype_.system_id;
        if (c == quote) {
          state_ = pub ? State::AfterDoctypePublicIdentifier : State::AfterDoctypeSystemIdentifier;
        } else if (c == 0) {
          error("unexpected-null-character");
          append_utf8(id, kReplacement);
        } else if (c == '>') {
          // '>' ends the doctype even inside the quotes, so a forgotten quote does not swallow the
          // rest of the document. The partial identifier is kept.
          error(pub ? "abrupt-doctype-public-identifier" : "abrupt-doctype-system-identifier");
          doctype_.force_quirks = true;
          state_ = State::Data;
          emit_doctype();
        } else if (c == kEof) {
          eof_in_doctype();
        } else {
          append_utf8(id, c);
        }
        break;
      }

      case State::AfterDoctypePublicIdentifier:
      case State::BetweenDoctypePublicAndSystemIdentifiers: {
        const bool after = state_ == State::AfterDoctypePublicIdentifier;
        if (is_space(c)) {
          state_ = State::BetweenDoctypePublicAndSystemIdentifiers;
        } else if (c == '>') {
          state_ = State::Data;
          emit_doctype();
        } else if (c == '"' || c == '\'') {
          // Both states accept a quote; only the one entered directly from the closing quote
          // complains about the missing space.
          if (after) {
            error("missing-whitespace-between-doctype-public-and-system-identifiers");
          }
          doctype_.system_id.emplace();
          state_ = c == '"' ? State::DoctypeSystemIdentifierDoubleQuoted
                            : State::DoctypeSystemIdentifierSingleQuoted;
        } else if (c == kEof) {
          eof_in_doctype();
        } else {
          error("missing-quote-before-doctype-system-identifier");
          doctype_.force_quirks = true;
          reconsume(State::BogusDoctype);
        }
        break;
      }

      case State::AfterDoctypeSystemIdentifier:
        if (is_space(c)) {
        } else if (c == '>') {
          state_ = State::Data;
          emit_doctype();
        } else if (c == kEof) {
          eof_in_doctype();
        } else {
          // Both identifiers are complete by now, so quirks are not forced here, unlike the other
          // ways into BogusDoctype.
          error("unexpected-character-after-doctype-system-identifier");
          reconsume(State::BogusDoctype);
        }
        break;

      // Discards the rest up to '>' and sends the doctype as built so far. The flag for quirks was
      // settled by the state that came here.
      case State::BogusDoctype:
        if (c == '>') {
          state_ = State::Data;
          emit_doctype();
        } else if (c == 0) {
          error("unexpected-null-character");
        } else if (c == kEof) {
          emit_doctype();
          emit_eof();
        }
        break;

      case State::CdataSection:
        if (c == ']') {
          state_ = State::CdataSectionBracket;
        } else if (c == kEof) {
          error("eof-in-cdata");
          emit_eof();
        } else {
          // Only ']' and the end of input are special: '<' and '&' are text, and NUL is copied
          // unchanged.
          emit(c);
        }
        break;

      case State::CdataSectionBracket:
        if (c == ']') {
          state_ = State::CdataSectionEnd;
        } else {
          emit(']');
          reconsume(State::CdataSection);
        }
        break;

      case State::CdataSectionEnd:
        if (c == ']') {
          // Two brackets are held back; a third shows that the oldest was text, so one goes out
          // and two stay held. "a]]]>" gives "a]".
          emit(']');
        } else if (c == '>') {
          state_ = State::Data;
        } else {
          emit("]]");
          reconsume(State::CdataSection);
        }
        break;

      case State::CharacterReference:
        if (is_alnum(c)) {
          reconsume(State::NamedCharacterReference);
        } else if (c == '#') {
          temp_.push_back('#');
          state_ = State::NumericCharacterReference;
        } else {
          // A lone '&' is ordinary text and no error.
          flush_temp();
          reconsume(return_state_);
        }
        break;

      case State::NamedCharacterReference:
        // The lookup sets pos_ itself and does not hold the current character, so the next round
        // reads from wherever the match ended.
        named_character_reference();
        break;

      case State::AmbiguousAmpersand:
        // Copies the rest of an unknown word so that only a ';' directly after it is reported. The
        // ';' itself is then read as text.
        if (is_alnum(c)) {
          if (in_attribute()) {
            attr_value_.push_back(static_cast<char>(c));
          } else {
            emit(c);
          }
        } else {
          if (c == ';') {
            error("unknown-named-character-reference");
          }
          reconsume(return_state_);
        }
        break;

      case State::NumericCharacterReference:
        code_ = 0;
        if (c == 'x' || c == 'X') {
          // Keeps the case of the 'x', so a reference without digits comes back as written.
          temp_.push_back(static_cast<char>(c));
          state_ = State::HexadecimalCharacterReferenceStart;
        } else {
          reconsume(State::DecimalCharacterReferenceStart);
        }
        break;

      case State::HexadecimalCharacterReferenceStart:
      case State::DecimalCharacterReferenceStart: {
        const bool hex = state_ == State::HexadecimalCharacterReferenceStart;
        if (hex ? is_hex(c) : is_digit(c)) {
          // The digit is only tested here and is added to code_ by the next state.
          reconsume(hex ? State::HexadecimalCharacterReference : State::DecimalCharacterReference);
        } else {
          error("absence-of-digits-in-numeric-character-reference");
          flush_temp();
          reconsume(return_state_);
        }
        break;
      }

      case State::HexadecimalCharacterReference:
      case State::DecimalCharacterReference: {
        const bool hex = state_ == State::HexadecimalCharacterReference;
        if (hex ? is_hex(c) : is_digit(c)) {
          // A letter is folded first: 'B' becomes 0x62, and 0x62 - 0x61 + 10 is 11. With code_
          // held to 0x110000, the next step reaches at most 0x110000 * 16 + 15, which fits in 32
          // bits.
          const std::uint32_t digit =
              is_digit(c) ? c - '0' : (static_cast<std::uint32_t>(c | 0x20U) - 'a' + 10);
          // Saturate: anything past the Unicode range is reported the same way.
          code_ = std::min<std::uint32_t>(code_ * (hex ? 16 : 10) + digit, 0x110000);
        } else if (c == ';') {
          numeric_character_reference_end();
          state_ = return_state_;
        } else {
          error("missing-semicolon-after-character-reference");
          // The value is put out before the terminating character is looked at again, so the two
          // keep their order. That character is not part of the reference.
          numeric_character_reference_end();
          reconsume(return_state_);
        }
        break;
      }
    }
  }
}

}  // namespace

// The machine refers to the caller's input and sink and lives only for this call, so nothing
// carries over from one input to the next.
void tokenize(std::string_view input, TokenSink& sink, const TokenizerOptions& options) {
  Machine machine(input, sink, options);
  machine.run();
}

}  // namespace folioview::quillet::html
