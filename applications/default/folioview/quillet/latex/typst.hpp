#pragma once
// LaTeX math to Typst math markup: a fixed, ordered list of textual rewrites, and the
// Typst document that holds one expression.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace folioview::quillet::latex {

// The "}" closing the "{" at `position`, counting nested braces; nothing when the
// character there is not "{" or the text ends first.
std::optional<std::size_t> find_matching_brace(std::string_view text, std::size_t position);

struct TypstMath {
  std::string text;
  // The first LaTeX the rewrites could not carry, empty when there is none: a command no
  // rewrite converts (for example "\leq"), or a character such as an "&" outside a matrix
  // or an unpaired brace. typst would draw another formula, so this one cannot be drawn.
  std::string unconverted;
};

TypstMath convert_latex(std::string_view latex);

// The text of convert_latex.
std::string latex_to_typst(std::string_view latex);

// Escapes every "#" and "$" that no backslash escapes yet, and an unpaired trailing
// backslash, so the text can neither enter code mode nor close the math around it.
std::string escape_typst_math(std::string_view typst);

// False when the text may reach past its own math: a string, raw text or comment left open
// runs on into whatever follows, so such an expression is compiled in a document of its own.
bool stays_in_its_math(std::string_view typst);

// The three-line document for one expression; `typst` must already be escaped.
std::string typst_document(std::string_view typst, bool inline_math);

}  // namespace folioview::quillet::latex
