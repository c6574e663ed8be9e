// The handler of "/static/*path": the assets compiled into the program.
#ifndef TRAMET_UI_ASSETS_STATIC_FILES_HPP_
#define TRAMET_UI_ASSETS_STATIC_FILES_HPP_

#include <string_view>

#include "http/handler.hpp"

namespace drovik_tramet_ui::assets {

// Answers with the embedded asset that `path` (the percent-decoded wildcard text) names, its
// backslashes read as "/": 200 with `content-type` guessed from `path` and the asset's bytes,
// or 404 with an empty body and no content type. Keys match exactly: no case folding, no
// resolution of "." or "..", a leading "/" is part of the key. Never fails.
http::Response static_files(std::string_view path);

}  // namespace drovik_tramet_ui::assets

#endif  // TRAMET_UI_ASSETS_STATIC_FILES_HPP_
