#pragma once
// The engines the viewer puts behind the markdown pipeline's two interfaces: math through
// typst, code through the built-in TextMate grammars.

#include <optional>
#include <string>
#include <string_view>

#include "quillet/latex/render.hpp"
#include "quillet/markdown/markdown_parser.hpp"
#include "quillet/markdown/services.hpp"

namespace folioview::quillet::markdown {

class TypstMath final : public MathPreprocessor {
 public:
  explicit TypstMath(latex::MathSettings settings = {}) : settings_(std::move(settings)) {}
  std::string preprocess(std::string text) const override;

 private:
  latex::MathSettings settings_;
};

class TextMateHighlighter final : public CodeHighlighter {
 public:
  std::optional<std::string> highlight(std::string_view code, std::string_view language,
                                       std::string_view theme_name) const override;
};

// Both engines, for as long as the returned object lives.
struct StandardServices {
  TypstMath math;
  TextMateHighlighter highlighter;

  MarkdownServices services() const { return {&math, &highlighter}; }
};

}  // namespace folioview::quillet::markdown
