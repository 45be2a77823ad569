/*
 * Reads a regular expression's source text, without compiling it, to learn what a match needs, so
 * that lines lacking it can skip the costly regex search. A recursive-descent reader collects the
 * bytes and literal strings a line must hold, the bytes a match can start with, and whether it
 * must begin at a line start. read_pattern turns these into PatternFacts, or returns the defaults
 * when the reader gives up. LineBytes indexes one line in reset, and may_match then checks the
 * needs against it from a given position. Separately, with_groups_up_to rewrites a pattern so that
 * later groups no longer capture.
 */
#include "quillet/highlight/prefilter.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace folioview::quillet::highlight::detail {

namespace {

// Sets with more ASCII bytes than this rule out too few lines to be worth checking.
constexpr std::size_t kMaxSetBytes = 24;
// Each Requirements keeps only its three lowest-scoring needs, which bounds the work per line.
// Dropping a need is harmless to correctness, since the needs are joined by "and" and the rest
// still hold.
constexpr std::size_t kKeptSets = 3;
// A long keyword alternation adds one string per word. Past 80 strings the merged need is dropped,
// as looking for each of them would cost too much.
constexpr std::size_t kMaxStrings = 80;

// 128 ASCII bits and one for every byte from 0x80.
struct Bits {
  std::bitset<128> ascii;
  // In UTF-8 each byte of a non-ASCII character is 0x80 or above, so one flag stands for all of
  // them. It can't tell which character was meant.
  bool high = false;
  void add(unsigned char c) {
    if (c < 0x80) {
      ascii.set(c);
    } else {
      high = true;
    }
  }
  // The range is inclusive and cut off at 0x7F. A caller whose range goes beyond ASCII has to set
  // high itself. The wider loop variable keeps the count from wrapping round.
  void add_range(unsigned char from, unsigned char to) {
    for (unsigned c = from; c <= to && c < 0x80; ++c) {
      ascii.set(c);
    }
  }
  void merge(const Bits& other) {
    ascii |= other.ascii;
    high = high || other.high;
  }
  bool full() const { return ascii.all() && high; }
  static Bits everything() {
    Bits b;
    b.ascii.set();
    b.high = true;
    return b;
  }
};


// A rough count of how often a byte shows in source text: fewer is a sharper test.
double weight(unsigned char c) {
  if (c == ' ') {
    return 20;
  }
  if (c >= 'a' && c <= 'z') {
    return 6;
  }
  if (c == '\t' || c == '\n') {
    return 5;
  }
  if ((c >= 'A' && c <= 'Z') || c == '_') {
    return 3;
  }
  if ((c >= '0' && c <= '9') || std::strchr("();,.=*/", c) != nullptr) {
    return 2;
  }
  return 1;
}

// Sums over the whole set, because any member meets the need: more or commoner bytes make a weaker
// test. The digits with high score 10 * 2 + 4 = 24, a lone "{" scores 1.
double score(const Bits& bits) {
  double total = bits.high ? 4 : 0;
  for (unsigned c = 0; c < 128; ++c) {
    if (bits.ascii.test(c)) {
      total += weight(static_cast<unsigned char>(c));
    }
  }
  return total;
}

// Each further byte of a literal makes it far rarer.
double score(const std::string& text) {
  // Takes the mean weight of the bytes and quarters it for each byte after the first. "if" gives 6
  // * 0.25 = 1.5 and "end" gives 6 * 0.0625 = 0.375, so "end" is the sharper test. The text must
  // not be empty, as its size is the divisor.
  double total = 0;
  for (const char c : text) {
    total += weight(static_cast<unsigned char>(c));
  }
  total /= static_cast<double>(text.size());
  for (std::size_t i = 1; i < text.size(); ++i) {
    total *= 0.25;
  }
  return total;
}

// Met when the text holds one of the bytes or one of the strings.
struct Need {
  Bits bytes;
  std::vector<std::string> strings;
  double score = 0;

  // Rejects needs that are too broad, and those with neither bytes nor strings, which no line
  // could meet. "\w" has 63 ASCII bytes and is dropped; "\h" has 22 and stays.
  bool useful() const {
    return bytes.ascii.count() <= kMaxSetBytes && strings.size() <= kMaxStrings &&
           (bytes.ascii.any() || bytes.high || !strings.empty());
  }
  void rescore() {
    // The calls are qualified because the member named score hides the functions of that name.
    score = highlight::detail::score(bytes);
    for (const auto& s : strings) {
      score += highlight::detail::score(s);
    }
  }
};

// The list stays sorted by score, sharpest first. The merging of alternatives relies on that when
// it takes only the front need of each.
struct Requirements {
  std::vector<Need> needs;  // all of them hold

