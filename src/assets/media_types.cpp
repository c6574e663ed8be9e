/*
 * Guesses a content type in two steps: cut the extension from the path's last segment, then bisect
 * the extension table with a comparison that ignores ASCII case. Every miss ends in the default
 * type.
 */
#include "assets/media_types.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "assets/media_types_table.hpp"

namespace drovik_tramet_ui::assets {
namespace {

unsigned char ascii_lower(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Three-way comparison of `text`, folded to lower case, with a key that already is lower case.
// Bytes compare as unsigned, the order std::string_view gives the keys.
int compare_folded(std::string_view text, std::string_view key) {
  const std::size_t n = std::min(text.size(), key.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = ascii_lower(text[i]);
    const auto b = static_cast<unsigned char>(key[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  // One text is a prefix of the other here, and the shorter sorts first: "htm" before "html".
  if (text.size() == key.size()) return 0;
  return text.size() < key.size() ? -1 : 1;
}

std::optional<std::string_view> extension_of(std::string_view path) {
  // Only one slash is dropped: "a/b.css/" gives the segment "b.css", while "a/b.css//" gives an
  // empty one.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view segment =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of ".." is at index 1, so the test for a leading dot below would let it through
  // with an empty extension.
  if (segment == "..") return std::nullopt;
  const std::size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return segment.substr(dot + 1);
}

}  // namespace

std::span<const std::string_view> media_types_for_extension(std::string_view ext) {
  const std::span<const MediaTypeRow> rows = media_type_rows();
  // Only `ext` is folded, so the rows must be lower case and sorted for the bisection to work.
  const auto it = std::partition_point(rows.begin(), rows.end(), [ext](const MediaTypeRow& row) {
    return compare_folded(ext, row.extension) > 0;
  });
  if (it == rows.end() || compare_folded(ext, it->extension) != 0) return {};
  return media_type_list().subspan(it->first, it->count);
}

std::string_view guess_media_type(std::string_view path) {
  const std::optional<std::string_view> ext = extension_of(path);
  if (!ext) return kDefaultMediaType;
  const std::span<const std::string_view> types = media_types_for_extension(*ext);
  return types.empty() ? kDefaultMediaType : types.front();
}

}  // namespace drovik_tramet_ui::assets
