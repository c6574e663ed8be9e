// The administration page at "/": "index.html" rendered with the mount prefix.
#ifndef TRAMET_UI_API_INDEX_HANDLER_HPP_
#define TRAMET_UI_API_INDEX_HANDLER_HPP_

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "api/response.hpp"
#include "api/ui_state.hpp"

namespace drovik_tramet_ui::api {

// Returns the page's `base_path` from the first "x-forwarded-prefix" value: "" when the header
// is absent or holds a byte other than tab or 0x20 to 0x7E, otherwise the value exactly as
// received with every trailing "/" removed.
std::string mount_prefix(const boost::beast::http::fields& headers);

// Renders "index.html" with `base_path`: 200 "text/html; charset=utf-8", or 500
// "Template error: " with the engine's description. Reads no file.
Response index_handler(const UiState& state, const boost::beast::http::fields& headers);

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_INDEX_HANDLER_HPP_
