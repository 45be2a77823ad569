#include "quillet/latex/typst.hpp"

#include <array>
#include <utility>
#include <vector>

namespace folioview::quillet::latex {
namespace {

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
    text.append(from.text, at, count);
    marks.append(from.marks, at, count);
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
  for (std::size_t i = 0; i < latex.size();) {
    if (latex[i] != '\\') {
      ++i;
      continue;
    }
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
  if (m.text.find('%') == std::string::npos) return;
  Marked out;
  for (std::size_t i = 0; i < m.size();) {
    if (m.marks[i] != kSource || m.text[i] != '%') {
      out.copy(m, i, 1);
      ++i;
      continue;
    }
    i = m.text.find('\n', i);
    if (i == std::string::npos) break;
    ++i;
    while (i < m.size() && (m.text[i] == ' ' || m.text[i] == '\t')) ++i;
  }
  m = std::move(out);
}

// Whether `find` (a command with its name) stands at `at` as the author wrote it: its
// backslash starts a command and, when it ends in the name, the name ends there too, so
// "\left" is not found in "\leftarrow" nor "\alpha" in the second backslash of "\\alpha".
bool is_whole_command(const Marked& m, std::size_t at, std::string_view find) {
  if (m.marks[at] != kCommand) return false;
  const auto end = at + find.size();
  return !is_letter(find.back()) || end >= m.size() || m.marks[end] != kName;
}

// A find that begins with a backslash matches only a command or escape the author wrote,
// never the second half of one ("\," in "\\,"); other finds are plain substrings.
void replace_all(Marked& m, std::string_view find, std::string_view by) {
  const bool command = find.front() == '\\';
  Marked out;
  std::size_t from = 0;
  bool replaced = false;
  for (auto at = m.text.find(find); at != std::string::npos; at = m.text.find(find, at + 1)) {
    if (at < from || (command && !is_whole_command(m, at, find))) continue;
    out.copy(m, from, at - from);
    out.write(by);
    from = at + find.size();
    replaced = true;
  }
  if (!replaced) return;
  out.copy(m, from, std::string::npos);
  m = std::move(out);
}

// The first `open` from `from` on whose backslash starts a command.
std::size_t find_command(const Marked& m, std::string_view open, std::size_t from = 0) {
  for (auto at = m.text.find(open, from); at != std::string::npos; at = m.text.find(open, at + 1)) {
    if (m.marks[at] == kCommand) return at;
  }
  return std::string::npos;
}

void rewrite_bold(Marked& m) {
  constexpr std::string_view kOpen = "\\mathbf{";
  for (;;) {
    auto at = find_command(m, kOpen);
    if (at == std::string::npos) return;
    // The brace that closes the argument, so a group inside it stays whole.
    auto close = find_matching_brace(m.text, at + kOpen.size() - 1);
    if (!close) return;
    Marked out;
    out.copy(m, 0, at);
    out.write("bold(");
    out.copy(m, at + kOpen.size(), *close - at - kOpen.size());
    out.close_call();
    out.copy(m, *close + 1, std::string::npos);
    m = std::move(out);
  }
}

void rewrite_fraction(Marked& m, std::string_view open) {
  for (;;) {
    auto at = find_command(m, open);
    if (at == std::string::npos) return;
    auto first_open = at + open.size() - 1;
    auto first_close = find_matching_brace(m.text, first_open);
    if (!first_close) return;
    auto second_open = *first_close + 1;
    auto second_close = find_matching_brace(m.text, second_open);
    if (!second_close) return;
    Marked out;
    out.copy(m, 0, at);
    out.write("frac(");
    out.copy(m, first_open + 1, *first_close - first_open - 1);
    out.write(", ");
    out.copy(m, second_open + 1, *second_close - second_open - 1);
    out.close_call();
    out.copy(m, *second_close + 1, std::string::npos);
    m = std::move(out);
  }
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

// Matrices: inside one "&" parts the cells and "\\" the rows, and the brackets are
// LaTeX's. Outside, "\\" breaks the line and "&" stays for the formula to fail on, as LaTeX
// refuses it there; an end without a beginning stays too. "\\*" and "\\[length]" only
// add space between the lines, which typst's math has no way to add: the line still breaks.
void rewrite_matrices(Marked& m) {
  constexpr std::string_view kBegin = "\\begin{bmatrix}";
  constexpr std::string_view kEnd = "\\end{bmatrix}";
  Marked out;
  std::size_t depth = 0;
  bool changed = false;
  for (std::size_t i = 0; i < m.size();) {
    const auto next = i + 1;
    if (m.marks[i] == kCommand && m.text.compare(i, kBegin.size(), kBegin) == 0) {
      // Written apart: a piece that ends in "(" is where the braces pass sees a call begin.
      out.write("mat(");
      out.write("delim: \"[\", ");
      ++depth;
      i += kBegin.size();
    } else if (m.marks[i] == kCommand && depth > 0 && m.text.compare(i, kEnd.size(), kEnd) == 0) {
      out.close_call();
      --depth;
      i += kEnd.size();
    } else if (m.marks[i] == kCommand && next < m.size() && m.text[next] == '\\') {
      auto after = next + 1;
      if (after < m.size() && m.marks[after] == kSource && m.text[after] == '*') ++after;
      after = skip_length(m, after);
      // typst breaks the line at a backslash before a space.
      const bool spaced = after < m.size() && m.text[after] == ' ';
      out.write(depth > 0 ? ";" : spaced ? "\\" : "\\ ");
      i = after;
    } else if (m.marks[i] == kSource && m.text[i] == '&' && depth > 0) {
      out.write(",");
      ++i;
    } else {
      out.copy(m, i, 1);
      ++i;
      continue;
    }
    changed = true;
  }
  if (changed) m = std::move(out);
}

// "\left" and "\right" with their delimiter: one typst draws alike stays, the invisible "."
// goes, and any other leaves the command for the formula to fail on.
void rewrite_delimiters(Marked& m) {
  Marked out;
  bool changed = false;
  for (std::size_t i = 0; i < m.size();) {
    std::size_t name = 0;
    for (std::string_view command : {std::string_view("\\left"), std::string_view("\\right")}) {
      if (m.text.compare(i, command.size(), command) == 0 && is_whole_command(m, i, command)) {
        name = command.size();
      }
    }
    if (name == 0) {
      out.copy(m, i, 1);
      ++i;
      continue;
    }
    auto at = i + name;
    while (at < m.size() && m.marks[at] == kSource && is_space(m.text[at])) ++at;
    const char delimiter = at < m.size() ? m.text[at] : '\0';
    if (at == m.size()) {
      out.copy(m, i, name);
      i += name;
    } else if (m.marks[at] == kSource &&
               std::string_view("()[]|.").find(delimiter) != std::string_view::npos) {
      if (delimiter != '.') out.write(std::string_view(&m.text[at], 1));
      i = at + 1;
      changed = true;
    } else if (m.marks[at] == kCommand && at + 1 < m.size() &&
               (m.text[at + 1] == '{' || m.text[at + 1] == '}')) {
      out.write(std::string_view(&m.text[at + 1], 1));
      i = at + 2;
      changed = true;
    } else {
      out.copy(m, i, name);
      i += name;
    }
  }
  if (changed) m = std::move(out);
}

using Rewrite = std::pair<std::string_view, std::string_view>;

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

void replace_standalone(Marked& m, std::string_view find, std::string_view by) {
  const auto& text = m.text;
  const auto words = text_arguments(m);
  Marked out;
  std::size_t from = 0;
  bool replaced = false;
  for (auto at = text.find(find); at != std::string::npos; at = text.find(find, at + 1)) {
    const auto end = at + find.size();
    if (at < from || words[at] || (at > 0 && is_letter(text[at - 1])) ||
        (end < text.size() && is_letter(text[end])))
      continue;
    out.copy(m, from, at - from);
    out.write(by);
    from = end;
    replaced = true;
  }
  if (!replaced) return;
  out.copy(m, from, std::string::npos);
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
// character and braces only group.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && escapes_alike(text[i + 1])) {
      out.push_back(text[++i]);
      continue;
    }
    if (c == '{' || c == '}') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Characters typst would take into a script written without braces, or into the group
// after it, where LaTeX ends the script: a call's parentheses or brackets, a factorial, and
// after a digit more of the number.
bool continues_script(char next, bool after_digit) {
  return next == '(' || next == '[' || next == '!' ||
         (after_digit && (is_digit(next) || next == '.'));
}

// Typst shows braces as braces, so those that group a sub- or superscript or the argument
// of a command become its parentheses (or the function call the command turns into), and a
// group of its own draws only what it holds. One pass without recursion: formulas come
// from documents, however deeply they nest.
Marked group_braces(Marked m) {
  const std::string_view text = m.text;
  // Where each "{" the author wrote closes (escaped braces are characters), found in one
  // pass; a brace left without its partner cannot be drawn as LaTeX reads it.
  constexpr auto kNone = std::string_view::npos;
  std::vector<std::size_t> closes(text.size(), kNone);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (m.marks[i] != kSource) continue;
    if (text[i] == '{') {
      open.push_back(i);
    } else if (text[i] == '}' && open.empty()) {
      m.marks[i] = kBad;
    } else if (text[i] == '}') {
      closes[open.back()] = i;
      open.pop_back();
    }
  }
  for (auto at : open) m.marks[at] = kBad;
  auto closed = [&](std::size_t at) { return at < text.size() && closes[at] != kNone; };
  auto skip_spaces = [&](std::size_t at) {
    while (at < text.size() && m.marks[at] == kSource && is_space(text[at])) ++at;
    return at;
  };

  // What each group turned into still has to write where its "}" (or an index's "]") is.
  struct Pending {
    std::size_t at;
    std::string_view closer;
    std::size_t skip = 0;  // characters after `at` that go too (the "{" after an index)
    bool script = false;   // the group is a sub- or superscript
    bool call = false;     // the group holds a call's arguments
  };
  std::vector<Pending> pending;
  // Calls open at this point: those written here, and those the rewrites wrote, which end at
  // a kClose (each flagged when it is a script).
  std::size_t calls = 0;
  std::vector<bool> written_calls;
  // Where the script before has its argument, when that is a command or a call.
  std::size_t script_argument = kNone;
  Marked out;
  out.text.reserve(text.size() + text.size() / 4);
  out.marks.reserve(text.size() + text.size() / 4);
  // After a script: a space where typst would take more into it. A prime, which LaTeX
  // sets on the base, typst would set on the script.
  auto end_script = [&](std::size_t next, bool after_digit) {
    if (next >= text.size()) return;
    if (text[next] == '\'' && m.marks[next] == kSource) {
      m.marks[next] = kBad;
    } else if (continues_script(text[next], after_digit)) {
      out.write(" ");
    }
  };
  // In a call's arguments typst reads "," and ";" as their separators and "name:" as a
  // named argument; escaped, each is the character LaTeX draws.
  auto copy_char = [&](std::size_t at) {
    if (calls > 0 && m.marks[at] == kSource && std::string_view(",;:").find(text[at]) != kNone) {
      out.write(std::string{'\\', text[at]});
    } else {
      out.copy(m, at, 1);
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
        for (auto j = next + 1; j < text.size() && text[j] != '{' && text[j] != '}'; ++j) {
          if (text[j] == ']' && m.marks[j] == kSource) {
            end = j;
            break;
          }
        }
      }
      if (end == kNone) return at;
      out.copy(m, at, end + 1 - at);
      at = end + 1;
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    if (!pending.empty() && pending.back().at == i) {
      const auto done = pending.back();
      pending.pop_back();
      out.write(done.closer);
      i += 1 + done.skip;
      if (done.call) --calls;
      if (done.script) end_script(i, false);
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
        if (script) end_script(i, false);
        continue;
      }
      const auto name = text.substr(i + 1, end - i - 1);
      if (name == "text" && closed(end)) {
        out.write(quoted(text.substr(end + 1, closes[end] - end - 1)));
        i = closes[end] + 1;
        if (script) end_script(i, false);
        continue;
      }
      if (const auto accent = accent_for(name); accent && closed(end)) {
        out.write(std::string(*accent) + "(");
        pending.push_back({closes[end], ")", 0, script, true});
        ++calls;
        i = end + 1;
        continue;
      }
      out.copy(m, i, end - i);
      i = keep_arguments(end);
      continue;
    }
    if ((c == '_' || c == '^') && m.marks[i] == kSource) {
      out.copy(m, i, 1);
      // Without braces LaTeX takes one character or command, after any spaces.
      const auto at = skip_spaces(i + 1);
      if (closed(at)) {
        // One letter or digit stands alone; anything longer is grouped.
        if (closes[at] == at + 2 && is_alnum(text[at + 1]) && m.marks[at + 1] == kSource) {
          out.copy(m, at + 1, 1);
          i = at + 3;
          end_script(i, is_digit(text[at + 1]));
        } else {
          out.write("(");
          pending.push_back({closes[at], ")", 0, true});
          i = at + 1;
        }
        continue;
      }
      const bool ends_group = !pending.empty() && pending.back().at == at;
      if (at < text.size() && m.marks[at] == kSource && text[at] != '{' && text[at] != '}' &&
          !ends_group) {
        const char one = text[at];
        // typst would make a group of a parenthesis or bracket; escaped, it is the character.
        if (std::string_view("()[]").find(one) != kNone) {
          out.write(std::string{'\\', one});
        } else {
          copy_char(at);
        }
        i = at + 1;
        end_script(i, is_digit(one));
        continue;
      }
      if (at < text.size() && m.marks[at] == kStart) {
        auto end = at + 1;
        while (end < text.size() && m.marks[end] == kWritten) ++end;
        const auto word = text.substr(at, end - at);
        // A root or a call takes its own argument along.
        if (word != "sqrt" && !word.ends_with('(')) {
          out.copy(m, at, end - at);
          i = end;
          end_script(i, false);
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
        pending.push_back({closes[after], ")", 0, script, true});
        ++calls;
        i = after + 1;
        continue;
      }
      if (after < text.size() && text[after] == '[') {
        const auto bracket = text.find_first_of("]{}\\", after);
        if (bracket != kNone && text[bracket] == ']' && closed(bracket + 1)) {
          out.write("root(");
          pending.push_back({closes[bracket + 1], ")", 0, script, true});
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
        written_calls.push_back(script);
        ++calls;
        i = end;
        continue;
      }
    }
    if (m.marks[i] == kClose && !written_calls.empty()) {
      out.copy(m, i, 1);
      const bool scripted = written_calls.back();
      written_calls.pop_back();
      --calls;
      ++i;
      if (scripted) end_script(i, false);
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
  const char a = m.text[i];
  const char b = m.text[i + 1];
  const char next = m.marks[i + 1];
  if (!is_letter(a) || next == kWritten || next == kName) return false;
  if (is_alnum(b)) return true;
  const bool rewritten = m.marks[i] == kStart || m.marks[i] == kWritten;
  return b == '.' && rewritten;
}

// typst's math shorthands: each of these runs of characters is one symbol to typst ("<=" is
// "≤"), where LaTeX draws the characters. Every longer one ("-->", "<==>") holds one of them.
constexpr std::array<std::string_view, 16> kShorthands{
    "!=", "->", ":=", "<-", "<<", "<=", "<~", "=:", "=>", ">=", ">>", "[|", "|]", "||", "~>", "...",
};

bool starts_shorthand(std::string_view text, std::size_t at) {
  const auto rest = text.substr(at);
  for (auto shorthand : kShorthands) {
    if (rest.starts_with(shorthand)) return true;
  }
  return false;
}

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
  out.text.reserve(m.size() + m.size() / 2);
  bool escape_next = false;
  bool in_string = false;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (out.unconverted.empty() &&
        (m.marks[i] == kBad || (m.marks[i] == kSource && m.text[i] == '&'))) {
      out.unconverted = m.text.substr(i, 1);
    }
    if (m.marks[i] == kCommand && out.unconverted.empty() && i + 1 < m.size() &&
        m.marks[i + 1] == kName && !escapes_alike(m.text[i + 1])) {
      auto end = i + 1;
      while (end < m.size() && m.marks[end] == kName) ++end;
      out.unconverted = m.text.substr(i, end - i);
    }
    const char c = m.text[i];
    bool space = false;
    if (m.marks[i] == kSource && c == '"') in_string = !in_string;
    if (!in_string && m.marks[i] == kSource && c == '~') {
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
      } else if (m.text[i + 1] == '|') {
        escape_next = true;
      } else {
        space = true;
      }
    }
    out.text.push_back(c);
    if (space || (i + 1 < m.size() && joins_words(m, i))) out.text.push_back(' ');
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
  rewrite_matrices(text);
  for (auto [find, by] : kBeforeRewrites) replace_all(text, find, by);
  rewrite_bold(text);
  rewrite_fraction(text, "\\frac{");
  rewrite_fraction(text, "\\dfrac{");
  for (auto [find, by] : kNameRewrites) replace_all(text, find, by);
  rewrite_delimiters(text);
  for (auto [find, by] : kSpaceRewrites) replace_all(text, find, by);
  for (auto [find, by] : kDifferentials) replace_standalone(text, find, by);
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
