/*
 * Cuts a leading YAML block off a document, parses it into ordered entries and renders those as an
 * HTML table with one header row and one data row. Splitting copies no text: both parts are views
 * into the caller's buffer, which must outlive them. Reading copies keys and values out of the
 * YAML tree, so the entries no longer depend on that buffer. YAML errors and values of an
 * unsupported type come back as error text, and one bad value rejects the whole block.
 */
#include "quillet/markdown/front_matter.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>

#include "zorvan/common/logging.hpp"

namespace folioview::quillet::utils {

namespace {

const auto& logger() {
  static const auto log = zorvan::log::get("folioview::quillet::utils");
  return log;
}

constexpr std::string_view kUntagged = "data did not match any variant of untagged enum Cell";

// Lines are cut at "\n" alone, so the "\r" form is what lets CRLF files match. A trailing space or
// a fourth dash makes it an ordinary line.
bool delimiter_line(std::string_view line) { return line == "---" || line == "---\r"; }

// A plain scalar the YAML 1.2 core schema reads as null, a boolean or a number.
bool core_schema_non_string(const std::string& text) {
  static const std::regex kNonString(
      "~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.nan|\\.NaN|\\.NAN");
  // The pattern must cover the whole text: 1.5 and 1e3 are numbers, but 1.2.3 stays a string.
  // Empty plain text counts as null.
  return text.empty() || std::regex_match(text, kNonString);
}

// yaml-cpp tags quoted scalars "!" and untagged plain ones "?", so "42" in quotes is a string
// while a bare 42 is not.
bool string_scalar(const YAML::Node& node) {
  if (!node.IsScalar()) {
    return false;
  }
  const auto& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return true;
  }
  return tag == "?" && !core_schema_non_string(node.Scalar());
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view text) {
  const auto first_end = text.find('\n');
  const auto first = text.substr(0, first_end);
  if (!delimiter_line(first)) {
    return {std::nullopt, text};
  }
  if (first_end == std::string_view::npos) {
    // An empty block, unlike nullopt, still tells the caller that an opening delimiter was found.
    return {text.substr(text.size()), text.substr(text.size())};
  }
  const auto body = first_end + 1;
  for (std::size_t pos = body; pos < text.size();) {
    auto end = text.find('\n', pos);
    const auto line = text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
    if (delimiter_line(line)) {
      const auto rest = end == std::string_view::npos ? text.size() : end + 1;
      // For "---\na: 1\n---\nHi", body is 4 and pos is 9, so the block is "a: 1\n" and the rest,
      // from 13, is "Hi".
      return {text.substr(body, pos - body), text.substr(rest)};
    }
    // Stop here, because npos + 1 wraps to 0 and the scan would return to the opening line.
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + 1;
  }
  return {text.substr(body), text.substr(text.size())};
}

zorvan::Result<FrontMatter, std::string> read_front_matter(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return zorvan::unexpected(std::string(e.what()));
  }
  FrontMatter entries;
  // An empty or comment-only block is a success with no entries.
  if (root.IsNull() || !root.IsDefined()) {
    return entries;
  }
  if (!root.IsMap()) {
    return zorvan::unexpected(std::string("invalid type: expected a map of front-matter entries"));
  }
  try {
    for (const auto& item : root) {
      if (!item.first.IsScalar()) {
        return zorvan::unexpected(std::string("invalid type: a front-matter key is not a string"));
      }
      Cell cell;
      if (string_scalar(item.second)) {
        cell = item.second.Scalar();
      } else if (item.second.IsSequence()) {
        std::vector<std::string> list;
        for (const auto& element : item.second) {
          if (!string_scalar(element)) {
            return zorvan::unexpected(std::string(kUntagged));
          }
          list.push_back(element.Scalar());
        }
        cell = std::move(list);
      } else {
        return zorvan::unexpected(std::string(kUntagged));
      }
      const auto& key = item.first.Scalar();
      // A linear search over the vector keeps document order, which later becomes the column
      // order.
      auto existing = std::find_if(entries.begin(), entries.end(),
                                   [&](const auto& entry) { return entry.first == key; });
      if (existing != entries.end()) {
        existing->second = std::move(cell);
      } else {
        entries.emplace_back(key, std::move(cell));
      }
    }
  } catch (const YAML::Exception& e) {
    return zorvan::unexpected(std::string(e.what()));
  }
  return entries;
}

namespace {

// A single pass over the input, so the "&" of an entity just written is not escaped again.
void escape(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      case '/':
        out += "&#x2F;";
        break;
      default:
        out += c;
        break;
    }
  }
}

}  // namespace

std::string frontmatter_to_html_table(const FrontMatter& entries) {
  std::string out = "<table>\n<thead>\n<tr>\n";
  for (const auto& [key, cell] : entries) {
    out += "<th align=\"center\">";
    escape(out, key);
    out += "</th>\n";
  }
  out += "</tr>\n</thead>\n<tbody>\n<tr>\n";
  for (const auto& [key, cell] : entries) {
    out += "<td align=\"center\">";
    if (const auto* text = std::get_if<std::string>(&cell)) {
      escape(out, *text);
    } else {
      // A list still fills its cell with a placeholder, which keeps later values under their own
      // headers.
      logger()->warn("Nested tables aren't supported yet. Skipping");
      out += "{Skipped nested table}";
    }
    out += "</td>\n";
  }
  out += "</tr>\n</tbody>\n</table>\n";
  return out;
}

}  // namespace folioview::quillet::utils
