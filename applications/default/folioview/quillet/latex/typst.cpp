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

// Where each character of the text being converted came from, so that a rewrite finds only
// the commands the author wrote and the last pass can tell which letters typst would read
// as one name.
enum Mark : char {
  kSource = 's',   // written by the author, outside a command
  kCommand = 'c',  // the backslash of a command the author wrote
  kName = 'n',     // the rest of that command: its letters, or the character it escapes
  kStart = 'r',    // the first character one rewrite wrote
  kWritten = 'w',  // the rest of what that rewrite wrote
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

// Whether `find` (a command with its name) stands at `at` as the author wrote it: its
// backslash starts a command and, when it ends in the name, the name ends there too, so
// "\left" is not found in "\leftarrow" nor "\alpha" in the second backslash of "\\alpha".
bool is_whole_command(const Marked& m, std::size_t at, std::string_view find) {
  if (m.marks[at] != kCommand) return false;
  const auto end = at + find.size();
  return !is_letter(find.back()) || end >= m.size() || m.marks[end] != kName;
}

// A find that names a command matches only that command; escapes such as "\," and other
// text are plain substrings.
bool names_command(std::string_view find) {
  return find.size() > 1 && find[0] == '\\' && is_letter(find[1]);
}

void replace_all(Marked& m, std::string_view find, std::string_view by) {
  const bool command = names_command(find);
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

// The first `open` whose backslash starts a command.
std::size_t find_command(const Marked& m, std::string_view open) {
  for (auto at = m.text.find(open); at != std::string::npos; at = m.text.find(open, at + 1)) {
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
    out.write(")");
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
    out.write(")");
    out.copy(m, *second_close + 1, std::string::npos);
    m = std::move(out);
  }
}

using Rewrite = std::pair<std::string_view, std::string_view>;

constexpr std::array<Rewrite, 19> kBeforeRewrites{{
    {"\\begin{bmatrix}", "mat("}, {"\\end{bmatrix}", ")"}, {"\\nabla", "nabla "},
    {"\\cdot", " dot.op "}, {"\\times", " times "}, {"\\partial", "diff "},
    {"\\varepsilon", " epsilon "}, {"\\epsilon", " epsilon "}, {"\\mu", " mu "},
    {"\\rho", " rho "}, {"\\alpha", "alpha"}, {"\\beta", "beta"}, {"\\gamma", "gamma"},
    {"\\delta", "delta"}, {"\\theta", "theta"}, {"\\lambda", "lambda"},
    {"\\sigma", "sigma"}, {"\\phi", "phi"}, {"\\omega", "omega"},
}};

constexpr std::array<Rewrite, 28> kAfterRewrites{{
    {"\\sqrt", "sqrt"}, {"\\int", "integral"}, {"\\sum", "sum"}, {"\\prod", "product"},
    {"\\lim", "lim"}, {"\\sin", "sin"}, {"\\cos", "cos"}, {"\\tan", "tan"},
    {"\\log", "log"}, {"\\ln", "ln"}, {"\\infty", "oo"}, {"\\pi", "pi"},
    {"\\pm", "plus.minus"}, {"\\left(", "("}, {"\\right)", ")"}, {"\\left[", "["},
    {"\\right]", "]"}, {"\\left\\{", "{"}, {"\\right\\}", "}"}, {"\\left", ""},
    {"\\right", ""}, {"\\!", ""}, {"\\,", " "}, {"\\;", " "}, {"\\:", " "},
    {"\\ ", " "}, {"\\\\", ";"}, {"&", ","},
}};

// Differentials: only a "d" and its variable standing alone, so that "product" and
// other names keep their letters.
constexpr std::array<Rewrite, 4> kDifferentials{{
    {"dx", "dif x"}, {"du", "dif u"}, {"dt", "dif t"}, {"dy", "dif y"},
}};

void replace_standalone(Marked& m, std::string_view find, std::string_view by) {
  const auto& text = m.text;
  Marked out;
  std::size_t from = 0;
  bool replaced = false;
  for (auto at = text.find(find); at != std::string::npos; at = text.find(find, at + 1)) {
    const auto end = at + find.size();
    if (at < from || (at > 0 && is_letter(text[at - 1])) ||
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

// \text's argument as a typst string, shown as it is written.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Typst shows braces as braces, so those that group a sub- or superscript or the argument
// of a command become its parentheses (or the function call the command turns into). One
// pass without recursion: formulas come from documents, however deeply they nest.
Marked group_braces(const Marked& m) {
  const std::string_view text = m.text;
  // Where each "{" closes (escaped braces are characters), found in one pass.
  constexpr auto kNone = std::string_view::npos;
  std::vector<std::size_t> closes(text.size(), kNone);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '{') {
      open.push_back(i);
    } else if (text[i] == '}' && !open.empty()) {
      closes[open.back()] = i;
      open.pop_back();
    }
  }
  auto closed = [&](std::size_t at) { return at < text.size() && closes[at] != kNone; };

  // What each group turned into still has to write where its "}" (or an index's "]") is.
  struct Pending {
    std::size_t at;
    std::string_view closer;
    std::size_t skip;  // characters after `at` that go too (the "{" after an index)
  };
  std::vector<Pending> pending;
  Marked out;
  out.text.reserve(text.size() + text.size() / 4);
  out.marks.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size();) {
    if (!pending.empty() && pending.back().at == i) {
      out.write(pending.back().closer);
      i += 1 + pending.back().skip;
      pending.pop_back();
      continue;
    }
    const char c = text[i];
    if (c == '\\') {
      auto end = i + 1;
      while (end < text.size() && is_letter(text[end])) ++end;
      if (end == i + 1) {  // an escaped character
        out.copy(m, i, 2);
        i += 2;
        continue;
      }
      const auto name = text.substr(i + 1, end - i - 1);
      if (name == "text" && closed(end)) {
        out.write(quoted(text.substr(end + 1, closes[end] - end - 1)));
        i = closes[end] + 1;
        continue;
      }
      if (const auto accent = accent_for(name); accent && closed(end)) {
        out.write(std::string(*accent) + "(");
        pending.push_back({closes[end], ")", 0});
        i = end + 1;
        continue;
      }
      out.copy(m, i, end - i);
      i = end;
      continue;
    }
    if ((c == '_' || c == '^') && closed(i + 1)) {
      out.copy(m, i, 1);
      // One letter or digit stands alone; anything longer is grouped.
      if (closes[i + 1] == i + 3 && is_alnum(text[i + 2])) {
        out.copy(m, i + 2, 1);
        i += 4;
      } else {
        out.write("(");
        pending.push_back({closes[i + 1], ")", 0});
        i += 2;
      }
      continue;
    }
    // \sqrt, already renamed; an index without braces makes it a root.
    if (m.marks[i] == kStart && text.substr(i, 4) == "sqrt") {
      const auto after = i + 4;
      if (closed(after)) {
        out.write("sqrt(");
        pending.push_back({closes[after], ")", 0});
        i = after + 1;
        continue;
      }
      if (after < text.size() && text[after] == '[') {
        const auto bracket = text.find_first_of("]{}\\", after);
        if (bracket != kNone && text[bracket] == ']' && closed(bracket + 1)) {
          out.write("root(");
          pending.push_back({closes[bracket + 1], ")", 0});
          pending.push_back({bracket, ", ", 1});
          i = after + 1;
          continue;
        }
      }
    }
    out.copy(m, i, 1);
    ++i;
  }
  return out;
}

// Escapes whose typst meaning is the character LaTeX draws for them.
bool escapes_alike(char c) {
  return c == '{' || c == '}' || c == '_' || c == '%' || c == '#' || c == '$';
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

TypstMath finish(const Marked& m) {
  TypstMath out;
  out.text.reserve(m.size() + m.size() / 2);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m.marks[i] == kCommand && out.unconverted.empty() && i + 1 < m.size() &&
        m.marks[i + 1] == kName && !escapes_alike(m.text[i + 1])) {
      auto end = i + 1;
      while (end < m.size() && m.marks[end] == kName) ++end;
      out.unconverted = m.text.substr(i, end - i);
    }
    out.text.push_back(m.text[i]);
    if (i + 1 < m.size() && joins_words(m, i)) out.text.push_back(' ');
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
  for (auto [find, by] : kBeforeRewrites) replace_all(text, find, by);
  rewrite_bold(text);
  rewrite_fraction(text, "\\frac{");
  rewrite_fraction(text, "\\dfrac{");
  for (auto [find, by] : kAfterRewrites) replace_all(text, find, by);
  for (auto [find, by] : kDifferentials) replace_standalone(text, find, by);
  return finish(group_braces(text));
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
