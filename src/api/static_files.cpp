#include "api/static_files.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/beast/http/status.hpp>

#include "assets/embedded.hpp"
#include "assets/media_types.hpp"

namespace drovik_tramet_ui::api {

Response static_files(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  const std::optional<std::string_view> content = assets::find_asset(key);
  if (!content) return make_response(boost::beast::http::status::not_found, {}, {});
  // The type comes from the path as the client sent it, before the backslashes were replaced.
  return make_response(boost::beast::http::status::ok, assets::guess_media_type(path),
                       std::string(*content));
}

}  // namespace drovik_tramet_ui::api