  void add(Need need) {
    // The score has to be computed before the sort; the 0 that callers pass is just a placeholder.
    need.rescore();
    if (!need.useful()) {
      return;
    }
    needs.push_back(std::move(need));
    // The stable sort keeps the earlier of two equal needs in front. For "for", the bytes f, o and
    // r come first at 6 each; then the string "for" arrives at 0.375, moves to the front and
    // pushes r out.
    std::ranges::stable_sort(needs, {}, &Need::score);
    if (needs.size() > kKeptSets) {
      needs.resize(kKeptSets);
    }
  }
  void add(const Bits& bits) { add(Need{bits, {}, 0}); }
  void add(const Requirements& other) {
    for (const auto& n : other.needs) {
      add(n);
    }
  }
};

// The bytes a match may start with, and whether it may be empty.
struct Lead {
  Bits first;
  // Nullable and zero_width differ: "a?" is nullable yet may read an "a", so its bytes count
  // towards the start. A zero-width atom adds no bytes, and the start is decided by what follows
  // it.
  bool nullable = true;
  bool zero_width = false;  // reads nothing: an anchor, a look-around, an option switch
  static Lead of(const Bits& bits) { return Lead{bits, false, false}; }
  static Lead anything() { return Lead{Bits::everything(), false, false}; }
  static Lead nothing() { return Lead{{}, true, true}; }
  static Lead anything_or_empty() { return Lead{Bits::everything(), true, false}; }
};

// Widens a set to both cases of each letter it holds, a letter's capital being 32 below it in
// ASCII. Sets without letters are left as they are, so a literal "(" can still join a run under
// "(?i)".
void fold_case(Bits& bits) {
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    if (bits.ascii.test(c) || bits.ascii.test(c - 32)) {
      bits.ascii.set(c);
      bits.ascii.set(c - 32);
      // Unicode case folding maps a few non-ASCII characters onto ASCII letters.
      bits.high = true;
    }
  }
}

Bits word_bits() {
  Bits b;
  b.add_range('0', '9');
  b.add_range('A', 'Z');
  b.add_range('a', 'z');
  b.add('_');
  b.high = true;
  return b;
}

Bits digit_bits() {
  Bits b;
  b.add_range('0', '9');
  b.high = true;
  return b;
}

Bits space_bits() {
  Bits b;
  b.add_range('\t', '\r');
  b.add(' ');
  b.high = true;
  return b;
}

