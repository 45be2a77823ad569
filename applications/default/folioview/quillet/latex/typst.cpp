#include "quillet/latex/typst.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace folioview::quillet::latex {
namespace {

constexpr auto kNone = std::string_view::npos;

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
  return is_letter(c) || is_digit(c);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where each character of the text being converted came from, so that a rewrite finds only
// the commands the author wrote and the last pass can tell which letters typst would read
// as one name.
enum Mark : char {
  kSource = 's',   // written by the author, outside a command
  kCommand = 'c',  // the backslash of a command the author wrote
  kName = 'n',     // the rest of that command: its letters, or the character it escapes
  kStart = 'r',    // the first character one rewrite wrote
  kWritten = 'w',  // the rest of what that rewrite wrote
  kClose = 'e',    // the ")" that closes a call a rewrite wrote
  kBad = 'x',      // a character the author wrote that typst would draw as another formula
};

struct Marked {
  std::string text;
  std::string marks;

  std::size_t size() const { return text.size(); }
  void copy(const Marked& from, std::size_t at, std::size_t count) {
    count = std::min(count, from.size() - at);
    text.append(from.text.data() + at, count);
    marks.append(from.marks.data() + at, count);
  }
  void push(const Marked& from, std::size_t at) {
    text.push_back(from.text[at]);
    marks.push_back(from.marks[at]);
  }
  // What one rewrite writes is one word.
  void write(std::string_view by) {
    if (by.empty()) return;
    text.append(by);
    marks.push_back(kStart);
    marks.append(by.size() - 1, kWritten);
  }
  // The end of a call a rewrite began with "name(".
  void close_call() {
    text.push_back(')');
    marks.push_back(kClose);
  }
  // A command left as the author wrote it, for the formula to fail on.
  void keep_command(std::string_view command) {
    text.append(command);
    marks.push_back(kCommand);
    marks.append(command.size() - 1, kName);
  }
};

Marked mark_source(std::string_view latex) {
  Marked m{std::string(latex), std::string(latex.size(), kSource)};
  for (auto i = latex.find('\\'); i != kNone; i = latex.find('\\', i)) {
    m.marks[i++] = kCommand;
    if (i < latex.size() && is_letter(latex[i])) {
      while (i < latex.size() && is_letter(latex[i])) m.marks[i++] = kName;
    } else if (i < latex.size()) {
      m.marks[i++] = kName;
    }
  }
  return m;
}

// A "%" the author wrote begins a comment, which LaTeX reads past: to the end of the line,
// the line end and the spaces that begin the next line.
void remove_comments(Marked& m) {
  auto at = m.text.find('%');
  if (at == kNone) return;
  Marked out;
  std::size_t from = 0;
  for (; at != kNone; at = m.text.find('%', at)) {
    if (m.marks[at] != kSource) {
      ++at;
      continue;
    }
    out.copy(m, from, at - from);
    at = m.text.find('\n', at);
    if (at == kNone) {
      from = m.size();
      break;
    }
    ++at;
    while (at < m.size() && (m.text[at] == ' ' || m.text[at] == '\t')) ++at;
    from = at;
  }
  out.copy(m, from, kNone);
  m = std::move(out);
}

// The first `open` from `from` on whose backslash starts a command.
std::size_t find_command(const Marked& m, std::string_view open, std::size_t from = 0) {
  for (auto at = m.text.find(open, from); at != kNone; at = m.text.find(open, at + 1)) {
    if (m.marks[at] == kCommand) return at;
  }
  return kNone;
}

// Past the "[length]" at `at` that may follow "\\" (a TeX length: a number and its unit, as
// in "[2pt]" or "[-0.5ex]"); `at` when none follows. Brackets that hold anything else hold
// no length, which LaTeX refuses: the formula fails on them.
std::size_t skip_length(Marked& m, std::size_t at) {
  if (at >= m.size() || m.marks[at] != kSource || m.text[at] != '[') return at;
  const std::string_view text = m.text;
  auto i = at + 1;
  auto skip_spaces = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  std::size_t digits = 0;
  auto skip_digits = [&] {
    for (; i < text.size() && is_digit(text[i]); ++i) ++digits;
  };
  skip_spaces();
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  skip_digits();
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) ++i;
  skip_digits();
  skip_spaces();
  constexpr std::array<std::string_view, 11> kUnits{"pt", "pc", "in", "bp", "cm", "mm",
                                                    "dd", "cc", "sp", "em", "ex"};
  bool unit = false;
  if (i + 2 <= text.size()) {
    const std::string lower{static_cast<char>(text[i] | 0x20),
                            static_cast<char>(text[i + 1] | 0x20)};
    for (auto u : kUnits) unit = unit || lower == u;
  }
  if (unit) i += 2;
  skip_spaces();
  if (digits == 0 || !unit || i >= text.size() || text[i] != ']' || m.marks[i] != kSource) {
    m.marks[at] = kBad;
    return at;
  }
  return i + 1;
}

using Rewrite = std::pair<std::string_view, std::string_view>;

