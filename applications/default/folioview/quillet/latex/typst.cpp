#include "quillet/latex/typst.hpp"

#include <array>
#include <utility>
#include <vector>

namespace folioview::quillet::latex {
namespace {

void replace_all(std::string& text, std::string_view find, std::string_view by) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
    out.append(text, from, at - from);
    out.append(by);
    from = at + find.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

void rewrite_bold(std::string& text) {
  constexpr std::string_view kOpen = "\\mathbf{";
  for (;;) {
    auto at = text.find(kOpen);
    if (at == std::string::npos) return;
    // The brace that closes the argument, so a group inside it stays whole.
    auto close = find_matching_brace(text, at + kOpen.size() - 1);
    if (!close) return;
    auto inner = text.substr(at + kOpen.size(), *close - at - kOpen.size());
    text.replace(at, *close + 1 - at, "bold(" + inner + ")");
  }
}

void rewrite_fraction(std::string& text, std::string_view open) {
  for (;;) {
    auto at = text.find(open);
    if (at == std::string::npos) return;
    auto first_open = at + open.size() - 1;
    auto first_close = find_matching_brace(text, first_open);
    if (!first_close) return;
    auto second_open = *first_close + 1;
    auto second_close = find_matching_brace(text, second_open);
    if (!second_close) return;
    auto first = text.substr(first_open + 1, *first_close - first_open - 1);
    auto second = text.substr(second_open + 1, *second_close - second_open - 1);
    text.replace(at, *second_close + 1 - at, "frac(" + first + ", " + second + ")");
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

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void replace_standalone(std::string& text, std::string_view find, std::string_view by) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(find); at != std::string::npos; at = text.find(find, at + 1)) {
    const auto end = at + find.size();
    if ((at > 0 && is_letter(text[at - 1])) || (end < text.size() && is_letter(text[end])))
      continue;
    out.append(text, from, at - from);
    out.append(by);
    from = end;
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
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

bool is_alnum(char c) {
  return is_letter(c) || (c >= '0' && c <= '9');
}

// \text's argument as a typst string, shown as it is written.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Typst shows braces as braces, so those that group a sub- or superscript or the argument
// of a command become its parentheses (or the function call the command turns into). One
// pass without recursion: formulas come from documents, however deeply they nest.
std::string group_braces(std::string_view text) {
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
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size();) {
    if (!pending.empty() && pending.back().at == i) {
      out += pending.back().closer;
      i += 1 + pending.back().skip;
      pending.pop_back();
      continue;
    }
    const char c = text[i];
    if (c == '\\') {
      auto end = i + 1;
      while (end < text.size() && is_letter(text[end])) ++end;
      if (end == i + 1) {  // an escaped character
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      const auto name = text.substr(i + 1, end - i - 1);
      if (name == "text" && closed(end)) {
        append_quoted(out, text.substr(end + 1, closes[end] - end - 1));
        i = closes[end] + 1;
        continue;
      }
      if (const auto accent = accent_for(name); accent && closed(end)) {
        out += *accent;
        out += '(';
        pending.push_back({closes[end], ")", 0});
        i = end + 1;
        continue;
      }
      out.append(name.data() - 1, name.size() + 1);
      i = end;
      continue;
    }
    if ((c == '_' || c == '^') && closed(i + 1)) {
      out += c;
      // One letter or digit stands alone; anything longer is grouped.
      if (closes[i + 1] == i + 3 && is_alnum(text[i + 2])) {
        out += text[i + 2];
        i += 4;
      } else {
        out += '(';
        pending.push_back({closes[i + 1], ")", 0});
        i += 2;
      }
      continue;
    }
    // \sqrt, already renamed; an index without braces makes it a root.
    if (text.substr(i, 4) == "sqrt" && (i == 0 || !is_letter(text[i - 1]))) {
      const auto after = i + 4;
      if (closed(after)) {
        out += "sqrt(";
        pending.push_back({closes[after], ")", 0});
        i = after + 1;
        continue;
      }
      if (after < text.size() && text[after] == '[') {
        const auto bracket = text.find_first_of("]{}\\", after);
        if (bracket != kNone && text[bracket] == ']' && closed(bracket + 1)) {
          out += "root(";
          pending.push_back({closes[bracket + 1], ")", 0});
          pending.push_back({bracket, ", ", 1});
          i = after + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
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

std::string latex_to_typst(std::string_view latex) {
  std::string text(latex);
  for (auto [find, by] : kBeforeRewrites) replace_all(text, find, by);
  rewrite_bold(text);
  rewrite_fraction(text, "\\frac{");
  rewrite_fraction(text, "\\dfrac{");
  for (auto [find, by] : kAfterRewrites) replace_all(text, find, by);
  for (auto [find, by] : kDifferentials) replace_standalone(text, find, by);
  return group_braces(text);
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