Bits hex_bits() {
  Bits b;
  b.add_range('0', '9');
  b.add_range('A', 'F');
  b.add_range('a', 'f');
  b.high = true;
  return b;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The ASCII bytes of a POSIX bracket ("alpha" of "[:alpha:]") or a property ("Lu" of
// "\\p{Lu}"); any byte from 0x80 may lead one of their characters. None for other names.
std::optional<Bits> named_class_bits(std::string_view name) {
  std::string n;
  for (const char c : name) {
    if (c != ' ' && c != '_' && c != '-') {
      n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  Bits b;
  if (n == "alpha" || n == "l" || n == "letter") {
    b.add_range('A', 'Z');
    b.add_range('a', 'z');
  } else if (n == "alnum") {
    b.add_range('0', '9');
    b.add_range('A', 'Z');
    b.add_range('a', 'z');
  } else if (n == "upper" || n == "lu" || n == "uppercaseletter") {
    b.add_range('A', 'Z');
  } else if (n == "lower" || n == "ll" || n == "lowercaseletter") {
    b.add_range('a', 'z');
  } else if (n == "digit" || n == "nd" || n == "decimalnumber") {
    b = digit_bits();
  } else if (n == "xdigit") {
    b = hex_bits();
  } else if (n == "space" || n == "whitespace") {
    b = space_bits();
  } else if (n == "word") {
    b = word_bits();
  } else if (n == "blank") {
    b.add('\t');
    b.add(' ');
  } else {
    return std::nullopt;
  }
  b.high = true;
  return b;
}

// High stays set on both sides: a non-ASCII character may be in the class or outside it, and the
// single flag can't say which.
Bits complement(const Bits& bits) {
  Bits out;
  out.ascii = ~bits.ascii;
  out.high = true;
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view source) : s_(source) {}

  // Succeeds only when the whole pattern was consumed without a failure. The two accessors below
  // describe the pattern just read, so they have meaning only after this call.
  std::optional<Requirements> read() {
    bool icase = false;
    Requirements r = alternation(icase, false);
    if (failed_ || at_ != s_.size()) {
      return std::nullopt;
    }
    return r;
  }

  // Whether the pattern read had every top-level alternative open with a bare "^".
  bool starts_at_line_start() const { return !failed_ && line_start_; }
  // What the pattern read can start with.
  const Lead& lead() const { return alternation_lead_; }

 private:
  bool done() const { return at_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0';
  }

  // Reads alternatives up to the closing ")" or the end of the pattern, leaving the ")" for group
  // to consume. The needs are returned, while the possible start goes to alternation_lead_. icase
  // is a reference because an "(?i)" met on the way holds for the atoms after it.
  Requirements alternation(bool& icase, bool in_group) {
    std::vector<Requirements> alternatives(1);
    // Top level only: whether each alternative so far opened with "^".
    bool caret_first = !in_group;
    bool first_atom = true;
    Lead lead;       // of the whole alternation
    lead.nullable = false;
    Bits alt_first;  // of the alternative being read, while all before could be empty
    bool alt_open = true;
    std::string run;  // literal bytes in a row, each exactly once
    // Ends the current run of literal bytes. A single byte isn't stored as a string, since it has
    // already been added as a byte set of its own.
    const auto flush = [&] {
      if (run.size() >= 2) {
        alternatives.back().add(Need{{}, {run}, 0});
      }
      run.clear();
    };
    while (!done() && !failed_) {
      const char c = peek();
      if (c == '|') {
        ++at_;
        flush();
        alternatives.emplace_back();
        // An alternative with no atoms, as in "^a|", can match anywhere, so it clears the flag
        // just as one without "^" does.
        caret_first = caret_first && !first_atom;
        first_atom = true;
        lead.first.merge(alt_first);
        // If nothing in the finished alternative had to read a byte, the whole alternation can
        // match empty text.
        lead.nullable = lead.nullable || alt_open;
        alt_first = {};
        alt_open = true;
        continue;
      }
      if (c == ')') {
        if (!in_group) {
          failed_ = true;
        }
        break;
      }
      std::optional<Bits> single;
      const bool caret = c == '^';
      Requirements atom_reqs = atom(icase, single);
      // Copied at once, because atom_lead_ is overwritten by the next atom read.
      const Lead atom_lead = atom_lead_;
      const std::size_t before = at_;
      // Quantifiers are read before the atom's needs are used, since they decide whether the atom
      // has to appear. An unchanged at_ afterwards means there was none, so the atom stands
      // exactly once.
      const bool none = quantifier_allows_none();
      const bool once = at_ == before;
      // Gathers start bytes until an atom has to read something. For "a?b", the optional "a" adds
      // a and leaves the start open, then "b" adds b and closes it: a match starts with a or b. In
      // "^foo" the "^" is passed over and the start is f.
      if (alt_open && !atom_lead.zero_width) {
        alt_first.merge(atom_lead.first);
        alt_open = atom_lead.nullable || none;
      }
      if (first_atom) {
        caret_first = caret_first && caret && once;
        first_atom = false;
      }
      // Only one exact ASCII byte can extend the run. A set, a folded letter, a non-ASCII
      // character or a repeated atom breaks it, as the bytes would no longer be known to stand
      // side by side.
      if (single && once && single->ascii.count() == 1 && !single->high) {
        for (unsigned b = 0; b < 128; ++b) {
          if (single->ascii.test(b)) {
            run += static_cast<char>(b);
          }
        }
      } else {
        flush();
      }
      if (single) {
        atom_reqs.add(*single);
      }
      // An atom that may be left out proves nothing: "(abc)?d" needs the d alone.
      if (none) {
        atom_reqs = {};
      }
      alternatives.back().add(atom_reqs);
    }
    flush();
    if (!in_group) {
      // The last alternative has no "|" after it, so the check for an empty one is repeated here.
      // "^a|^b" passes, "^a|b" doesn't.
      line_start_ = caret_first && !first_atom;
    }
    lead.first.merge(alt_first);
    lead.nullable = lead.nullable || alt_open;
    lead.zero_width = false;
    alternation_lead_ = lead;
    if (alternatives.size() == 1) {
      return alternatives.front();
    }
    // Each alternative's sharpest need; a match meets one of them.
    Need any;
    for (const auto& alt : alternatives) {
      // One alternative without a need can match a line that lacks everything the others ask for,
      // so nothing can be required of the whole.
      if (alt.needs.empty()) {
        return {};
      }
      const Need& best = alt.needs.front();
      any.bytes.merge(best.bytes);
      any.strings.insert(any.strings.end(), best.strings.begin(), best.strings.end());
    }
    Requirements out;
    out.add(std::move(any));
    return out;
  }

  // Reads any quantifiers after an atom; true when together they allow zero repeats.
  bool quantifier_allows_none() {
    bool none = false;
    while (!done()) {
      const char c = peek();
      if (c == '*' || c == '?') {
        none = true;
        ++at_;
      } else if (c == '+') {
        ++at_;
      } else if (c == '{') {
        // Saved so that a "{" that opens no interval can be given back and read as a literal by
        // the next atom. "{2,5}" needs at least two, "{0,3}" and "{,3}" allow none, and "{,}" is
        // not an interval.
        const std::size_t save = at_;
        ++at_;
        std::size_t min_digits = 0;
        std::size_t min_value = 0;
        while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
          min_value = min_value * 10 + static_cast<std::size_t>(peek() - '0');
          ++min_digits;
          ++at_;
        }
        bool comma = false;
        std::size_t max_digits = 0;
        if (peek() == ',') {
          comma = true;
          ++at_;
          while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
            ++max_digits;
            ++at_;
          }
        }
        if (peek() != '}' || (min_digits == 0 && (!comma || max_digits == 0))) {
          at_ = save;  // not an interval: the "{" is a literal
          return none;
        }
        ++at_;
        if (min_digits == 0 || min_value == 0) {
          none = true;
        }
      } else {
        break;
      }
      // A lazy or possessive mark.
      if (peek() == '?' || peek() == '+') {
        // Consumed here so that the second mark of "a+?" isn't taken for a quantifier of its own,
        // which would make the "a" look optional.
        ++at_;
      }
    }
    return none;
  }

  // One atom; a character's bytes go to single, a group's requirements are returned.
  Requirements atom(bool& icase, std::optional<Bits>& single) {
    Requirements out = atom_reqs(icase, single);
    if (single) {
      atom_lead_ = Lead::of(*single);
    }
    return out;
  }

  // Sets atom_lead_ where single can't tell it.
  Requirements atom_reqs(bool& icase, std::optional<Bits>& single) {
    const char c = peek();
    // The default for branches that set neither single nor a lead: the atom reads at least one
    // byte, which can be any.
    atom_lead_ = Lead::anything();
    switch (c) {
      case '(':
        return group(icase);
      case '[': {
        ++at_;
        single = char_class(icase);
        return {};
      }
      case '\\':
        escape(icase, single);
        return {};
      case '^':
      case '$':
        atom_lead_ = Lead::nothing();
        ++at_;
        return {};
      case '.':
        ++at_;
        return {};
      case '*':
      case '+':
      case '?':
        // A quantifier with no atom before it. The reader gives up instead of guessing how the
        // regex engine would take it.
        failed_ = true;
        return {};
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // The whole UTF-8 character; its lead byte is what the line must hold.
      ++at_;
      while (!done() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) {
        ++at_;
      }
      // Under case folding a non-ASCII character may match an ASCII letter, so no byte can be
      // required; the default lead, any byte, then stands.
      if (!icase) {
        Bits b;
        b.high = true;
        single = b;
      }
      return {};
    }
    ++at_;
    Bits b;
    b.add(byte);
    if (icase) {
      fold_case(b);
    }
    single = b;
    return {};
  }

  // Reads a "(" construct through its ")" and sets atom_lead_. "keep" says whether the content's
  // needs hold for the line, "look" whether the group reads nothing. A look-ahead "(?=x)" is both:
  // x must be on the line, but the match itself starts with whatever comes after the group.
  Requirements group(bool& icase) {
    ++at_;  // "("
    bool inner_icase = icase;
    bool keep = true;  // whether the group's content binds the match
    bool look = false;
    bool absent = false;
    if (peek() == '?') {
      ++at_;
      const char k = peek();
      if (k == '#') {
        while (!done() && peek() != ')') {
          ++at_;
        }
        if (done()) {
          failed_ = true;
          return {};
        }
        ++at_;
        atom_lead_ = Lead::nothing();
        return {};
      }
      if (k == ':' || k == '>') {
        ++at_;
      } else if (k == '=') {
        ++at_;
        look = true;
      } else if (k == '!' || k == '~') {
        ++at_;
        keep = false;
        look = k == '!';
        absent = k == '~';
      } else if (k == '<' && (peek(1) == '=' || peek(1) == '!')) {
        // The text a look-behind checks may lie before the position the search starts from, so its
        // needs can't be asked of the rest of the line.
        at_ += 2;
        keep = false;  // text before the start
        look = true;
      } else if (k == '<' || k == '\'') {
        // A named group: the name is skipped and the content read like that of a plain group. The
        // look-behinds, which also open with "?<", have been sorted out above.
        const char close = k == '<' ? '>' : '\'';
        ++at_;
        while (!done() && peek() != close) {
          ++at_;
        }
        if (done()) {
          failed_ = true;
          return {};
        }
        ++at_;
      } else {
        // Options: "(?i)" for the rest of the group or "(?i:...)" for its content.
        bool on = true;
        bool set_icase = false;
        while (!done() && peek() != ')' && peek() != ':') {
          const char f = peek();
          if (f == '-') {
            on = false;
          } else if (f == 'i' || f == 'I') {
            // Only an "i" before the "-" counts: "(?i-m)" turns folding on, "(?-i)" leaves it as
            // it was.
            set_icase = set_icase || on;
          } else if (f == 'x') {
            if (on) {
              failed_ = true;  // free spacing changes what a literal is
              return {};
            }
          } else if (std::strchr("mWDSPLa", f) == nullptr) {
            failed_ = true;
            return {};
          }
          ++at_;
        }
        if (done()) {
          failed_ = true;
          return {};
        }
        // Turning case folding off is ignored: folding only widens the sets.
        if (peek() == ')') {
          ++at_;
          // Writes through to the caller's flag, so folding lasts to the end of the enclosing
          // group. The form with ":" changes only the group's own copy.
          icase = icase || set_icase;
          atom_lead_ = Lead::nothing();
          return {};
        }
        ++at_;  // ":"
        inner_icase = inner_icase || set_icase;
      }
    }
    // The content is read even when its needs will be dropped, since that is how the matching ")"
    // is found.
    Requirements inner = alternation(inner_icase, true);
    if (peek() != ')') {
      failed_ = true;
      return {};
    }
    // The lead is set only after the content has been read, because the atoms inside overwrite
    // atom_lead_.
    ++at_;
    // A look-around reads nothing of the match; "(?~...)" is read as anything.
    atom_lead_ = look ? Lead::nothing() : absent ? Lead::anything_or_empty() : alternation_lead_;
    return keep ? inner : Requirements{};
  }

  // A code point written as \xHH, \x{H...} or \uHHHH; at_ is past the letter.
  std::optional<std::uint32_t> code_point(char letter) {
    std::uint32_t value = 0;
    if (letter == 'x' && peek() == '{') {
      ++at_;
      std::size_t digits = 0;
      while (is_hex(peek())) {
        value = value * 16 + static_cast<std::uint32_t>(std::stoul(std::string(1, peek()), nullptr, 16));
        ++at_;
        ++digits;
      }
      if (peek() != '}' || digits == 0 || digits > 8) {
        failed_ = true;
        return std::nullopt;
      }
      ++at_;
      return value;
    }
    const std::size_t max_digits = letter == 'x' ? 2 : 4;
    std::size_t digits = 0;
    while (digits < max_digits && is_hex(peek())) {
      value = value * 16 + static_cast<std::uint32_t>(std::stoul(std::string(1, peek()), nullptr, 16));
      ++at_;
      ++digits;
    }
    if (digits == 0 || (letter == 'u' && digits != 4)) {
      failed_ = true;
      return std::nullopt;
    }
    // A byte escape from 0x80 stands for a raw byte, not a character.
    if (letter == 'x' && value >= 0x80) {
      return std::nullopt;
    }
    return value;
  }

  static std::optional<Bits> bits_of_code_point(std::uint32_t cp, bool icase) {
    Bits b;
    if (cp < 0x80) {
      b.add(static_cast<unsigned char>(cp));
      if (icase) {
        fold_case(b);
      }
      return b;
    }
    // Folding could turn the character into an ASCII letter, so no byte is certain.
    if (icase) {
      return std::nullopt;
    }
    b.high = true;
    return b;
  }

  // Skips a "{...}" or "<...>" or "'...'" that follows some escapes.
  void skip_delimited() {
    const char open = peek();
    const char close = open == '{' ? '}' : open == '<' ? '>' : open == '\'' ? '\'' : '\0';
    if (close == '\0') {
      return;
    }
    ++at_;
    while (!done() && peek() != close) {
      ++at_;
    }
    if (done()) {
      failed_ = true;
      return;
    }
    ++at_;
  }

  // "{name}" or "{^name}" after "\\p" or "\\P"; none when the name isn't known, or isn't
  // written that way. Always moves past what it reads.
  std::optional<Bits> property(bool negated) {
    if (peek() != '{') {
      skip_delimited();
      return std::nullopt;
    }
    const std::size_t close = s_.find('}', at_);
    if (close == std::string_view::npos) {
      // With no "}" in the rest of the pattern this runs to the end and sets failed_, so the whole
      // reading is given up.
      skip_delimited();
      return std::nullopt;
    }
    std::string_view name = s_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    if (name.starts_with('^')) {
      // The two negations cancel out: "\P{^Lu}" is the same as "\p{Lu}".
      negated = !negated;
      name.remove_prefix(1);
    }
    const auto named = named_class_bits(name);
    if (!named) {
      return std::nullopt;
    }
    return negated ? complement(*named) : *named;
  }

  // Fills single when the escape stands for a known set or character. Otherwise it leaves single
  // empty, and the lead is either the default of any byte or one set here for anchors and
  // references.
  void escape(bool icase, std::optional<Bits>& single) {
    ++at_;  // "\"
    if (done()) {
      failed_ = true;
      return;
    }
    const char e = peek();
    ++at_;
    switch (e) {
      case 'w':
        single = word_bits();
        return;
      case 'd':
        single = digit_bits();
        return;
      case 's':
        single = space_bits();
        return;
      case 'h':
        single = hex_bits();
        return;
      case 'n':
        single = *bits_of_code_point('\n', false);
        return;
      case 't':
        single = *bits_of_code_point('\t', false);
        return;
      case 'r':
        single = *bits_of_code_point('\r', false);
        return;
      case 'f':
        single = *bits_of_code_point('\f', false);
        return;
      case 'v':
        single = *bits_of_code_point('\v', false);
        return;
      case 'a':
        single = *bits_of_code_point('\a', false);
        return;
      case 'e':
        single = *bits_of_code_point('\x1b', false);
        return;
      case 'x':
      case 'u':
        if (const auto cp = code_point(e)) {
          single = bits_of_code_point(*cp, icase);
        }
        return;
      case 'p':
      case 'P':
        if (auto named = property(e == 'P')) {
          if (icase) {
            fold_case(*named);
          }
          single = *named;
        }
        return;
      case 'k':
      case 'g':
        // What a reference or a call matches may be empty.
        atom_lead_ = Lead::anything_or_empty();
        skip_delimited();
        return;
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
      case 'K':
      case 'y':
      case 'Y':
        atom_lead_ = Lead::nothing();
        return;
      // These read at least one character, but from sets too broad to test for. single stays empty
      // and the default lead, any byte, applies.
      case 'W':
      case 'D':
      case 'S':
      case 'H':
      case 'R':
      case 'X':
      case 'N':
      case 'O':
        return;
      default:
        break;
    }
    if (e >= '0' && e <= '9') {
      atom_lead_ = Lead::anything_or_empty();
      // A back-reference or an octal escape.
      while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
        ++at_;
      }
      return;
    }
    if (std::isalnum(static_cast<unsigned char>(e)) != 0 ||
        static_cast<unsigned char>(e) >= 0x80) {
      failed_ = true;  // an escape this reader doesn't know
      return;
    }
    if (e == '<' || e == '>' || e == '`' || e == '\'') {
      atom_lead_ = Lead::nothing();
      return;  // anchors in some syntaxes
    }
    // Escaped punctuation is the character itself and has no case to fold. It can join a run, so
    // "\.foo" yields the string ".foo".
    Bits b;
    b.add(static_cast<unsigned char>(e));
    single = b;
  }

  // The class's bytes; at_ is past the "[".
  Bits char_class(bool icase) {
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++at_;
    }
    Bits bits;
    bool unsure = false;  // an intersection: its negation can't be read off the union
    bool first = true;
    while (!done() && !failed_) {
      const char c = peek();
      // A "]" in first place is a member of the class and doesn't close it, as in "[]a]" or
      // "[^]a]".
      if (c == ']' && !first) {
        ++at_;
        break;
      }
      first = false;
      if (c == '[') {
        if (peek(1) == ':') {
          const std::size_t close = s_.find(":]", at_ + 2);
          if (close == std::string_view::npos) {
            failed_ = true;
            return Bits::everything();
          }
          std::string_view name = s_.substr(at_ + 2, close - at_ - 2);
          const bool inverse = name.starts_with('^');
          if (inverse) {
            name.remove_prefix(1);
          }
          at_ = close + 2;
          if (const auto named = named_class_bits(name)) {
            bits.merge(inverse ? complement(*named) : *named);
          } else {
            bits = Bits::everything();
          }
          continue;
        }
        ++at_;
        // A nested class is read by recursion and its bytes are added to this one's.
        bits.merge(char_class(icase));
        continue;
      }
      if (c == '&' && peek(1) == '&') {
        at_ += 2;
        unsure = true;
        continue;
      }
      std::optional<std::uint32_t> low = class_char(bits);
      if (!low) {
        continue;
      }
      // A "-" just before the closing "]" is a plain member, not a range.
      if (peek() == '-' && peek(1) != ']' && peek(1) != '\0') {
        const std::size_t save = at_;
        ++at_;
        // Takes the bytes of a set written where the range's upper end should be, so they reach
        // bits only once the "-" proves to be literal.
        Bits ignored;
        const std::optional<std::uint32_t> high = class_char(ignored);
        if (high && *high >= *low) {
          if (*low < 0x80) {
            // The ASCII part of the range. "[a-é]" has low 97 and high 128, so it adds 97 to 127
            // here and sets high below.
            bits.add_range(static_cast<unsigned char>(*low),
                           static_cast<unsigned char>(std::min<std::uint32_t>(*high, 0x7F)));
          }
          if (*high >= 0x80) {
            bits.high = true;
          }
          continue;
        }
        if (!high) {
          // "a-\w": the "-" is literal.
          at_ = save + 1;
          bits.merge(ignored);
          add_point(bits, *low);
          bits.add('-');
          continue;
        }
        failed_ = true;
        return Bits::everything();
      }
      add_point(bits, *low);
    }
    if (failed_) {
      return Bits::everything();
    }
    if (icase) {
      fold_case(bits);
    }
    if (negated) {
      if (unsure || icase) {
        return Bits::everything();
      }
      Bits out;
      out.ascii = ~bits.ascii;
      out.high = true;
      return out;
    }
    // With "&&" the union of the operands is wider than the class: still safe.
    return bits;
  }

  static void add_point(Bits& bits, std::uint32_t cp) {
    if (cp < 0x80) {
      bits.add(static_cast<unsigned char>(cp));
    } else {
      bits.high = true;
    }
  }

  // One member of a class: a code point, or nothing when it was a set (added to bits).
  std::optional<std::uint32_t> class_char(Bits& bits) {
    const char c = peek();
    if (c != '\\') {
      const auto byte = static_cast<unsigned char>(c);
      ++at_;
      if (byte >= 0x80) {
        while (!done() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) {
          ++at_;
        }
        // One value stands for every non-ASCII character, which is all that Bits can record. A
        // range between two of them compares 0x80 with 0x80 and passes as ordered.
        return 0x80;
      }
      return byte;
    }
    ++at_;
    if (done()) {
      failed_ = true;
      return std::nullopt;
    }
    const char e = peek();
    ++at_;
    switch (e) {
      case 'w':
        bits.merge(word_bits());
        return std::nullopt;
      case 'd':
        bits.merge(digit_bits());
        return std::nullopt;
      case 's':
        bits.merge(space_bits());
        return std::nullopt;
      case 'h':
        bits.merge(hex_bits());
        return std::nullopt;
      case 'W':
      case 'D':
      case 'S':
      case 'H':
        bits = Bits::everything();
        return std::nullopt;
      case 'p':
      case 'P':
        if (const auto named = property(e == 'P')) {
          bits.merge(*named);
        } else {
          bits = Bits::everything();
        }
        return std::nullopt;
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'r':
        return '\r';
      case 'f':
        return '\f';
      case 'v':
        return '\v';
      case 'a':
        return '\a';
      case 'e':
        return 0x1b;
      case 'b':
        // Inside a class "\b" is a backspace; outside one it is a word boundary, which escape
        // treats as an anchor.
        return '\b';
      case 'x':
      case 'u': {
        const std::size_t save = at_;
        if (const auto cp = code_point(e)) {
          return *cp;
        }
        if (!failed_ && at_ != save) {
          bits.high = true;  // a raw byte from 0x80
          return std::nullopt;
        }
        bits = Bits::everything();
        return std::nullopt;
      }
      default:
        break;
    }
    if (std::isalnum(static_cast<unsigned char>(e)) != 0 ||
        static_cast<unsigned char>(e) >= 0x80) {
      // Octal escapes and others this reader doesn't know.
      bits = Bits::everything();
      while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
        ++at_;
      }
      return std::nullopt;
    }
    // Escaped punctuation comes back as a plain value, so "\]" doesn't close the class.
    return static_cast<unsigned char>(e);
  }

  std::string_view s_;
  std::size_t at_ = 0;
  // Once set it is never cleared: the reading loops stop and read() returns none.
  bool failed_ = false;
  bool line_start_ = false;
  // Together with alternation_lead_ this is a second return value, valid only until the next atom
  // or alternation is read.
  Lead atom_lead_;
  Lead alternation_lead_;
};

}  // namespace

