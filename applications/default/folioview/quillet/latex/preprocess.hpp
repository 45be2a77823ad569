#pragma once
// Finds LaTeX math in markdown text ($…$, $$…$$, \(…\), \[…\]) outside backtick code and
// replaces each expression that renders by a markdown image with a PNG data URI.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/latex/render.hpp"

namespace folioview::quillet::latex {

// Renders the expressions of one document, one result each, in order.
using MathRenderer =
    std::function<std::vector<MathResult>(const std::vector<MathExpression>&)>;

std::string preprocess_latex(std::string_view text, const MathSettings& settings = {});
std::string preprocess_latex(std::string_view text, const MathRenderer& render);

}  // namespace folioview::quillet::latex
