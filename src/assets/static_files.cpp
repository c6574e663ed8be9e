#include "assets/static_files.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include <boost/beast/http/status.hpp>

#include "api/response.hpp"
#include "assets/embedded.hpp"
#include "assets/media_types.hpp"
#include "http/preset_answer.hpp"

namespace drovik_tramet_ui::assets {
namespace {

namespace bhttp = boost::beast::http;

// The answer for each embedded file, in the order of all_assets(), prepared on the first
// request: its bytes are the program's own, so every answer refers to them.
const std::deque<http::PresetAnswer>& asset_answers() {
  static const std::deque<http::PresetAnswer> answers = [] {
    std::deque<http::PresetAnswer> made;
    for (const Asset& asset : all_assets()) {
      made.emplace_back(api::make_response(bhttp::status::ok, guess_media_type(asset.key), {}),
                        asset.content);
    }
    return made;
  }();
  return answers;
}

// The index in all_assets() of the asset whose key is `key`, if any.
std::optional<std::size_t> asset_index(std::string_view key) {
  const auto table = all_assets();
  const auto it = std::partition_point(table.begin(), table.end(),
                                       [key](const Asset& asset) { return asset.key < key; });
  if (it == table.end() || it->key != key) return std::nullopt;
  return static_cast<std::size_t>(it - table.begin());
}

}  // namespace

http::Response static_files(std::string_view path) {
  if (path.find('\\') == std::string_view::npos) {
    // The path is the key as it stands, and the type guessed from it is the prepared one.
    const std::optional<std::size_t> index = asset_index(path);
    if (!index) return api::make_response(bhttp::status::not_found, {}, {});
    return asset_answers()[*index].answer();
  }
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  const std::optional<std::size_t> index = asset_index(key);
  if (!index) return api::make_response(bhttp::status::not_found, {}, {});
  // The type comes from the path as the client sent it, before the backslashes were replaced.
  http::Response res = api::make_response(bhttp::status::ok, guess_media_type(path), {});
  res.body().refer(all_assets()[*index].content);
  return res;
}

}  // namespace drovik_tramet_ui::assets