PatternFacts read_pattern(std::string_view pattern) {
  Reader reader(pattern);
  const auto reqs = reader.read();
  PatternFacts out;
  if (!reqs) {
    return out;
  }
  out.line_start = reader.starts_at_line_start();
  const Lead& lead = reader.lead();
  // A pattern that can match empty text can match before any byte, so first_bytes keeps its
  // default and no start is ruled out.
  if (!lead.nullable) {
    out.first_bytes.reset();
    for (unsigned c = 0; c < 128; ++c) {
      out.first_bytes[c] = lead.first.ascii.test(c);
    }
    // The single flag is spread over all 128 upper bytes, as it can't tell them apart.
    for (unsigned c = 0x80; c < 256; ++c) {
      out.first_bytes[c] = lead.first.high;
    }
    out.may_be_empty = false;
  }
  for (const auto& need : reqs->needs) {
    if (need.bytes.full()) {
      continue;
    }
    ByteSet set;
    for (unsigned c = 0; c < 128; ++c) {
      if (need.bytes.ascii.test(c)) {
        set.ascii.push_back(static_cast<unsigned char>(c));
      }
    }
    set.high = need.bytes.high;
    set.strings = need.strings;
    for (const unsigned char c : set.ascii) {
      set.mask.add(c);
    }
    set.mask.high = set.high;
    out.required.push_back(std::move(set));
  }
  return out;
}

