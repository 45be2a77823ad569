// Themes: each rule's selector is a descendant path; a rule whose last part matches the
// innermost scope outranks one matching further out, and among rules matching the same
// scope the longer match, then the longer path, then the later rule wins.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>

#include "quillet/highlight/assets.hpp"
#include "quillet/highlight/highlight.hpp"
#include "quillet/highlight/internal.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet::highlight {

namespace {

// Turns a JSON colour theme into rules and works out the text style for a stack of scopes. Parsing
// splits each selector into a last part and its parents and files the rule in a bucket keyed by
// the last part's first dotted segment, so a lookup reads one bucket per scope. Styling walks the
// scopes from outermost to innermost, laying each one's winning colour and font style over what it
// inherited. Built-in themes are parsed on first request and kept in a table behind a mutex.
std::optional<std::uint32_t> parse_colour(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  const std::string text = value.get<std::string>();
  if (text.size() < 4 || text[0] != '#') {
    return std::nullopt;
  }
  std::string digits = text.substr(1);
  for (const char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  // Short forms double each digit, so "#1af" becomes 11aaff. A fourth or an eighth digit pair, the
  // alpha, is dropped.
  if (digits.size() == 3 || digits.size() == 4) {
    digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  } else if (digits.size() == 6 || digits.size() == 8) {
    digits.resize(6);
  } else {
    return std::nullopt;
  }
  // Cannot throw: exactly six characters remain, each already checked to be a hex digit.
  return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
}

// Pieces are trimmed and blank ones dropped, so callers can index the first character of any
// piece: "a, ,b" split at commas gives "a" and "b".
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string piece(text.substr(start, end - start));
    const auto first = piece.find_first_not_of(" \t\n");
    const auto last = piece.find_last_not_of(" \t\n");
    if (first != std::string::npos) {
      out.push_back(piece.substr(first, last - first + 1));
    }
    // After the last piece this is one past the text's size, which ends the loop.
    start = end + 1;
  }
  return out;
}

std::string first_part(std::string_view scope) {
  return std::string(scope.substr(0, scope.find('.')));
}

}  // namespace

// An absent foreground or font style leaves the inherited one alone, while a font style of 0 is a
// value and switches all three flags off.
struct HighlightTheme::Rule {
  std::string last;                  // matches the innermost scope
  std::vector<std::string> parents;  // outermost first
  std::optional<std::uint32_t> foreground;
  std::optional<unsigned> font_style;  // bit 0 bold, 1 italic, 2 underline
  int parts = 0;
  int index = 0;
};

struct HighlightTheme::Impl {
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::vector<Rule>, std::less<>> by_first_part;
  TokenStyle base;
};

HighlightTheme::HighlightTheme() : impl_(std::make_unique<Impl>()) {}
HighlightTheme::~HighlightTheme() = default;

std::shared_ptr<const HighlightTheme> HighlightTheme::parse(std::string_view json) {
  const auto document = nlohmann::json::parse(json, nullptr, false);
  // Exceptions are off, so malformed JSON yields a discarded value, which is no object and ends
  // here as null. The document is const, where [] needs a key that exists; hence the contains
  // checks before each access.
  if (!document.is_object() || !document.contains("tokenColors") ||
      !document["tokenColors"].is_array()) {
    return nullptr;
  }
  auto theme = std::shared_ptr<HighlightTheme>(new HighlightTheme());
  std::optional<std::uint32_t> fg;
  std::optional<std::uint32_t> bg;
  if (const auto colours = document.find("colors");
      colours != document.end() && colours->is_object()) {
    if (colours->contains("editor.foreground")) {
      fg = parse_colour((*colours)["editor.foreground"]);
    }
    if (colours->contains("editor.background")) {
      bg = parse_colour((*colours)["editor.background"]);
    }
  }
  int index = 0;
  for (const auto& entry : document["tokenColors"]) {
    if (!entry.is_object() || !entry.contains("settings") || !entry["settings"].is_object()) {
      continue;
    }
    const auto& settings = entry["settings"];
    std::optional<std::uint32_t> foreground;
    if (settings.contains("foreground")) {
      foreground = parse_colour(settings["foreground"]);
    }
    std::optional<unsigned> font_style;
    if (settings.contains("fontStyle") && settings["fontStyle"].is_string()) {
      unsigned bits = 0;
      for (const auto& word : split(settings["fontStyle"].get<std::string>(), ' ')) {
        bits |= word == "bold" ? 1U : word == "italic" ? 2U : word == "underline" ? 4U : 0U;
      }
      font_style = bits;
    }
    std::vector<std::string> selectors;
    // The "colors" object was read first and takes precedence; a scopeless entry only fills a
    // colour still unset, and the first usable one wins.
    if (!entry.contains("scope")) {
      // Scopeless settings are the defaults.
      if (!fg && foreground) {
        fg = foreground;
      }
      if (!bg && settings.contains("background")) {
        bg = parse_colour(settings["background"]);
      }
      continue;
    }
    if (entry["scope"].is_string()) {
      selectors = split(entry["scope"].get<std::string>(), ',');
    } else if (entry["scope"].is_array()) {
      for (const auto& s : entry["scope"]) {
        if (s.is_string()) {
          for (auto& piece : split(s.get<std::string>(), ',')) {
            selectors.push_back(std::move(piece));
          }
        }
      }
    }
    for (const auto& selector : selectors) {
      auto path = split(selector, ' ');
      // Exclusions ("a - b") are rare in themes; such selectors are left out.
      if (path.empty() || std::ranges::any_of(path, [](const auto& p) { return p[0] == '-'; })) {
        continue;
      }
      Rule rule;
      rule.last = path.back();
      path.pop_back();
      rule.parents = std::move(path);
      rule.foreground = foreground;
      rule.font_style = font_style;
      // Counts dotted segments: "keyword.control.flow" has 3.
      rule.parts = static_cast<int>(std::ranges::count(rule.last, '.')) + 1;
      // Counts selectors rather than entries, so each rule has its own index and ties always
      // resolve.
      rule.index = index++;
      theme->impl_->by_first_part[first_part(rule.last)].push_back(std::move(rule));
    }
  }
  theme->foreground_ = fg.value_or(0);
  theme->background_ = bg.value_or(0xffffff);
  theme->impl_->base.foreground = theme->foreground_;
  return theme;
}

