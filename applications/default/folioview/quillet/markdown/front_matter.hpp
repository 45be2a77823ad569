#pragma once
// A document's YAML front matter, shown as a one-row table in front of the document.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvan/common/result.hpp"

namespace folioview::quillet::utils {

// One value: a string, or a list of strings.
using Cell = std::variant<std::string, std::vector<std::string>>;
// The keys in the order of their first occurrence; a repeated key takes the later value.
using FrontMatter = std::vector<std::pair<std::string, Cell>>;

// The block opens with a first line that is exactly "---" and ends at the next line that
// is exactly "---" (or at the end of the text).
struct FrontMatterSplit {
  std::optional<std::string_view> block;  // the lines between, without the delimiters
  std::string_view rest;                  // what the converter gets
};
FrontMatterSplit split_front_matter(std::string_view text);

// Reads the block; the error text on failure.
zorvan::Result<FrontMatter, std::string> read_front_matter(std::string_view yaml);

std::string frontmatter_to_html_table(const FrontMatter& entries);

}  // namespace folioview::quillet::utils
