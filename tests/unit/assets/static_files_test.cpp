#include "assets/static_files.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <gtest/gtest.h>

#include "assets/embedded.hpp"
#include "assets/media_types.hpp"
#include "http/preset_answer.hpp"

namespace drovik_tramet_ui::assets {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kScriptKey = "js/connection-status.js";

// The fields and body of an answer as its handler built them: an answer made from a prepared
// one carries them in the preset.
const http::Response& as_built(const http::Response& res) {
  return res.preset != nullptr ? res.preset->prototype() : res;
}

std::string read_script() {
  std::ifstream in(std::string(TRAMET_UI_TEST_ASSET_DIR) + "/" + std::string(kScriptKey),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StaticFiles, ServesTheConnectionStatusScript) {
  const std::string script = read_script();
  ASSERT_FALSE(script.empty()) << "assets/js/connection-status.js is missing or empty";
  // The plain key, and the same key with backslashes as a client may send them encoded.
  for (const std::string_view path : {kScriptKey, std::string_view("js\\connection-status.js")}) {
    SCOPED_TRACE(path);
    const http::Response answer = static_files(path);
    const http::Response& res = as_built(answer);
    EXPECT_EQ(answer.result(), bhttp::status::ok);
    EXPECT_EQ(res[bhttp::field::content_type], "text/javascript");
    EXPECT_EQ(answer.body(), script);
    EXPECT_EQ(res.body(), script);
    // Only the content type: length, caching and dates are not this handler's business.
    EXPECT_EQ(std::distance(res.begin(), res.end()), 1);
  }
}

TEST(StaticFiles, ServesEveryEmbeddedAsset) {
  for (const Asset& asset : all_assets()) {
    SCOPED_TRACE(asset.key);
    const http::Response answer = static_files(asset.key);
    EXPECT_EQ(answer.result(), bhttp::status::ok);
    EXPECT_EQ(as_built(answer)[bhttp::field::content_type], guess_media_type(asset.key));
    EXPECT_EQ(answer.body(), asset.content);
    // The bytes go out from the program's image, not from a copy per request.
    std::vector<boost::asio::const_buffer> parts;
    answer.body().append_parts(parts);
    if (!asset.content.empty()) {
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0].data(), static_cast<const void*>(asset.content.data()));
    }
  }
}

TEST(StaticFiles, UnknownKeysAreNotFound) {
  const std::string_view paths[] = {
      "",
      "/js/connection-status.js",
      "\\js/connection-status.js",
      "JS/connection-status.js",
      "js/Connection-Status.js",
      "js/./connection-status.js",
      "js//connection-status.js",
      "../static/js/connection-status.js",
      "js/connection-status.js/",
      "js/connection-status",
      "js/connection-status.js.map",
      "js",
      "js/",
      "no-such-file.css",
  };
  for (const std::string_view path : paths) {
    SCOPED_TRACE(testing::Message() << "path \"" << path << "\"");
    const http::Response res = static_files(path);
    EXPECT_EQ(res.result(), bhttp::status::not_found);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res.find(bhttp::field::content_type), res.end());
    EXPECT_EQ(res.begin(), res.end()) << "a 404 carries no header of its own";
  }
}

}  // namespace
}  // namespace drovik_tramet_ui::assets
