#include "assets/static_files.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/beast/http/status.hpp>

#include "api/response.hpp"
#include "assets/embedded.hpp"
#include "assets/media_types.hpp"

namespace drovik_tramet_ui::assets {
namespace {

namespace bhttp = boost::beast::http;

}  // namespace

http::Response static_files(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  const std::optional<std::string_view> content = find_asset(key);
  if (!content) return api::make_response(bhttp::status::not_found, {}, {});
  // The type comes from the path as the client sent it, before the backslashes were replaced.
  return api::make_response(bhttp::status::ok, guess_media_type(path), std::string(*content));
}

}  // namespace drovik_tramet_ui::assets