// Commands that become one typst word. Each matches only the whole command the author wrote,
// so "\left" is not found in "\leftarrow" nor "\alpha" in the second backslash of "\\alpha".
constexpr std::array<Rewrite, 17> kBeforeRewrites{{
    {"\\nabla", "nabla "},
    {"\\cdot", " dot.op "},
    {"\\times", " times "},
    {"\\partial", "diff "},
    {"\\varepsilon", " epsilon "},
    {"\\epsilon", " epsilon.alt "},
    {"\\mu", " mu "},
    {"\\rho", " rho "},
    {"\\alpha", "alpha"},
    {"\\beta", "beta"},
    {"\\gamma", "gamma"},
    {"\\delta", "delta"},
    {"\\theta", "theta"},
    {"\\lambda", "lambda"},
    {"\\sigma", "sigma"},
    {"\\phi", "phi.alt"},
    {"\\omega", "omega"},
}};

constexpr std::array<Rewrite, 13> kNameRewrites{{
    {"\\sqrt", "sqrt"},
    {"\\int", "integral"},
    {"\\sum", "sum"},
    {"\\prod", "product"},
    {"\\lim", "lim"},
    {"\\sin", "sin"},
    {"\\cos", "cos"},
    {"\\tan", "tan"},
    {"\\log", "log"},
    {"\\ln", "ln"},
    {"\\infty", "oo"},
    {"\\pi", "pi"},
    {"\\pm", "plus.minus"},
}};

constexpr std::array<Rewrite, 5> kSpaceRewrites{{
    {"\\!", ""},
    {"\\,", " "},
    {"\\;", " "},
    {"\\:", " "},
    {"\\ ", " "},
}};

// Differentials: only a "d" and its variable standing alone, so that "product" and
// other names keep their letters.
constexpr std::array<Rewrite, 4> kDifferentials{{
    {"dx", "dif x"}, {"du", "dif u"}, {"dt", "dif t"}, {"dy", "dif y"},
}};

std::optional<std::string_view> rewrite_for(std::string_view command) {
  for (const auto& table : {std::span<const Rewrite>(kBeforeRewrites),
                            std::span<const Rewrite>(kNameRewrites),
                            std::span<const Rewrite>(kSpaceRewrites)}) {
    for (auto [find, by] : table) {
      if (find == command) return by;
    }
  }
  return std::nullopt;
}

// Where each "{" closes, kept for the braces alone: what a formula costs grows with its
// braces, not with all of its characters.
class BraceCloses {
 public:
  void open(std::size_t at) {
    open_.push_back(closes_.size());
    closes_.emplace_back(at, kNone);
  }
  // False for a "}" that closes nothing.
  bool close(std::size_t at) {
    if (open_.empty()) return false;
    closes_[open_.back()].second = at;
    open_.pop_back();
    return true;
  }
  // Each "{" still open, the last first.
  std::size_t last_open() const { return open_.empty() ? kNone : closes_[open_.back()].first; }
  void forget_last_open() { open_.pop_back(); }
  // Where the "{" at `at` closes; none for a "{" left open and any other place. A pass from
  // start to end asks for the brace it asked for last or the next one, looked at first.
  std::size_t operator[](std::size_t at) const {
    if (last_ + 1 < closes_.size() && closes_[last_ + 1].first == at) ++last_;
    if (last_ >= closes_.size() || closes_[last_].first != at) {
      const auto it =
          std::lower_bound(closes_.begin(), closes_.end(), std::pair(at, std::size_t{0}));
      if (it == closes_.end() || it->first != at) return kNone;
      last_ = static_cast<std::size_t>(it - closes_.begin());
    }
    return closes_[last_].second;
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> closes_;  // in the order of the "{"
  std::vector<std::size_t> open_;
  mutable std::size_t last_ = 0;
};

// As find_matching_brace counts: escaped braces too.
BraceCloses matching_braces(std::string_view text) {
  BraceCloses closes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      closes.open(i);
    } else if (text[i] == '}') {
      closes.close(i);
    }
  }
  return closes;
}

// What the command pass writes at a position, besides what it copies.
enum Action : char {
  kNoAction,
  kBold,          // "\mathbf{" is "bold("
  kFraction,      // "\frac{" or "\dfrac{" is "frac("
  kEndCall,       // this "}" ends the call
  kNextArgument,  // this "}" and the "{" after it part the two arguments
};

// The actions in the order of their places.
class Actions {
 public:
  void add(std::size_t at, Action action) { list_.emplace_back(at, action); }
  // Only calls inside calls add theirs out of order.
  void sort() {
    if (!std::is_sorted(list_.begin(), list_.end())) std::sort(list_.begin(), list_.end());
  }
  Action at(std::size_t place) const {
    const auto it = std::lower_bound(list_.begin(), list_.end(), std::pair(place, kNoAction));
    return it != list_.end() && it->first == place ? it->second : kNoAction;
  }
  // The next place with an action from the last one asked on, for a pass from start to end.
  std::size_t next_place() const { return next_ < list_.size() ? list_[next_].first : kNone; }
  Action take() { return list_[next_++].second; }

 private:
  std::vector<std::pair<std::size_t, Action>> list_;
  std::size_t next_ = 0;
};