// Each step's result is the next step's parent style, so an inner scope overrides an outer one
// only in what its rules set.
TokenStyle HighlightTheme::style_for(std::span<const std::string_view> scopes) const {
  TokenStyle style = impl_->base;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    style = detail::apply_scope(*this, style, scopes[i], scopes.subspan(0, i));
  }
  return style;
}

namespace detail {

// The match must end at a dot or at the scope's end: "string.quoted" matches
// "string.quoted.double" but not "string.quotedx".
bool scope_matches(std::string_view scope, std::string_view selector) {
  return scope.starts_with(selector) &&
         (scope.size() == selector.size() || scope[selector.size()] == '.');
}

TokenStyle apply_scope(const HighlightTheme& theme, TokenStyle parent, std::string_view scope,
                       std::span<const std::string_view> ancestors) {
  const auto& impl = theme.impl();
  // No match is lost by reading one bucket, since a matching selector shares the scope's whole
  // first segment.
  const auto found = impl.by_first_part.find(scope.substr(0, scope.find('.')));
  if (found == impl.by_first_part.end()) {
    return parent;
  }
  // Colour and font style are chosen separately and may come from different rules.
  const HighlightTheme::Rule* best_fg = nullptr;
  const HighlightTheme::Rule* best_font = nullptr;
  const auto better = [](const HighlightTheme::Rule* a, const HighlightTheme::Rule& b) {
    if (a == nullptr) {
      return true;
    }
    if (a->parts != b.parts) {
      return b.parts > a->parts;
    }
    if (a->parents.size() != b.parents.size()) {
      return b.parents.size() > a->parents.size();
    }
    return b.index > a->index;
  };
  for (const auto& rule : found->second) {
    if (!scope_matches(scope, rule.last)) {
      continue;
    }
    // Parent parts match ancestors in order, nearest last.
    std::size_t at = ancestors.size();
    bool ok = true;
    // The position carries over between parents, which keeps their order. With parents "source
    // string" and ancestors source.cpp, meta, string.quoted, "string" takes the third and "source"
    // then searches the first two. Taking the nearest match leaves the most ancestors for the
    // remaining parents.
    for (auto p = rule.parents.rbegin(); p != rule.parents.rend() && ok; ++p) {
      ok = false;
      while (at > 0) {
        --at;
        if (scope_matches(ancestors[at], *p)) {
          ok = true;
          break;
        }
      }
    }
    if (!ok) {
      continue;
    }
    if (rule.foreground && better(best_fg, rule)) {
      best_fg = &rule;
    }
    if (rule.font_style && better(best_font, rule)) {
      best_font = &rule;
    }
  }
  if (best_fg != nullptr) {
    parent.foreground = *best_fg->foreground;
  }
  if (best_font != nullptr) {
    const unsigned bits = *best_font->font_style;
    parent.bold = (bits & 1U) != 0;
    parent.italic = (bits & 2U) != 0;
    parent.underline = (bits & 4U) != 0;
  }
  return parent;
}

}  // namespace detail

const HighlightTheme* builtin_theme(std::string_view name) {
  // Guards the table during both lookup and loading, so concurrent first requests parse a theme
  // once.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const HighlightTheme>, std::less<>> loaded;
  const std::string_view file = name == "GitHub" ? std::string_view("github-light") : name;
  std::lock_guard lock(mutex);
  if (const auto it = loaded.find(file); it != loaded.end()) {
    // The raw pointer stays valid because the table owns the theme and no entry is removed or
    // replaced here.
    return it->second.get();
  }
  for (const auto& asset : assets::themes()) {
    if (asset.name == file) {
      auto theme = HighlightTheme::parse(asset.json);
      const auto* raw = theme.get();
      // A theme that fails to parse is stored as null too, so later requests return null without
      // parsing again.
      loaded.emplace(std::string(file), std::move(theme));
      return raw;
    }
  }
  return nullptr;
}

}  // namespace folioview::quillet::highlight
