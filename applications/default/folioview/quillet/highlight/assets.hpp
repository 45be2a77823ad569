#pragma once
// The grammars and themes built into the program (generated from the npm packages).

#include <span>
#include <string_view>

namespace folioview::quillet::highlight::assets {

struct GrammarAsset {
  std::string_view scope_name;
  // The file name first, then the grammar's own aliases.
  std::span<const std::string_view> names;
  std::span<const std::string_view> inject_to;
  std::string_view json;
};

struct ThemeAsset {
  std::string_view name;
  std::string_view json;
};

const std::span<const GrammarAsset> grammars();
const std::span<const ThemeAsset> themes();

}  // namespace folioview::quillet::highlight::assets
