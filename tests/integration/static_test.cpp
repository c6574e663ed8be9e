// The embedded connection status script through the binary.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace drovik_tramet_ui::testing_support {
namespace {

// Binary mode keeps every byte as it is on disk. A file that cannot be opened yields an empty
// string rather than an error, so a caller has to check for that.
std::string script_bytes() {
  std::ifstream in(source_dir() + "/assets/js/connection-status.js", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StaticAssets : public SharedService<StaticAssets> {
 protected:
  std::string sock() { return service_->socket_path(); }
};

TEST_F(StaticAssets, ScriptServedByteForByte) {
  const std::string script = script_bytes();
  // An empty script means the source file was not read, and the comparisons below would then have
  // nothing to compare against.
  ASSERT_FALSE(script.empty());
  // The key is looked up after percent-decoding and without the query. %6A decodes to j, and a
  // decoded backslash (%5C or %5c) counts as a slash, so every spelling here names the same asset.
  const char* targets[] = {
      "/static/js/connection-status.js",
      "/static/js%2Fconnection-status.js",
      "/static/js%5Cconnection-status.js",
      "/static/js%5cconnection-status.js",
      "/static/js/connection-status.js?v=2",
      "/static/%6As/connection-status.js",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    auto r = get(sock(), target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/javascript");
    EXPECT_EQ(r->header("content-length"), std::to_string(script.size()));
    EXPECT_EQ(r->body, script);
    // A header that is absent converts to false, so these three lines require that no caching or
    // validation header is sent.
    EXPECT_FALSE(r->header("cache-control"));
    EXPECT_FALSE(r->header("etag"));
    EXPECT_FALSE(r->header("last-modified"));
  }
}

TEST_F(StaticAssets, HeadKeepsTheHeaders) {
  // A HEAD answer announces the length of the GET body but carries no body, so the client must not
  // wait for those bytes.
  auto r = round_trip(sock(), "HEAD /static/js/connection-status.js HTTP/1.1\r\nconnection: close\r\n\r\n",
                      true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/javascript");
  EXPECT_EQ(r->header("content-length"), std::to_string(script_bytes().size()));
  EXPECT_EQ(r->body, "");
}

TEST_F(StaticAssets, OnlyExactKeysAreFound) {
  // None of these is normalised into the real key: letter case, doubled slashes, dot segments, a
  // trailing slash and a decoded NUL all make a different key. A bare directory is no key either.
  const char* targets[] = {
      "/static/JS/connection-status.js",
      "/static//js/connection-status.js",
      "/static/js/./connection-status.js",
      "/static/../static/js/connection-status.js",
      "/static/js/connection-status.js/",
      "/static/js/Connection-Status.js",
      "/static/js/connection-status.js%00",
      "/static/js/",
      "/static/%2e%2e/src/main.cpp",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    auto r = get(sock(), target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("content-length"), "0");
    EXPECT_FALSE(r->header("content-type"));
  }
}

TEST_F(StaticAssets, InvalidUtf8ParameterIs400) {
  // FF can never occur in UTF-8, and C3 opens a two-byte sequence that ends here too early. Both
  // are refused with 400 before any look-up could give 404.
  for (const char* target : {"/static/js/connection-status.js%FF", "/static/%C3"}) {
    SCOPED_TRACE(target);
    auto r = get(sock(), target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "Invalid URL: Invalid UTF-8 in `path`");
  }
}

TEST_F(StaticAssets, PostIs405) {
  // The zero content-length ends the request at its head, so the 405 concerns the method alone.
  auto r = round_trip(sock(), "POST /static/js/connection-status.js HTTP/1.1\r\ncontent-length: 0\r\n"
                              "connection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("allow"), "GET,HEAD");
  EXPECT_EQ(r->body, "");
}

}  // namespace
}  // namespace drovik_tramet_ui::testing_support
