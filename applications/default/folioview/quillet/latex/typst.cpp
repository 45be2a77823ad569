#include "quillet/latex/typst.hpp"

#include <array>
#include <utility>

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

// The "}" closing the "{" at `open`; escaped braces are characters, not groups.
std::optional<std::size_t> closing_brace(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '{') return std::nullopt;
  std::size_t depth = 0;
  for (auto i = open; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

// LaTeX accents and the typst accent functions that draw them.
constexpr std::array<Rewrite, 13> kAccents{{
    {"hat", "hat"}, {"widehat", "hat"}, {"tilde", "tilde"}, {"widetilde", "tilde"},
    {"bar", "macron"}, {"vec", "arrow"}, {"dot", "dot"}, {"ddot", "dot.double"},
    {"acute", "acute"}, {"grave", "grave"}, {"breve", "breve"}, {"check", "caron"},
    {"mathring", "circle"},
}};

std::optional<std::string_view> accent_for(std::string_view name) {
  for (auto [latex, typst] : kAccents) {
    if (latex == name) return typst;
  }
  return std::nullopt;
}

std::string group_braces(std::string_view text);

// A sub- or superscript: one letter or digit stands alone, anything longer is grouped.
std::string script(std::string_view group) {
  std::string inner = group_braces(group);
  const bool alone =
      inner.size() == 1 && (is_letter(inner[0]) || (inner[0] >= '0' && inner[0] <= '9'));
  return alone ? inner : "(" + inner + ")";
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
// of a command become its parentheses (or the function call the command turns into).
std::string group_braces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The text between the braces of a group opening at `open`, and the position after it.
  auto group_at = [&](std::size_t open) -> std::optional<std::pair<std::string_view, std::size_t>> {
    const auto close = closing_brace(text, open);
    if (!close) return std::nullopt;
    return std::pair{text.substr(open + 1, *close - open - 1), *close + 1};
  };
  for (std::size_t i = 0; i < text.size();) {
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
      const auto accent = accent_for(name);
      if (name == "text" || accent) {
        if (auto group = group_at(end)) {
          out += accent ? std::string(*accent) + "(" + group_braces(group->first) + ")"
                        : quoted(group->first);
          i = group->second;
          continue;
        }
      }
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '_' || c == '^') {
      if (auto group = group_at(i + 1)) {
        out += c;
        out += script(group->first);
        i = group->second;
        continue;
      }
    }
    // \sqrt, already renamed, with its optional index.
    if (text.substr(i, 4) == "sqrt" && (i == 0 || !is_letter(text[i - 1]))) {
      auto after = i + 4;
      std::optional<std::string_view> index;
      if (after < text.size() && text[after] == '[') {
        const auto close = text.find(']', after);
        if (close != std::string_view::npos) {
          index = text.substr(after + 1, close - after - 1);
          after = close + 1;
        }
      }
      if (auto group = group_at(after)) {
        out += index ? "root(" + group_braces(*index) + ", " : std::string("sqrt(");
        out += group_braces(group->first);
        out += ')';
        i = group->second;
        continue;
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
