// The files compiled into the program at build time, looked up by their relative path.
#ifndef TRAMET_UI_ASSETS_EMBEDDED_HPP_
#define TRAMET_UI_ASSETS_EMBEDDED_HPP_

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace drovik_tramet_ui::assets {

// One embedded file. Both views refer to static data in the program image.
struct Asset {
  std::string_view key;      // path below the asset directory, "/" between directories
  std::string_view content;  // the file's bytes, exactly; may contain NUL bytes
};

// Returns the program's asset table, sorted by key byte-wise (std::string_view order).
// Constant data; any thread may read it.
std::span<const Asset> all_assets();

// Returns the content of the asset whose key equals `key` byte for byte, or nothing.
std::optional<std::string_view> find_asset(std::string_view key);

// Same lookup in any table sorted like all_assets(), by bisection.
std::optional<std::string_view> find_asset_in(std::span<const Asset> table, std::string_view key);

// True when the keys of `table` are strictly ascending, which the lookup relies on. The
// generated tables check themselves with it at compile time.
constexpr bool assets_sorted(std::span<const Asset> table) {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (!(table[i - 1].key < table[i].key)) return false;
  }
  return true;
}

}  // namespace drovik_tramet_ui::assets

#endif  // TRAMET_UI_ASSETS_EMBEDDED_HPP_