// \mathbf and the fractions with their arguments in braces. Each kind stops at the first one
// whose arguments are not closed: it and every later one of its kind stay as written. Which
// brace closes which does not change as the calls before take theirs out, each a matched
// pair, so one look at the text tells for all of them.
Actions plan_calls(const Marked& m) {
  constexpr std::array<std::string_view, 3> kOpens{"\\mathbf{", "\\frac{", "\\dfrac{"};
  std::array<bool, 3> stopped{};
  Actions actions;
  std::optional<BraceCloses> closes;
  for (auto at = m.text.find('\\'); at != kNone; at = m.text.find('\\', at + 1)) {
    if (m.marks[at] != kCommand) continue;
    std::size_t kind = 0;
    while (kind < kOpens.size() && m.text.compare(at, kOpens[kind].size(), kOpens[kind]) != 0) {
      ++kind;
    }
    if (kind == kOpens.size() || stopped[kind]) continue;
    if (!closes) closes = matching_braces(m.text);
    const auto first_close = (*closes)[at + kOpens[kind].size() - 1];
    const bool bold = kind == 0;
    const auto second_open = first_close + 1;
    const bool second = !bold && first_close != kNone && second_open < m.size() &&
                        m.text[second_open] == '{' && (*closes)[second_open] != kNone;
    if (first_close == kNone || (!bold && !second)) {
      stopped[kind] = true;
      continue;
    }
    actions.add(at, bold ? kBold : kFraction);
    if (bold) {
      actions.add(first_close, kEndCall);
    } else {
      actions.add(first_close, kNextArgument);
      actions.add((*closes)[second_open], kEndCall);
    }
  }
  actions.sort();
  return actions;
}

// The delimiter after "\left" or "\right", after any spaces, when typst draws it as LaTeX
// does: ( ) [ ] | \{ \} or the invisible "."; none for any other, and the command stays for
// the formula to fail on.
struct Delimiter {
  char c = 0;  // none when 0
  std::size_t end = 0;
};

Delimiter read_delimiter(const Marked& m, std::size_t at, const Actions& actions) {
  while (at < m.size() && m.marks[at] == kSource && is_space(m.text[at])) ++at;
  if (at < m.size() && m.marks[at] == kSource &&
      std::string_view("()[]|.").find(m.text[at]) != kNone) {
    return {m.text[at], at + 1};
  }
  // A brace the fraction or \mathbf before took as the end of its argument is not there.
  if (at + 1 < m.size() && m.marks[at] == kCommand &&
      (m.text[at + 1] == '{' || m.text[at + 1] == '}') &&
      actions.at(at + 1) == kNoAction) {
    return {m.text[at + 1], at + 2};
  }
  return {};
}

// One "\left" or "\right".
struct Fence {
  std::size_t at;
  Delimiter delimiter;
  bool lr = false;  // in typst's lr(…), which sizes it to what it encloses
};

// Each "\left" with the "\right" that ends it in the same group. typst stretches an opening
// bracket and a closing one around what they enclose by itself; any other pair, with a bar
// or an invisible delimiter, needs lr(…).
std::vector<Fence> pair_fences(const Marked& m, const Actions& actions) {
  std::vector<Fence> fences;
  struct Open {
    std::size_t fence;
    std::size_t group;
  };
  std::vector<Open> lefts;
  std::vector<std::size_t> groups{0};
  std::size_t group_count = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    const char c = m.text[i];
    if (m.marks[i] == kSource && c == '{') {
      groups.push_back(++group_count);
    } else if (m.marks[i] == kSource && c == '}' && groups.size() > 1) {
      while (!lefts.empty() && lefts.back().group == groups.back()) lefts.pop_back();
      groups.pop_back();
    } else if (m.marks[i] == kCommand) {
      auto end = i + 1;
      while (end < m.size() && m.marks[end] == kName) ++end;
      const auto name = std::string_view(m.text).substr(i + 1, end - i - 1);
      if (name != "left" && name != "right") continue;
      fences.push_back({i, read_delimiter(m, end, actions)});
      if (name == "left") {
        lefts.push_back({fences.size() - 1, groups.back()});
      } else if (!lefts.empty() && lefts.back().group == groups.back()) {
        auto& left = fences[lefts.back().fence];
        auto& right = fences.back();
        lefts.pop_back();
        const char l = left.delimiter.c;
        const char r = right.delimiter.c;
        const bool brackets = std::string_view("([{").find(l) != kNone &&
                              std::string_view(")]}").find(r) != kNone;
        left.lr = right.lr = l != 0 && r != 0 && !brackets && !(l == '.' && r == '.');
      }
    }
  }
  return fences;
}

// A delimiter as lr(…) holds it: escaped, so that typst does not pair it with a parenthesis
// of the call, and the invisible one as nothing, which lr does not stretch.
std::string lr_delimiter(char c) {
  if (c == '.') return "zws";
  return {'\\', c};
}