std::vector<ByteSet> required_bytes(std::string_view pattern) {
  return read_pattern(pattern).required;
}

// False also when the pattern couldn't be read. The whole pattern is read anew on each call, so
// read_pattern is the better choice when several facts are wanted.
bool starts_at_line_start(std::string_view pattern) { return read_pattern(pattern).line_start; }

namespace {

// The number a reference names ("12" of "\\12", "\\k<12>", "(?(12)"), or none when it names a
// group some other way.
std::optional<std::size_t> group_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 4 ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t n = 0;
  for (const char c : digits) {
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

// Groups are numbered by their "(" from left to right, so dropping only the later ones leaves the
// earlier numbers unchanged. "(a)(b)(c)" with keep 1 becomes "(a)(?:b)(?:c)"; with a "\2" at the
// end, group 2 stays as well. None means that there is nothing to drop or that the syntax leaves
// the numbering in doubt.
std::optional<FewerGroups> with_groups_up_to(std::string_view pattern, std::size_t keep) {
  // First pass: count the groups and find the highest one the pattern itself refers to.
  std::vector<std::size_t> opens;  // offsets of capturing "("
  std::size_t referred = 0;
  int depth = 0;  // of character classes
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) {
        return std::nullopt;
      }
      const char next = pattern[i + 1];
      if (depth == 0 && next >= '1' && next <= '9') {
        // A back-reference (or an octal escape, which keeping its groups leaves as it was).
        std::size_t j = i + 1;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
          ++j;
        }
        const auto n = group_number(pattern.substr(i + 1, j - i - 1));
        if (!n) {
          return std::nullopt;
        }
        referred = std::max(referred, *n);
        i = j - 1;
        continue;
      }
      if (depth == 0 && (next == 'k' || next == 'g')) {
        if (i + 2 >= pattern.size() || (pattern[i + 2] != '<' && pattern[i + 2] != '\'')) {
          ++i;
          continue;
        }
        const char close = pattern[i + 2] == '<' ? '>' : '\'';
        const std::size_t end = pattern.find(close, i + 3);
        if (end == std::string_view::npos) {
          return std::nullopt;
        }
        const auto n = group_number(pattern.substr(i + 3, end - i - 3));
        if (!n) {
          return std::nullopt;  // a name, or relative
        }
        referred = std::max(referred, *n);
        i = end;
        continue;
      }
      // Skips the escaped character, so that "\(" isn't counted as a group nor "\[" as a class.
      ++i;
      continue;
    }
    if (depth > 0) {
      if (c == '[') {
        if (i + 1 < pattern.size() && pattern[i + 1] == ':') {
          const std::size_t close = pattern.find(":]", i + 2);
          if (close == std::string_view::npos) {
            return std::nullopt;
          }
          // Lands on the "]" of ":]", which the loop then steps over; otherwise that "]" would
          // close the class too early.
          i = close + 1;
          continue;
        }
        ++depth;
        // A "]" first in a nested class is taken as itself.
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
          ++i;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
          ++i;
        }
      } else if (c == ']') {
        --depth;
      }
      continue;
    }
    if (c == '[') {
      depth = 1;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        ++i;
      }
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
        ++i;
      }
      continue;
    }
    if (c != '(') {
      continue;
    }
    const std::string_view rest = pattern.substr(i + 1);
    if (rest.starts_with('*')) {
      return std::nullopt;  // a callout or verb
    }
    if (!rest.starts_with('?')) {
      opens.push_back(i);
      continue;
    }
    if (rest.starts_with("?#") || rest.starts_with("?P") || rest.starts_with("?'") ||
        rest.starts_with("?{") ||
        (rest.starts_with("?<") && !rest.starts_with("?<=") && !rest.starts_with("?<!"))) {
      return std::nullopt;  // a comment, a named group or code
    }
    if (rest.starts_with("?(")) {
      const std::size_t end = rest.find(')');
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      const auto n = group_number(rest.substr(2, end - 2));
      if (!n) {
        return std::nullopt;
      }
      referred = std::max(referred, *n);
      // In "(?(1)a|b)" the rest is "?(1)a|b)" and end is 3, so i moves to the condition's ")".
      // Without the jump its inner "(" would be counted as a capturing group.
      i += 1 + end;  // past the condition's ")"
      continue;
    }
    // Option switches: extended mode would read "#" and spaces differently.
    std::size_t j = 1;
    while (j < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[j])) != 0 || rest[j] == '-')) {
      if (rest[j] == 'x') {
        return std::nullopt;
      }
      ++j;
    }
  }
  if (depth != 0) {
    return std::nullopt;
  }
  // A group the pattern refers to must go on capturing even if the caller has no use for it, or
  // the reference would break.
  keep = std::max(keep, referred);
  if (opens.size() <= keep) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(pattern.size() + 2 * (opens.size() - keep));
  std::size_t from = 0;
  for (std::size_t g = keep; g < opens.size(); ++g) {
    // Copies up to and including the "(", after which "?:" makes the group non-capturing.
    out.append(pattern.substr(from, opens[g] + 1 - from));
    out += "?:";
    from = opens[g] + 1;
  }
  out.append(pattern.substr(from));
  // keep may by now be larger than what was asked for, so the actual count is returned with the
  // pattern.
  return FewerGroups{std::move(out), keep};
}

