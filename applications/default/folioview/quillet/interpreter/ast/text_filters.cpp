/*
 * Rewrites document text before parsing: each filter takes the whole text and returns a new one,
 * which the next filter receives.
 */
#include "quillet/interpreter/ast/ast.hpp"

namespace folioview::quillet::interpreter {

namespace {
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The search resumes after each match in the input, so inserted text is not scanned again. The
  // pattern must not be empty, or the position would not advance.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}
}  // namespace

std::string LineBreakFilter::apply(std::string text) const {
  text = replace_all(std::move(text), "<br>", "\n");
  text = replace_all(std::move(text), "<br/>", "\n");
  return replace_all(std::move(text), "<br />", "\n");
}

std::string apply_text_filters(const std::vector<std::unique_ptr<TextFilter>>& filters,
                               std::string_view text) {
  std::string current(text);
  for (const auto& filter : filters) {
    current = filter->apply(std::move(current));
  }
  return current;
}

}  // namespace folioview::quillet::interpreter