// Every command the author wrote, in one pass: those with a typst word, \mathbf and the
// fractions, "\left" and "\right" with their delimiters, and matrices: inside one "&" parts
// the cells and "\\" the rows, and the brackets are LaTeX's. Outside, "\\" breaks the line
// and "&" stays for the formula to fail on, as LaTeX refuses it there; an end without a
// beginning stays too. "\\*" and "\\[length]" only add space between the lines, which
// typst's math has no way to add: the line still breaks. Any other command stays.
void rewrite_commands(Marked& m) {
  if (m.text.find('\\') == kNone) return;
  constexpr std::string_view kBegin = "\\begin{bmatrix}";
  constexpr std::string_view kEnd = "\\end{bmatrix}";
  auto actions = plan_calls(m);
  std::vector<Fence> fences;
  std::size_t next_fence = 0;
  bool fences_paired = false;
  const std::string_view text = m.text;
  Marked out;
  out.text.reserve(m.size() + m.size() / 4);
  out.marks.reserve(m.size() + m.size() / 4);
  std::size_t depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < m.size();) {
    while (actions.next_place() < i) actions.take();  // none is passed, but none is stuck
    const bool acts = i == actions.next_place();
    const bool command = m.marks[i] == kCommand;
    const bool cell = depth > 0 && text[i] == '&' && m.marks[i] == kSource;
    if (!acts && !command && !cell) {
      ++i;
      continue;
    }
    const Action action = acts ? actions.take() : kNoAction;
    out.copy(m, from, i - from);
    if (action == kBold || action == kFraction) {
      out.write(action == kBold ? "bold(" : "frac(");
      i = text.find('{', i) + 1;
    } else if (action == kEndCall) {
      out.close_call();
      ++i;
    } else if (action == kNextArgument) {
      out.write(", ");
      i += 2;
    } else if (cell) {
      out.write(",");
      ++i;
    } else {
      auto end = i + 1;
      while (end < m.size() && m.marks[end] == kName) ++end;
      const auto name = text.substr(i, end - i);
      if (name == "\\begin" && text.compare(i, kBegin.size(), kBegin) == 0) {
        // Written apart: a piece that ends in "(" is where the braces pass sees a call begin.
        out.write("mat(");
        out.write("delim: \"[\", ");
        ++depth;
        i += kBegin.size();
      } else if (name == "\\end" && depth > 0 && text.compare(i, kEnd.size(), kEnd) == 0) {
        out.close_call();
        --depth;
        i += kEnd.size();
      } else if (name == "\\\\") {
        auto after = end;
        if (after < m.size() && m.marks[after] == kSource && text[after] == '*') ++after;
        after = skip_length(m, after);
        // typst breaks the line at a backslash before a space.
        const bool spaced = after < m.size() && text[after] == ' ';
        out.write(depth > 0 ? ";" : spaced ? "\\" : "\\ ");
        i = after;
      } else if (name == "\\left" || name == "\\right") {
        if (!fences_paired) {
          fences = pair_fences(m, actions);
          fences_paired = true;
        }
        while (next_fence < fences.size() && fences[next_fence].at < i) ++next_fence;
        const auto* fence = next_fence < fences.size() && fences[next_fence].at == i
                                ? &fences[next_fence]
                                : nullptr;
        const auto delimiter = fence ? fence->delimiter : Delimiter{};
        if (delimiter.c == 0) {
          out.copy(m, i, end - i);
          i = end;
        } else if (fence->lr) {
          if (name == "\\left") out.write("lr(");
          out.write(lr_delimiter(delimiter.c));
          if (name == "\\right") out.close_call();
          i = delimiter.end;
        } else {
          if (delimiter.c != '.') out.write(std::string_view(&delimiter.c, 1));
          i = delimiter.end;
        }
      } else if (const auto by = rewrite_for(name)) {
        out.write(*by);
        i = end;
      } else if (end == i + 2 && actions.next_place() == i + 1 &&
                 actions.at(i + 1) == kEndCall) {
        // An escaped brace a call took as the end of its argument: the backslash stays.
        out.copy(m, i, 1);
        ++i;
      } else if (end == i + 2 && actions.next_place() == i + 1 &&
                 actions.at(i + 1) == kNextArgument) {
        // The same between a fraction's arguments, where the backslash and the comma the
        // call writes are the space "\,".
        out.write(" ");
        out.text.push_back(' ');
        out.marks.push_back(kWritten);
        actions.take();
        i += 3;
      } else {
        out.copy(m, i, end - i);
        i = end;
      }
    }
    from = i;
  }
  out.copy(m, from, kNone);
  m = std::move(out);
}

// The characters in the argument of each \text: words, not math.
std::vector<bool> text_arguments(const Marked& m) {
  constexpr std::string_view kText = "\\text{";
  std::vector<bool> inside(m.size(), false);
  for (auto at = find_command(m, kText); at != std::string::npos;) {
    std::size_t depth = 0;
    auto i = at + kText.size() - 1;
    for (; i < m.size(); ++i) {
      if (m.marks[i] == kSource && m.text[i] == '{') {
        ++depth;
      } else if (m.marks[i] == kSource && m.text[i] == '}' && --depth == 0) {
        break;
      }
      inside[i] = true;
    }
    at = i < m.size() ? find_command(m, kText, i) : std::string::npos;
  }
  return inside;
}

// Every differential in one pass: each rewrite begins and ends with the letters it replaces,
// so it changes neither whether another stands alone nor where one is.
void rewrite_differentials(Marked& m) {
  const std::string_view text = m.text;
  std::vector<bool> words;
  Marked out;
  std::size_t from = 0;
  for (auto at = text.find('d'); at != kNone && at + 1 < text.size(); at = text.find('d', at + 1)) {
    const Rewrite* rewrite = nullptr;
    for (const auto& r : kDifferentials) {
      if (r.first[1] == text[at + 1]) rewrite = &r;
    }
    const auto end = at + 2;
    if (rewrite == nullptr || (at > 0 && is_letter(text[at - 1])) ||
        (end < text.size() && is_letter(text[end])))
      continue;
    if (words.empty()) words = text_arguments(m);
    if (words[at]) continue;
    out.copy(m, from, at - from);
    out.write(rewrite->second);
    from = end;
  }
  if (from == 0) return;
  out.copy(m, from, kNone);
  m = std::move(out);
}

