/*
 * Joins the pipeline's two interfaces to the latex and highlight functions by plain forwarding;
 * results go back unchanged, so an empty optional from highlight_html reaches the caller as it is.
 */
#include "quillet/markdown/standard_services.hpp"

#include "quillet/highlight/highlight.hpp"
#include "quillet/latex/preprocess.hpp"

namespace folioview::quillet::markdown {

std::string TypstMath::preprocess(std::string text) const {
  return latex::preprocess_latex(text, settings_);
}

std::optional<std::string> TextMateHighlighter::highlight(std::string_view code,
                                                          std::string_view language,
                                                          std::string_view theme_name) const {
  return highlight::highlight_html(code, language, theme_name);
}

}  // namespace folioview::quillet::markdown
