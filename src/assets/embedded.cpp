/*
 * Finds an embedded file's bytes by bisecting a table sorted by key.
 */
#include "assets/embedded.hpp"

#include <algorithm>

namespace drovik_tramet_ui::assets {

std::optional<std::string_view> find_asset_in(std::span<const Asset> table, std::string_view key) {
  const auto it = std::partition_point(table.begin(), table.end(),
                                       [key](const Asset& asset) { return asset.key < key; });
  // The bisection stops at the first key not below the wanted one, which may be another key.
  if (it == table.end() || it->key != key) return std::nullopt;
  return it->content;
}

std::optional<std::string_view> find_asset(std::string_view key) {
  return find_asset_in(all_assets(), key);
}

}  // namespace drovik_tramet_ui::assets