// LaTeX accents and the typst accent functions that draw them.
constexpr std::array<Rewrite, 13> kAccents{{
    {"hat", "hat"},
    {"widehat", "hat"},
    {"tilde", "tilde"},
    {"widetilde", "tilde"},
    {"bar", "macron"},
    {"vec", "arrow"},
    {"dot", "dot"},
    {"ddot", "dot.double"},
    {"acute", "acute"},
    {"grave", "grave"},
    {"breve", "breve"},
    {"check", "caron"},
    {"mathring", "circle"},
}};

std::optional<std::string_view> accent_for(std::string_view name) {
  for (auto [latex, typst] : kAccents) {
    if (latex == name) return typst;
  }
  return std::nullopt;
}

// Escapes whose typst meaning is the character LaTeX draws for them.
bool escapes_alike(char c) {
  return c == '{' || c == '}' || c == '_' || c == '%' || c == '#' || c == '$' || c == '&';
}

// \text's argument as a typst string, shown as LaTeX sets it: an escaped character is that
// character and braces only group. typst draws a string of one character as it draws a
// variable, in italics; LaTeX's text is upright however long.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t characters = 0;
  auto add = [&](char c) {
    out.push_back(c);
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;  // not a UTF-8 tail
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && escapes_alike(text[i + 1])) {
      add(text[++i]);
      continue;
    }
    if (c == '{' || c == '}') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    add(c);
  }
  out.push_back('"');
  return characters == 1 ? "upright(" + out + ")" : out;
}

// Characters typst would take into a script written without braces, or into the group
// after it, where LaTeX ends the script: a call's parentheses or brackets, a factorial, and
// after a digit more of the number.
bool continues_script(char next, bool after_digit) {
  return next == '(' || next == '[' || next == '!' ||
         (after_digit && (is_digit(next) || next == '.'));
}

// Characters the braces pass copies whatever comes before or after them: written ones
// but for the start of a word or a call's end, and the author's but for what begins or ends
// a group, a script, a command or primes, an index's "]" and what is escaped in a call.
constexpr std::array<bool, 256> kBracesPassSpecial = [] {
  std::array<bool, 256> special{};
  for (char c : std::string_view("\\_^{}]',;:")) special[static_cast<unsigned char>(c)] = true;
  return special;
}();

bool copied_alike(const Marked& m, std::size_t i) {
  return (m.marks[i] == kSource || m.marks[i] == kWritten) &&
         !kBracesPassSpecial[static_cast<unsigned char>(m.text[i])];
}

