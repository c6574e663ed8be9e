// The extension-to-media-type table behind guess_media_type. Its rows live in the generated
// media_types_table.cpp (written by scripts/gen-media-types, checked in).
#ifndef TRAMET_UI_ASSETS_MEDIA_TYPES_TABLE_HPP_
#define TRAMET_UI_ASSETS_MEDIA_TYPES_TABLE_HPP_

#include <cstddef>
#include <span>
#include <string_view>

namespace drovik_tramet_ui::assets {

// One extension and its media types: media_type_list()[first, first + count), most preferred
// first. `extension` is lower case and has no ".".
struct MediaTypeRow {
  std::string_view extension;
  std::size_t first;
  std::size_t count;
};

// Returns the rows, strictly ascending by extension (byte order of the lower-case keys, which is
// ASCII case-insensitive order). Constant data; any thread may read it.
std::span<const MediaTypeRow> media_type_rows();

// Returns the media types that the rows point into.
std::span<const std::string_view> media_type_list();

// Checks at compile time what the lookup relies on: keys non-empty, lower case, strictly
// ascending, and every row naming at least one type inside the list.
constexpr bool media_type_rows_valid(std::span<const MediaTypeRow> rows, std::size_t type_count) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MediaTypeRow& row = rows[i];
    if (row.extension.empty() || row.count == 0 || row.first > type_count ||
        row.count > type_count - row.first) {
      return false;
    }
    for (char c : row.extension) {
      if (c >= 'A' && c <= 'Z') return false;
    }
    if (i > 0 && !(rows[i - 1].extension < row.extension)) return false;
  }
  return true;
}

}  // namespace drovik_tramet_ui::assets

#endif  // TRAMET_UI_ASSETS_MEDIA_TYPES_TABLE_HPP_
