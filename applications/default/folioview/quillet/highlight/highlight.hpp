#pragma once
// A TextMate grammar engine on Oniguruma: grammars and themes from the npm packages
// tm-grammars and tm-themes, built into the program, and the HTML a fenced code block
// becomes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioview::quillet::highlight {

struct TokenStyle {
  std::uint32_t foreground = 0;  // 0xRRGGBB
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const TokenStyle&) const = default;
};

// A theme in the tm-themes format: editor colours and scope-selector rules.
class HighlightTheme {
 public:
  // Null when the text is not a theme.
  static std::shared_ptr<const HighlightTheme> parse(std::string_view json);

  std::uint32_t background() const { return background_; }
  std::uint32_t foreground() const { return foreground_; }
  // Scopes run from the outermost (the grammar's own) to the innermost.
  TokenStyle style_for(std::span<const std::string_view> scopes) const;

  struct Rule;
  struct Impl;
  ~HighlightTheme();
  HighlightTheme();
  const Impl& impl() const { return *impl_; }

 private:
  std::uint32_t background_ = 0xffffff;
  std::uint32_t foreground_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A built-in theme: "GitHub" (tm-themes' github-light), "base16-ocean.dark", or any
// tm-themes file name. Parsed once per process; null when unknown.
const HighlightTheme* builtin_theme(std::string_view name);

class Grammar;

// A set of grammars that can include one another by scope name. Grammars are parsed the
// first time they are asked for and their patterns compiled on first use, once.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a grammar from its JSON text under its scope name and the given names.
  // False when the text is not a grammar.
  bool add_grammar(std::string json, std::vector<std::string> names = {});

  // By name or alias, case-insensitively; null when unknown or unreadable.
  const Grammar* find(std::string_view name);
  const Grammar* find_scope(std::string_view scope_name);
  // Every grammar's first name.
  std::vector<std::string> names() const;
  // Grammars whose injections apply inside the given scope.
  std::vector<const Grammar*> injectors_of(std::string_view scope_name);

  struct Entry;

 private:
  void add_builtin();
  const Grammar* load(Entry& entry);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
  friend Registry& builtin_registry();
};

// The grammars of tm-grammars.
Registry& builtin_registry();

// Every pattern of the grammar compiled; the patterns Oniguruma refuses, with the reason.
std::vector<std::string> compile_all(const Grammar& grammar);
std::string_view scope_name(const Grammar& grammar);

struct Token {
  std::size_t begin = 0;  // byte offsets in the line, end exclusive
  std::size_t end = 0;
  std::vector<std::string> scopes;  // outermost first
  TokenStyle style;                 // with a theme
};

// Tokenizes text line by line ("\n" ends a line and belongs to no token).
std::vector<std::vector<Token>> tokenize(const Grammar& grammar, std::string_view text,
                                         const HighlightTheme* theme = nullptr,
                                         Registry& registry = builtin_registry());

// Lines longer than this are left plain: a pathological line can't hold the frame loop.
inline constexpr std::size_t kMaxLineBytes = 10000;

// A fenced code block as HTML: `pre` with the theme's background, one span per token
// with the colour and font declarations the HTML reader understands. The first word of
// the info string picks the grammar by name or alias; otherwise the text stays plain.
std::string highlight_html(std::string_view code, std::string_view info,
                           const HighlightTheme& theme,
                           Registry& registry = builtin_registry());
// The same with a built-in theme by name; an unknown name falls back to "base16-ocean.dark".
std::string highlight_html(std::string_view code, std::string_view info,
                           std::string_view theme_name);

}  // namespace folioview::quillet::highlight