// Typst shows braces as braces, so those that group a sub- or superscript or the argument
// of a command become its parentheses (or the function call the command turns into), and a
// group of its own draws only what it holds. One pass without recursion: formulas come
// from documents, however deeply they nest.
Marked group_braces(Marked m) {
  const std::string_view text = m.text;
  // Where each "{" the author wrote closes (escaped braces are characters), found in one
  // pass; a brace left without its partner cannot be drawn as LaTeX reads it.
  BraceCloses closes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((text[i] != '{' && text[i] != '}') || m.marks[i] != kSource) continue;
    if (text[i] == '{') {
      closes.open(i);
    } else if (!closes.close(i)) {
      m.marks[i] = kBad;
    }
  }
  for (auto at = closes.last_open(); at != kNone; at = closes.last_open()) {
    m.marks[at] = kBad;
    closes.forget_last_open();
  }
  auto closed = [&](std::size_t at) {
    return at < text.size() && text[at] == '{' && m.marks[at] == kSource;
  };
  auto skip_spaces = [&](std::size_t at) {
    while (at < text.size() && m.marks[at] == kSource && is_space(text[at])) ++at;
    return at;
  };

  // What the scripts so far set on the one base, as LaTeX counts them: a base takes one
  // subscript and one superscript, and primes are a superscript, which a "^" right after
  // them joins. A second one is LaTeX's "Double superscript": the formula fails on it.
  struct Base {
    std::size_t end = kNone;         // past its last script or primes
    std::size_t primes_end = kNone;  // past its primes, when a "^" may still join them
    std::size_t sub_at = kNone;      // where its "_" is in the output
    bool sub = false;
    bool sup = false;
    bool after_digit = false;  // its last script is a digit
  };
  Base base;
  auto same_base = [&](std::size_t at) {
    return base.end != kNone && skip_spaces(base.end) == at;
  };

  // What each group turned into still has to write where its "}" (or an index's "]") is.
  struct Pending {
    std::size_t at;
    std::string_view closer;
    std::size_t skip = 0;  // characters after `at` that go too (the "{" after an index)
    bool script = false;   // the group is a sub- or superscript
    bool call = false;     // the group holds a call's arguments
    Base outer{};          // a script's base, whose argument has bases of its own
  };
  std::vector<Pending> pending;
  // Calls open at this point: those written here, and those the rewrites wrote, which end at
  // a kClose (each with the base it is a script of, if it is one).
  std::size_t calls = 0;
  struct WrittenCall {
    bool script;
    Base outer;
  };
  std::vector<WrittenCall> written_calls;
  // Where the last "]" scan for a kept command's argument started and stopped, and the "]"
  // it found: a scan from between them stops there too, so the text is read once.
  std::size_t scanned_from = kNone;
  std::size_t scanned_to = kNone;
  std::size_t scanned_bracket = kNone;
  // Where the script before has its argument, when that is a command or a call.
  std::size_t script_argument = kNone;
  Marked out;
  out.text.reserve(text.size() + text.size() / 4);
  out.marks.reserve(text.size() + text.size() / 4);
  // Primes after a subscript, which LaTeX sets on the base: typst sets them on the base
  // when they stand before the subscript, as in "x'_i".
  auto move_primes = [&](std::size_t at) {
    auto end = at;
    while (end < text.size() && text[end] == '\'' && m.marks[end] == kSource) ++end;
    out.text.insert(base.sub_at, end - at, '\'');
    out.marks.insert(base.sub_at, end - at, kSource);
    base.sup = true;
    base.primes_end = base.end = end;
    if (end < text.size() && continues_script(text[end], base.after_digit)) out.write(" ");
    return end;
  };
  // After a script: a space where typst would take more into it, and the primes after it
  // (even after spaces) moved before a subscript. Where to go on.
  auto end_script = [&](std::size_t next, bool after_digit) {
    base.end = next;
    base.after_digit = after_digit;
    const auto prime = skip_spaces(next);
    if (prime < text.size() && text[prime] == '\'' && m.marks[prime] == kSource) {
      if (base.sub && !base.sup) return move_primes(prime);
      m.marks[prime] = kBad;  // a second superscript
      return next;
    }
    if (next < text.size() && continues_script(text[next], after_digit)) out.write(" ");
    return next;
  };
  // In a call's arguments typst reads "," and ";" as their separators and "name:" as a
  // named argument; escaped, each is the character LaTeX draws.
  auto copy_char = [&](std::size_t at) {
    const char c = text[at];
    if (calls > 0 && m.marks[at] == kSource && (c == ',' || c == ';' || c == ':')) {
      out.write(std::string{'\\', c});
    } else {
      out.push(m, at);
    }
  };
  // A command no rewrite converted keeps its arguments as written; the formula fails.
  auto keep_arguments = [&](std::size_t at) {
    for (;;) {
      const auto next = skip_spaces(at);
      std::size_t end = kNone;
      if (closed(next)) {
        end = closes[next];
      } else if (next < text.size() && text[next] == '[' && m.marks[next] == kSource) {
        const auto from = next + 1;
        if (scanned_from == kNone || from < scanned_from || from > scanned_to) {
          auto j = from;
          while (j < text.size() && text[j] != '{' && text[j] != '}' &&
                 (text[j] != ']' || m.marks[j] != kSource)) {
            ++j;
          }
          scanned_from = from;
          scanned_to = j;
          scanned_bracket = j < text.size() && text[j] == ']' ? j : kNone;
        }
        end = scanned_bracket;
      }
      if (end == kNone) return at;
      out.copy(m, at, end + 1 - at);
      at = end + 1;
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    // Most characters are copied as they are, a run at a time.
    if (copied_alike(m, i)) {
      auto end = i + 1;
      while (end < text.size() && copied_alike(m, end)) ++end;
      out.copy(m, i, end - i);
      i = end;
      continue;
    }
    if (!pending.empty() && pending.back().at == i) {
      const auto done = pending.back();
      pending.pop_back();
      out.write(done.closer);
      i += 1 + done.skip;
      if (done.call) --calls;
      if (done.script) {
        base = done.outer;
        i = end_script(i, false);
      }
      continue;
    }
    const char c = text[i];
    // A call or string as a script ends as one character does.
    const bool script = i == script_argument;
    if (c == '\\') {
      auto end = i + 1;
      while (end < text.size() && is_letter(text[end])) ++end;
      if (end == i + 1) {  // an escaped character
        out.copy(m, i, 2);
        i += 2;
        if (script) i = end_script(i, false);
        continue;
      }
      const auto name = text.substr(i + 1, end - i - 1);
      if (name == "text" && closed(end)) {
        out.write(quoted(text.substr(end + 1, closes[end] - end - 1)));
        i = closes[end] + 1;
        if (script) i = end_script(i, false);
        continue;
      }
      if (const auto accent = accent_for(name); accent && closed(end)) {
        out.write(std::string(*accent) + "(");
        pending.push_back({closes[end], ")", 0, script, true, base});
        ++calls;
        i = end + 1;
        continue;
      }
      out.copy(m, i, end - i);
      i = keep_arguments(end);
      continue;
    }
    if ((c == '_' || c == '^') && m.marks[i] == kSource) {
      const bool same = same_base(i);
      const bool joins_primes =
          c == '^' && same && base.primes_end != kNone && skip_spaces(base.primes_end) == i;
      if (!same) base = Base{};
      bool& taken = c == '_' ? base.sub : base.sup;
      if (taken && !joins_primes) m.marks[i] = kBad;
      taken = true;
      base.primes_end = kNone;
      if (c == '_') base.sub_at = out.size();
      out.push(m, i);
      // Without braces LaTeX takes one character or command, after any spaces.
      const auto at = skip_spaces(i + 1);
      if (closed(at)) {
        // One letter or digit stands alone; anything longer is grouped.
        if (closes[at] == at + 2 && is_alnum(text[at + 1]) && m.marks[at + 1] == kSource) {
          out.push(m, at + 1);
          i = end_script(at + 3, is_digit(text[at + 1]));
        } else {
          out.write("(");
          pending.push_back({closes[at], ")", 0, true, false, base});
          i = at + 1;
        }
        continue;
      }
      const bool ends_group = !pending.empty() && pending.back().at == at;
      if (at < text.size() && m.marks[at] == kSource && text[at] != '{' && text[at] != '}' &&
          !ends_group) {
        const char one = text[at];
        // typst would make a group of a parenthesis or bracket; escaped, it is the character.
        if (one == '(' || one == ')' || one == '[' || one == ']') {
          out.write(std::string{'\\', one});
        } else {
          copy_char(at);
        }
        i = end_script(at + 1, is_digit(one));
        continue;
      }
      if (at < text.size() && m.marks[at] == kStart) {
        auto end = at + 1;
        while (end < text.size() && m.marks[end] == kWritten) ++end;
        const auto word = text.substr(at, end - at);
        // A root or a call takes its own argument along.
        if (word != "sqrt" && !word.ends_with('(')) {
          out.copy(m, at, end - at);
          i = end_script(end, false);
          continue;
        }
      }
      i = at;
      script_argument = at;
      continue;
    }
    // \sqrt, already renamed; an index without braces makes it a root. Without braces
    // around its argument it stays \sqrt: typst would draw the word.
    if (m.marks[i] == kStart && text.substr(i, 4) == "sqrt") {
      const auto after = i + 4;
      if (closed(after)) {
        out.write("sqrt(");
        pending.push_back({closes[after], ")", 0, script, true, base});
        ++calls;
        i = after + 1;
        continue;
      }
      if (after < text.size() && text[after] == '[') {
        const auto bracket = text.find_first_of("]{}\\", after);
        if (bracket != kNone && text[bracket] == ']' && closed(bracket + 1)) {
          out.write("root(");
          pending.push_back({closes[bracket + 1], ")", 0, script, true, base});
          ++calls;
          pending.push_back({bracket, ", ", 1});
          i = after + 1;
          continue;
        }
      }
      out.keep_command("\\sqrt");
      i = keep_arguments(after);
      continue;
    }
    // A group of its own draws what it holds; a script after it takes the whole group.
    if (closed(i)) {
      const auto close = closes[i];
      const auto after = skip_spaces(close + 1);
      const bool scripted = after < text.size() && m.marks[after] == kSource &&
                            (text[after] == '_' || text[after] == '^');
      if (scripted && close == i + 1) {
        out.write("zws");  // an empty base, as before a prescript
        i = close + 1;
      } else {
        if (scripted) out.write("scripts(");
        pending.push_back({close, scripted ? ")" : "", 0, false, scripted});
        calls += scripted ? 1 : 0;
        ++i;
      }
      continue;
    }
    // The calls the rewrites wrote: "frac(", "bold(", "mat(" and the kClose that ends each.
    if (m.marks[i] == kStart) {
      auto end = i + 1;
      while (end < text.size() && m.marks[end] == kWritten) ++end;
      if (end - i > 1 && text[end - 1] == '(') {
        out.copy(m, i, end - i);
        written_calls.push_back({script, base});
        ++calls;
        i = end;
        continue;
      }
    }
    if (m.marks[i] == kClose && !written_calls.empty()) {
      out.copy(m, i, 1);
      const auto call = written_calls.back();
      written_calls.pop_back();
      --calls;
      ++i;
      if (call.script) {
        base = call.outer;
        i = end_script(i, false);
      }
      continue;
    }
    // Primes set on the base before: after a subscript they go before it; after a
    // superscript or primes and a space they are a second superscript.
    if (c == '\'' && m.marks[i] == kSource) {
      if (!same_base(i)) base = Base{};
      if (base.sub && !base.sup) {
        i = move_primes(i);
        continue;
      }
      if (base.sup) m.marks[i] = kBad;
      auto end = i;
      while (end < text.size() && text[end] == '\'' && m.marks[end] == kSource) ++end;
      base.sup = true;
      base.primes_end = base.end = end;
      out.copy(m, i, end - i);
      i = end;
      continue;
    }
    copy_char(i);
    ++i;
  }
  return out;
}