// Indexes a new line in one pass: the last place of each ASCII byte, the last non-ASCII byte, and
// which ASCII pairs stand side by side. It must run before may_match is asked about the line, and
// it clears the cached mask of the line before.
void LineBytes::reset(std::string_view line) {
  line_ = line;
  mask_at_ = -1;
  last_.fill(-1);
  last_high_ = -1;
  pairs_.reset();
  // Starts as a non-ASCII value so that the first byte forms no pair. Later, "i" then "f" sets bit
  // 105 * 128 + 102 = 13542.
  unsigned previous = 0x80;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      last_[c] = static_cast<std::int64_t>(i);
      if (previous < 0x80) {
        pairs_.set(previous * 128 + c);
      }
    } else {
      last_high_ = static_cast<std::int64_t>(i);
    }
    previous = c;
  }
}

// Keeps the mask of the last position asked for, so that testing many patterns from one place
// scans the line once. Though const, it writes to the cache: the returned reference changes with
// the next position, and concurrent calls on one object need a lock.
const ByteMask& LineBytes::bytes_from(std::int64_t at) const {
  if (at != mask_at_) {
    mask_ = {};
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(at, 0)); i < line_.size();
         ++i) {
      mask_.add(static_cast<unsigned char>(line_[i]));
    }
    mask_at_ = at;
  }
  return mask_;
}

