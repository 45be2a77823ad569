#pragma once
// One markdown document to its element list: math to images, markdown to HTML, the
// front-matter table in front, then the tokenizer, the HIR and the interpreter.

#include <string>
#include <string_view>
#include <vector>

#include "quillet/element.hpp"
#include "quillet/interpreter/ast/ast.hpp"
#include "quillet/markdown/services.hpp"
#include "quillet/text/theme.hpp"

namespace folioview::quillet::markdown {

// The engines a parse may use; an absent one leaves math as text and code plain.
struct MarkdownServices {
  const MathPreprocessor* math = nullptr;
  const CodeHighlighter* highlighter = nullptr;
};

// The HTML the tokenizer gets: the front-matter table, then the converter's HTML.
std::string markdown_document_html(std::string_view text, const Theme& theme,
                                   const MarkdownServices& services = {});

// Never fails: every problem is logged and worked around.
std::vector<PositionedElement> parse_markdown(
    std::string_view text, const Theme& theme, bool srgb_surface,
    interpreter::LoadImage load_image, float hidpi_scale, const MarkdownServices& services = {});

// The plain text of an element, for select-all.
void append_element_text(const PositionedElement& element, std::string& out);

}  // namespace folioview::quillet::markdown