// Whether typst would read the characters at `i` and `i + 1` as one name although the
// author wrote them as two: letters LaTeX sets one by one, and a rewritten command next to
// a letter, a digit or a "." (typst's field access).
bool joins_words(const Marked& m, std::size_t i) {
  const char a = m.text.data()[i];
  if (!is_letter(a)) return false;
  const char b = m.text.data()[i + 1];
  const char next = m.marks.data()[i + 1];
  if (next == kWritten || next == kName) return false;
  if (is_alnum(b)) return true;
  const bool rewritten = m.marks.data()[i] == kStart || m.marks.data()[i] == kWritten;
  return b == '.' && rewritten;
}

// typst's math shorthands: each of these runs of characters is one symbol to typst ("<=" is
// "≤"), where LaTeX draws the characters. Every longer one ("-->", "<==>") holds one of them.
constexpr std::array<std::string_view, 16> kShorthands{
    "!=", "->", ":=", "<-", "<<", "<=", "<~", "=:", "=>", ">=", ">>", "[|", "|]", "||", "~>", "...",
};

// The characters a shorthand begins with, so that most characters are passed at one look.
constexpr std::array<bool, 256> kShorthandStarts = [] {
  std::array<bool, 256> starts{};
  for (auto shorthand : kShorthands) starts[static_cast<unsigned char>(shorthand[0])] = true;
  return starts;
}();