// The caller must keep until within the line; may_match cuts it down first.
bool LineBytes::any_within(const ByteSet& set, std::size_t from, std::size_t until) const {
  for (std::size_t i = from; i < until; ++i) {
    const auto c = static_cast<unsigned char>(line_[i]);
    if (c >= 0x80 ? set.high : std::ranges::find(set.ascii, c) != set.ascii.end()) {
      return true;
    }
  }
  return false;
}

// False means that some need is not met between from and until, so the pattern needn't be tried
// there. True is no promise of a match, and an empty list of sets gives true for any valid range.
bool LineBytes::may_match(const std::vector<ByteSet>& sets, std::size_t from,
                          std::size_t until) const {
  until = std::min(until, line_.size());
  if (from > until) {
    return false;
  }
  // The index covers the whole line, so a byte or pair it reports might lie beyond until. It is
  // used only when the range runs to the end of the line.
  if (until < line_.size()) {
    // Part of the line (a capture tokenized on its own): scan it.
    const std::string_view rest = line_.substr(from, until - from);
    return std::ranges::all_of(sets, [&](const ByteSet& set) {
      return any_within(set, from, until) ||
             std::ranges::any_of(set.strings, [&](const std::string& s) {
               return rest.find(s) != std::string_view::npos;
             });
    });
  }
  const auto at = static_cast<std::int64_t>(from);
  const ByteMask& present = bytes_from(at);
  for (const auto& set : sets) {
    // One byte of the set at or after from is enough; the strings are looked at only when there is
    // none.
    if (set.mask.meets(present)) {
      continue;
    }
    // The cheap checks come before the search. In "if x" from 1, the last "i" is at 0, so "if" is
    // ruled out without one. The strings must not be empty, since front() is read; those from
    // read_pattern have at least two bytes.
    const bool found = std::ranges::any_of(set.strings, [&](const std::string& s) {
      const auto first = static_cast<unsigned char>(s.front());
      // A string can't start past its first byte's last place.
      if ((first < 0x80 ? last_[first] : last_high_) < at) {
        return false;
      }
      if (s.size() >= 2 && first < 0x80 && static_cast<unsigned char>(s[1]) < 0x80 &&
          !pairs_.test(first * 128U + static_cast<unsigned char>(s[1]))) {
        return false;  // its first two bytes never meet in the line
      }
      return line_.find(s, from) != std::string_view::npos;
    });
    if (!found) {
      return false;
    }
  }
  return true;
}

}  // namespace folioview::quillet::highlight::detail
