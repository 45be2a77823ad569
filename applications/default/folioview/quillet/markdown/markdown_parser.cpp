/*
 * Turns markdown into one HTML string, runs that through the interpreter to get the element list,
 * and can walk an element back to plain text. markdown_document_html does the text stages, whose
 * order matters: math first, then the front-matter split, then the converter on what remains.
 * parse_markdown passes the result to interpret_html, with an Ast built on the same queue.
 * append_element_text works on a finished element alone.
 */
#include "quillet/markdown/markdown_parser.hpp"

#include <memory>
#include <utility>

#include "quillet/markdown/converter.hpp"
#include "quillet/markdown/front_matter.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet::markdown {

namespace {

const auto& logger() {
  static const auto log = zorvan::log::get("folioview::markdown_parser");
  return log;
}

const auto& utils_logger() {
  static const auto log = zorvan::log::get("folioview::quillet::utils");
  return log;
}

void append_runs(const TextBox& box, std::string& out) {
  for (const auto& run : box.texts) {
    out += run.text;
  }
}

}  // namespace

std::string markdown_document_html(std::string_view text, const Theme& theme,
                                   const MarkdownServices& services) {
  std::string preprocessed;
  if (services.math != nullptr) {
    // text is only a view and points into preprocessed from here on, so that string is declared
    // outside the if and lives until the converter has run. The front matter goes through the math
    // step too.
    preprocessed = services.math->preprocess(std::string(text));
    text = preprocessed;
  }
  const auto split = utils::split_front_matter(text);
  std::string html;
  if (split.block) {
    auto entries = utils::read_front_matter(*split.block);
    if (entries) {
      html = utils::frontmatter_to_html_table(*entries);
    } else {
      // A block that can't be read is logged and yields no table; the rest of the document is
      // still converted below.
      utils_logger()->warn("Failed parsing front matter. Error: {}\n{}", entries.error(),
                           *split.block);
    }
  }
  auto options = ConverterOptions::pipeline();
  options.highlighter = services.highlighter;
  options.highlight_theme = theme.code_highlight_theme;
  html += markdown_to_html(split.rest, options);
  return html;
}

std::vector<PositionedElement> parse_markdown(std::string_view text, const Theme& theme,
                                              bool srgb_surface, interpreter::LoadImage load_image,
                                              float hidpi_scale,
                                              const MarkdownServices& services) {
  logger()->debug("Parsing {} bytes of markdown", text.size());
  const auto html = markdown_document_html(text, theme, services);
  auto queue = std::make_shared<interpreter::ElementQueue>();
  interpreter::Ast ast(theme, srgb_surface, hidpi_scale, queue, std::move(load_image),
                       interpreter::SchemePreference::None);
  auto elements = interpreter::interpret_html(html, ast, *queue);
  logger()->debug("Parsed {} elements", elements.size());
  return elements;
}

// Recurses into rows and sections. A table row with cells a and b gives "a\tb\t\n", so the last
// cell has its tab too. Images and spacers add nothing, and a section's children are included
// without asking whether it is hidden.
void append_element_text(const PositionedElement& element, std::string& out) {
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TextBox>) {
          append_runs(e, out);
          out += '\n';
        } else if constexpr (std::is_same_v<T, Table>) {
          for (const auto& row : e.rows) {
            for (const auto& cell : row) {
              append_runs(cell, out);
              out += '\t';
            }
            out += '\n';
          }
        } else if constexpr (std::is_same_v<T, Row>) {
          for (const auto& child : e.elements) {
            append_element_text(child, out);
          }
        } else if constexpr (std::is_same_v<T, Section>) {
          if (e.summary) {
            append_element_text(*e.summary, out);
          }
          for (const auto& child : e.elements) {
            append_element_text(child, out);
          }
        }
      },
      element.element);
}

}  // namespace folioview::quillet::markdown
