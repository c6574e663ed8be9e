// Content types guessed from file extensions, for the static asset handler.
#ifndef TRAMET_UI_ASSETS_MEDIA_TYPES_HPP_
#define TRAMET_UI_ASSETS_MEDIA_TYPES_HPP_

#include <span>
#include <string_view>

namespace drovik_tramet_ui::assets {

inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";

// Returns the media type for the extension of the last "/"-separated segment of `path` (a
// trailing "/" does not start a new segment). The extension is the text after the segment's
// last "."; "..", a segment without ".", and one whose only "." is its first character have
// none. Looked up ASCII case-insensitively; kDefaultMediaType when there is no extension or
// the table lacks it. The result refers to static data.
std::string_view guess_media_type(std::string_view path);

// Returns the media types listed for `ext` (without the "."), compared ASCII
// case-insensitively, most preferred first; empty when the table lacks it.
std::span<const std::string_view> media_types_for_extension(std::string_view ext);

}  // namespace drovik_tramet_ui::assets

#endif  // TRAMET_UI_ASSETS_MEDIA_TYPES_HPP_
