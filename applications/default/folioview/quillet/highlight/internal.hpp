#pragma once
// Pieces the highlighter's sources share.

#include <span>
#include <string_view>

#include "quillet/highlight/highlight.hpp"

namespace folioview::quillet::highlight::detail {

// "string" matches "string" and "string.quoted", not "strings".
bool scope_matches(std::string_view scope, std::string_view selector);

TokenStyle apply_scope(const HighlightTheme& theme, TokenStyle parent, std::string_view scope,
                       std::span<const std::string_view> ancestors);

}  // namespace folioview::quillet::highlight::detail

#include <utility>
#include <vector>

namespace folioview::quillet::highlight::detail {

// How the engine searches; the defaults are the fast ones, the others are for comparing.
struct SearchOptions {
  bool share_results = true;  // a pattern's last result serves every rule list holding it
  bool prefilter = true;      // skip patterns whose required bytes are missing from the line
  bool stepwise = true;       // try a costly pattern only at starts that could still win
  bool spare_groups = true;   // capture only the groups a rule reads
};

std::vector<std::vector<Token>> tokenize_with(const Grammar& grammar, std::string_view text,
                                              const HighlightTheme* theme, Registry& registry,
                                              SearchOptions options);

// Each line's runs as (end offset, style), the "\n" excluded.
std::vector<std::vector<std::pair<std::size_t, TokenStyle>>> style_runs(
    const Grammar& grammar, std::string_view text, const HighlightTheme& theme,
    Registry& registry);

}  // namespace folioview::quillet::highlight::detail
