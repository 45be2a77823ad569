// The HTML of a highlighted code block. Whitespace between tokens joins the following
// token and each line's "\n" the last one, so no text node is whitespace alone.

#include <fmt/format.h>

#include "quillet/highlight/highlight.hpp"
#include "quillet/highlight/internal.hpp"

namespace folioview::quillet::highlight {

namespace {

void escape_into(std::string& out, std::string_view text) {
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
      default:
        out += c;
    }
  }
}

void span_into(std::string& out, const TokenStyle& style, std::string_view text) {
  fmt::format_to(std::back_inserter(out), "<span style=\"color:#{:06x};",
                 style.foreground & 0xffffffU);
  if (style.bold) {
    out += "font-weight:bold;";
  }
  if (style.italic) {
    out += "font-style:italic;";
  }
  if (style.underline) {
    out += "text-decoration:underline;";
  }
  out += "\">";
  escape_into(out, text);
  out += "</span>";
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

std::string_view first_word(std::string_view info) {
  const auto start = info.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return {};
  }
  info.remove_prefix(start);
  return info.substr(0, info.find_first_of(" \t{,"));
}

}  // namespace

std::string highlight_html(std::string_view code, std::string_view info,
                           const HighlightTheme& theme, Registry& registry) {
  const std::string_view language = first_word(info);
  const Grammar* grammar = language.empty() ? nullptr : registry.find(language);
  std::string out = fmt::format("<pre style=\"background-color:#{:06x};\"><code>",
                                theme.background() & 0xffffffU);
  // Spans take several times the text; growing by doubling would copy it again and again.
  out.reserve(out.size() + code.size() * 4);
  std::vector<std::vector<std::pair<std::size_t, TokenStyle>>> lines;
  if (grammar != nullptr) {
    lines = detail::style_runs(*grammar, code, theme, registry);
  }
  std::size_t line_start = 0;
  std::size_t index = 0;
  const TokenStyle plain{theme.foreground()};
  // Kept from line to line, so that a line needs no allocation of its own.
  std::vector<std::pair<std::string_view, TokenStyle>> pieces;
  while (line_start < code.size()) {
    std::size_t line_end = code.find('\n', line_start);
    const bool has_newline = line_end != std::string_view::npos;
    if (!has_newline) {
      line_end = code.size();
    }
    const std::string_view line = code.substr(line_start, line_end - line_start);
    std::vector<std::pair<std::size_t, TokenStyle>> runs;
    if (index < lines.size()) {
      runs = std::move(lines[index]);
    }
    if (runs.empty() || runs.back().first < line.size()) {
      runs.emplace_back(line.size(), runs.empty() ? plain : runs.back().second);
    }
    // Runs merge when their styles agree, or when one is whitespace alone.
    pieces.clear();
    std::size_t from = 0;
    std::size_t pending = 0;  // start of leading whitespace waiting for a token
    for (const auto& [until, style] : runs) {
      if (until <= from) {
        continue;
      }
      const std::string_view text = line.substr(from, until - from);
      if (blank(text)) {
        from = until;
        continue;
      }
      const std::string_view with_space = line.substr(pending, until - pending);
      if (!pieces.empty() && pieces.back().second == style) {
        const char* begin = pieces.back().first.data();
        pieces.back().first = std::string_view(begin, static_cast<std::size_t>(with_space.data() + with_space.size() - begin));
      } else {
        pieces.emplace_back(with_space, style);
      }
      from = until;
      pending = until;
    }
    // The line's "\n" follows it in the code.
    const std::string_view tail =
        code.substr(line_start + pending, line.size() - pending + (has_newline ? 1 : 0));
    if (pieces.empty()) {
      span_into(out, plain, tail);
    } else {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 == pieces.size()) {
          // The last piece carries the line's trailing whitespace and "\n".
          span_into(out, pieces[i].second,
                    std::string_view(pieces[i].first.data(), pieces[i].first.size() + tail.size()));
        } else {
          span_into(out, pieces[i].second, pieces[i].first);
        }
      }
    }
    ++index;
    line_start = has_newline ? line_end + 1 : code.size();
  }
  out += "</code></pre>\n";
  return out;
}

std::string highlight_html(std::string_view code, std::string_view info,
                           std::string_view theme_name) {
  const HighlightTheme* theme = builtin_theme(theme_name);
  if (theme == nullptr) {
    theme = builtin_theme("base16-ocean.dark");
  }
  return highlight_html(code, info, *theme);
}

}  // namespace folioview::quillet::highlight