bool starts_shorthand(std::string_view text, std::size_t at) {
  if (!kShorthandStarts[static_cast<unsigned char>(text[at])]) return false;
  const auto rest = text.substr(at);
  for (auto shorthand : kShorthands) {
    if (rest.starts_with(shorthand)) return true;
  }
  return false;
}

// What the last pass may change: a tie, a slash, a string's quotes and what may begin a
// shorthand.
constexpr std::array<bool, 256> kFinishSpecial = [] {
  auto special = kShorthandStarts;
  for (char c : std::string_view("~/\"")) special[static_cast<unsigned char>(c)] = true;
  return special;
}();

// A character typst reads as the author wrote it: one of the author's outside a command, or
// a delimiter a rewrite wrote. Strings, names and escapes are read as a whole.
bool read_alone(const Marked& m, std::size_t i) {
  if (m.marks[i] == kSource) return true;
  return m.marks[i] == kStart && (i + 1 == m.size() || m.marks[i + 1] != kWritten);
}

// The typst text: names LaTeX sets apart kept apart, a "/" as the slash LaTeX draws instead
// of typst's fraction, and each shorthand broken so that typst draws its characters: a
// space after its first one, or, next to a bar, whose spacing a space would change, the
// bar escaped. A string the author wrote is left as it is.
TypstMath finish(const Marked& m) {
  TypstMath out;
  const auto n = m.size();
  const char* text = m.text.data();
  const char* marks = m.marks.data();
  // What goes out as it is: no mark of a formula that fails, nothing the pass changes, and
  // no letter typst would join to the next character.
  auto alike = [&](std::size_t i) {
    const char mark = marks[i];
    if (mark == kBad || mark == kCommand || kFinishSpecial[static_cast<unsigned char>(text[i])]) {
      return false;
    }
    if (mark == kSource && text[i] == '&') return false;
    return !is_letter(text[i]) || i + 1 == n || !joins_words(m, i);
  };
  out.text.reserve(n + n / 2);
  bool escape_next = false;
  bool in_string = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!escape_next && alike(i)) {
      auto end = i + 1;
      while (end < n && alike(end)) ++end;
      out.text.append(text + i, end - i);
      i = end - 1;
      continue;
    }
    const char c = text[i];
    if (out.unconverted.empty() && (marks[i] == kBad || (marks[i] == kSource && c == '&'))) {
      out.unconverted = m.text.substr(i, 1);
    }
    if (marks[i] == kCommand && out.unconverted.empty() && i + 1 < n && marks[i + 1] == kName &&
        !escapes_alike(text[i + 1])) {
      auto end = i + 1;
      while (end < n && marks[end] == kName) ++end;
      out.unconverted = m.text.substr(i, end - i);
    }
    bool space = false;
    if (marks[i] == kSource && c == '"') in_string = !in_string;
    if (!in_string && marks[i] == kSource && c == '~') {
      out.text.append(" space.nobreak ");  // LaTeX's tie: a space the line does not break at
      continue;
    }
    if (escape_next) {
      out.text.push_back('\\');
      escape_next = false;
    } else if (!in_string && read_alone(m, i) && c == '/') {
      out.text.push_back('\\');
    } else if (!in_string && read_alone(m, i) && starts_shorthand(m.text, i)) {
      if (c == '|') {
        out.text.push_back('\\');
      } else if (text[i + 1] == '|') {
        escape_next = true;
      } else {
        space = true;
      }
    }
    out.text.push_back(c);
    if (space || (i + 1 < n && joins_words(m, i))) out.text.push_back(' ');
  }
  return out;
}

}  // namespace

std::optional<std::size_t> find_matching_brace(std::string_view text, std::size_t position) {
  if (position >= text.size() || text[position] != '{') return std::nullopt;
  std::size_t depth = 0;
  for (auto i = position; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

TypstMath convert_latex(std::string_view latex) {
  auto text = mark_source(latex);
  remove_comments(text);
  rewrite_commands(text);
  rewrite_differentials(text);
  return finish(group_braces(std::move(text)));
}

std::string latex_to_typst(std::string_view latex) {
  return convert_latex(latex).text;
}

std::string escape_typst_math(std::string_view typst) {
  std::string out;
  out.reserve(typst.size() + 8);
  std::size_t backslashes = 0;
  for (char c : typst) {
    if ((c == '#' || c == '$') && backslashes % 2 == 0) out.push_back('\\');
    out.push_back(c);
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  // A last lone backslash would escape the closing dollar sign.
  if (backslashes % 2 == 1) out.push_back('\\');
  return out;
}

bool stays_in_its_math(std::string_view typst) {
  return typst.find_first_of("\"`") == std::string_view::npos &&
         typst.find("//") == std::string_view::npos && typst.find("/*") == std::string_view::npos;
}

std::string typst_document(std::string_view typst, bool inline_math) {
  std::string doc;
  if (inline_math) {
    doc = "#set page(width: auto, height: auto, margin: (top: 3pt, bottom: 3pt, left: 2pt, "
          "right: 2pt), fill: none)\n#set text(fill: rgb(\"#FDFDFC\"))\n$";
    doc.append(typst);
    doc += "$";
  } else {
    doc = "#set page(width: auto, height: auto, margin: (top: 4pt, bottom: 4pt, left: 4pt, "
          "right: 4pt), fill: none)\n#set text(fill: rgb(\"#FDFDFC\"))\n$ ";
    doc.append(typst);
    doc += " $";
  }
  return doc;
}

}  // namespace folioview::quillet::latex
