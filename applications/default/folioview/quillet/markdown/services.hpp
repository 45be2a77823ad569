#pragma once
// What the markdown pipeline asks of the math and code-highlighting engines. Both live in
// their own libraries; the pipeline only sees these two interfaces.

#include <optional>
#include <string>
#include <string_view>

namespace folioview::quillet::markdown {

// Replaces the LaTeX math of a document by image references; the rest stays as it is.
class MathPreprocessor {
 public:
  virtual ~MathPreprocessor() = default;
  virtual std::string preprocess(std::string text) const = 0;
};

// One fenced code block as HTML: a `pre` whose style holds "background-color:#rrggbb",
// the tokens as styled spans. Nothing keeps the block plain.
class CodeHighlighter {
 public:
  virtual ~CodeHighlighter() = default;
  virtual std::optional<std::string> highlight(std::string_view code, std::string_view language,
                                               std::string_view theme_name) const = 0;
};

}  // namespace folioview::quillet::markdown
