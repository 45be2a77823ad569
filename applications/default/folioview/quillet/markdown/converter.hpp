#pragma once
// Markdown to HTML: md4c parses, our callbacks write the HTML. Smart punctuation and emoji
// shortcodes change text only, never code, raw HTML, link destinations or autolinks.

#include <cstddef>
#include <string>
#include <string_view>

#include "quillet/markdown/services.hpp"

namespace folioview::quillet::markdown {

struct ConverterOptions {
  bool tables = false;
  bool strikethrough = false;
  bool autolinks = false;  // bare URLs, www. links and e-mail addresses
  bool task_lists = false;
  bool smart_punctuation = false;
  bool emoji_shortcodes = false;
  const CodeHighlighter* highlighter = nullptr;
  std::string highlight_theme;
  // Output past this many bytes leaves the rest of the document as plain text; 0 picks
  // a budget from the input's size.
  std::size_t output_budget = 0;

  // What the viewer's pipeline uses: every extension and extra on.
  static ConverterOptions pipeline();
};

// A block (text between blank lines) with more "www." than this gets no www. autolinks:
// md4c's scan of them grows with the square of the block.
inline constexpr std::size_t kMaxWwwLinksPerBlock = 256;
// Container marks ("> ", "- ", "1. ") one line may open; past them the rest of the line
// stays text, since the parser's work and memory on a line grow with its nesting.
inline constexpr std::size_t kMaxLineNesting = 256;

// The output budget for an input of this size.
std::size_t default_output_budget(std::size_t input_size);

std::string markdown_to_html(std::string_view markdown, const ConverterOptions& options);

// The emoji of a shortcode name (without the colons), or empty.
std::string_view emoji_for_shortcode(std::string_view name);

}  // namespace folioview::quillet::markdown
