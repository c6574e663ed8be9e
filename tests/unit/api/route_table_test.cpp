/*
 * Checks which handler a route table picks for a request and what response comes out, without a
 * socket. The serve helper builds a request around a FakeBody, runs the dispatch coroutine to its
 * end on a private io_context and flattens the response into an Answer. Test handlers reply with
 * their own name and the decoded path parameter, so a body such as "static:js/a.js" shows both the
 * route chosen and what it was given. The closing tests call the body reader and the percent
 * decoder directly.
 */
#include "api/route_table.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/percent_decode.hpp"
#include "http/dispatch.hpp"

namespace drovik_tramet_ui::api {
namespace {

namespace bhttp = boost::beast::http;
using http::BodyFailure;
using http::BodyResult;
using http::BodySource;
namespace net = boost::asio;

// A body that is either there or fails the way the connection would report it.
class FakeBody final : public BodySource {
 public:
  explicit FakeBody(std::string body = {}) : body_(std::move(body)) {}
  // The size is checked before the broken flag, so an oversized body reports 413 even when broken.
  // A body of exactly the limit passes. The reads counter lets a test see how often the body was
  // asked for.
  net::awaitable<BodyResult> read(std::size_t limit) override {
    ++reads;
    if (body_.size() > limit) co_return BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
    if (broken) co_return BodyFailure{bhttp::status::bad_request, "stream broke"};
    co_return body_;
  }
  int reads = 0;
  bool broken = false;

 private:
  std::string body_;
};

// Drives a coroutine to completion on the calling thread. The task must not wait for anything
// outside ctx, since ctx.run returns when no work is left and out is then expected to be set.
template <typename T>
T run(net::awaitable<T> task) {
  net::io_context ctx;
  std::optional<T> out;
  net::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    // Thrown from the completion handler, the exception leaves ctx.run and so reaches the test
    // that called run.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  ctx.run();
  return std::move(*out);
}

// Each handler answers with its own name, so a test sees which one ran.
// Odd routes answer at once, even ones through a coroutine, so both kinds are dispatched.
Handler named(std::string name) {
  // The length of the name decides: "index" (5) answers at once, "models" (6) through a coroutine.
  // Renaming a handler can therefore change which kind of dispatch a test covers.
  if (name.size() % 2 == 1) {
    return http::AnswerNow([name](Request& r) {
      return make_response(bhttp::status::ok, "text/plain", name + ":" + r.path_param);
    });
  }
  return http::AnswerLater([name](Request& r) -> net::awaitable<Response> {
    co_return make_response(bhttp::status::ok, "text/plain", name + ":" + r.path_param);
  });
}

// Built anew for each call, so no test depends on routes another one added. Only GET and POST are
// registered; HEAD comes with GET.
RouteTable test_table() {
  RouteTable table;
  table.add_route("/", MethodTable().get(named("index")));
  table.add_route("/static/*path", MethodTable().get(named("static")));
  table.add_route("/metrics", MethodTable().get(named("metrics")));
  table.add_route("/v1/models", MethodTable().get(named("models")));
  table.add_route("/v1/embeddings", MethodTable().post(named("embeddings")));
  table.add_route("/both", MethodTable().get(named("both-get")).post(named("both-post")));
  return table;
}

struct Answer {
  unsigned status;
  std::string body;
  std::string allow;
  std::string content_length;
  bool has_content_type;
};

// The coroutine is finished before run returns, so the local headers, body and request outlive
// every use of them.
Answer serve(const RouteTable& table, bhttp::verb method, std::string_view target,
             std::string_view method_text = {}) {
  bhttp::fields headers;
  FakeBody body;
  // Without an explicit text the verb's standard name is used. An unknown verb has no such name,
  // so its caller supplies the raw text.
  Request request{method, method_text.empty() ? std::string_view(bhttp::to_string(method)) : method_text, target,
                  11, headers, body, {}};
  Response res = run(http::serve_request(table, request));
  auto get = [&](std::string_view name) {
    auto it = res.find(name);
    return it == res.end() ? std::string("<none>") : std::string(it->value());
  };
  return {res.result_int(), res.body().text(), get("allow"), get("content-length"),
          res.find(bhttp::field::content_type) != res.end()};
}

struct DispatchCase {
  const char* name;
  bhttp::verb method;
  std::string_view target;
  unsigned status;
  std::string body;
  std::string allow;
};

class DispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, MatchesExactlyAndAnswersItself) {
  const DispatchCase& c = GetParam();
  const Answer a = serve(test_table(), c.method, c.target);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.body, c.body);
  EXPECT_EQ(a.allow, c.allow);
  // A HEAD answer has an empty body but must announce the length GET would send, so that length is
  // taken from a second, GET request. For /metrics it is 8, the size of "metrics:".
  const std::size_t sent = c.method == bhttp::verb::head
                               ? serve(test_table(), bhttp::verb::get, c.target).body.size()
                               : c.body.size();
  EXPECT_EQ(a.content_length, std::to_string(sent));
  // The dispatcher's own 404 and 405 have no body and so must not claim a type for one.
  if (c.status == 404 || c.status == 405) {
    EXPECT_FALSE(a.has_content_type);
  }
}

// The path is matched first, still encoded and without its query, and the method second: an
// unknown path is 404 whatever the method, a known one with the wrong method 405 with an allow
// list. Decoding touches only the wildcard's part, so %2F there becomes a slash but cannot help a
// literal route match.
const DispatchCase kDispatchCases[] = {
    {"Index", bhttp::verb::get, "/", 200, "index:", "<none>"},
    {"IndexWithQuery", bhttp::verb::get, "/?x=1", 200, "index:", "<none>"},
    {"TrailingSlash404", bhttp::verb::get, "/v1/models/", 404, "", "<none>"},
    {"CaseSensitive", bhttp::verb::get, "/STATIC/js/a.js", 404, "", "<none>"},
    {"EncodedSlashNotDecodedForMatching", bhttp::verb::get, "/v1%2Fmodels", 404, "", "<none>"},
    {"StaticNeedsOneCharacter", bhttp::verb::get, "/static/", 404, "", "<none>"},
    {"StaticWithoutSlash", bhttp::verb::get, "/static", 404, "", "<none>"},
    {"StaticDecodedAfterMatching", bhttp::verb::get, "/static/js%2Fa.js", 200, "static:js/a.js",
     "<none>"},
    {"StaticPlusAndLonePercentKept", bhttp::verb::get, "/static/a+b%2%zz", 200,
     "static:a+b%2%zz", "<none>"},
    {"StaticQueryIgnored", bhttp::verb::get, "/static/a.js?v=2", 200, "static:a.js", "<none>"},
    {"PostOnGetRoute", bhttp::verb::post, "/", 405, "", "GET,HEAD"},
    {"GetOnPostRoute", bhttp::verb::get, "/v1/embeddings", 405, "", "POST"},
    {"HeadOnPostRoute", bhttp::verb::head, "/v1/embeddings", 405, "", "POST"},
    {"PutOnMetrics", bhttp::verb::put, "/metrics", 405, "", "GET,HEAD"},
    {"OptionsOnIndex", bhttp::verb::options, "/", 405, "", "GET,HEAD"},
    {"AllowListsEachMethodOnce", bhttp::verb::delete_, "/both", 405, "", "GET,HEAD,POST"},
    {"PostOnBoth", bhttp::verb::post, "/both", 200, "both-post:", "<none>"},
    {"HeadDropsBodyKeepsLength", bhttp::verb::head, "/metrics", 200, "", "<none>"},
    {"AbsoluteFormRoutedByPath", bhttp::verb::get, "http://example/v1/models?a=1", 200, "models:",
     "<none>"},
    {"AsteriskForm", bhttp::verb::options, "*", 404, "", "<none>"},
};

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Requests, DispatchTest, testing::ValuesIn(kDispatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RouteTable, WhereRoutesOverlapTheFirstAddedAnswers) {
  RouteTable table;
  table.add_route("/a/early", MethodTable().get(named("early-literal")));
  table.add_route("/a/*rest", MethodTable().get(named("wildcard")));
  table.add_route("/a/late", MethodTable().get(named("late-literal")));
  // Adding a path a second time is accepted, but the first route keeps answering for it.
  table.add_route("/a/early", MethodTable().get(named("repeated")));
  table.add_route("/a/b/*rest", MethodTable().get(named("inner")));
  table.add_route("/other", MethodTable().get(named("other")));
  struct Case {
    std::string_view target;
    std::string body;
  };
  const Case cases[] = {
      {"/a/early", "early-literal:"},   // a literal before the wildcard
      {"/a/early?q", "early-literal:"},
      {"/a/late", "wildcard:late"},     // a literal behind it is shadowed
      {"/a/b/c", "wildcard:b/c"},       // so is a later wildcard
      {"/a/x", "wildcard:x"},
      {"/other", "other:"},             // a literal behind a wildcard that does not match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = serve(table, bhttp::verb::get, c.target);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, c.body);
  }
  // The wildcard needs at least one character, so neither the bare prefix nor the path without its
  // slash matches.
  EXPECT_EQ(serve(table, bhttp::verb::get, "/a/").status, 404u);
  EXPECT_EQ(serve(table, bhttp::verb::get, "/a").status, 404u);
  // Moved, as the service moves its table into place, it still answers.
  RouteTable moved = std::move(table);
  // The second look-up checks that the order of routes survives the move too, not just their
  // presence.
  EXPECT_EQ(serve(moved, bhttp::verb::get, "/other").body, "other:");
  EXPECT_EQ(serve(moved, bhttp::verb::get, "/a/late").body, "wildcard:late");
  // Paths longer than the look-up distinguishes by length are found all the same.
  const std::string long_path = "/" + std::string(100, 'x');
  // 101 and 102 characters, equal up to the last one, so a look-up that stopped at a shorter
  // prefix would mix the two up.
  const std::string longer_path = long_path + "y";
  // Routes can still be added after the table was moved and has already answered.
  moved.add_route(long_path, MethodTable().get(named("long")));
  moved.add_route(longer_path, MethodTable().get(named("longer")));
  EXPECT_EQ(serve(moved, bhttp::verb::get, long_path).body, "long:");
  EXPECT_EQ(serve(moved, bhttp::verb::get, longer_path).body, "longer:");
  // At 103 characters it extends both long routes but equals neither, so it must not be found.
  EXPECT_EQ(serve(moved, bhttp::verb::get, long_path + "z").status, 404u);
}

TEST(RouteTable, HeadKeepsTheGetContentLength) {
  const Answer get = serve(test_table(), bhttp::verb::get, "/metrics");
  const Answer head = serve(test_table(), bhttp::verb::head, "/metrics");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.content_length, std::to_string(get.body.size()));
  // The comparison above would also hold if both lengths were zero; this rules that out.
  EXPECT_NE(head.content_length, "0");
}

TEST(RouteTable, UnknownMethodOnAMatchedRouteIs405) {
  // The path matches, so an unrecognised method is answered like any other that the route lacks.
  const Answer a = serve(test_table(), bhttp::verb::unknown, "/", "BREW");
  EXPECT_EQ(a.status, 405u);
  EXPECT_EQ(a.allow, "GET,HEAD");
}

TEST(RouteTable, UndecodableParameterIsRejectedBeforeTheHandler) {
  const Answer a = serve(test_table(), bhttp::verb::get, "/static/js/a.js%FF");
  // A handler that ran would have answered 200 with its name, so the status and text show that the
  // wildcard's value was refused first.
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, "Invalid URL: Invalid UTF-8 in `path`");
  EXPECT_EQ(a.content_length, std::to_string(a.body.size()));
}

TEST(RouteTable, BodyArgumentRejections) {
  struct Case {
    std::string body;
    bool broken;
    unsigned status;
    std::string text;
  };
  // The first two bodies sit on either side of the limit: kBodyLimit bytes pass, one more gives
  // 413. The third is small but broken, so it gets 400 from the stream's failure.
  const Case cases[] = {
      {std::string(kBodyLimit, 'x'), false, 200, ""},
      {std::string(kBodyLimit + 1, 'x'), false, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"abc", true, 400, "Failed to buffer the request body: stream broke"},
  };
  for (const Case& c : cases) {
    FakeBody body(c.body);
    body.broken = c.broken;
    bhttp::fields headers;
    Request request{bhttp::verb::post, "POST", "/", 11, headers, body, {}};
    auto result = run(read_body_argument(request));
    // Each outcome takes exactly one read; a second attempt after a failure would show here.
    EXPECT_EQ(body.reads, 1);
    if (c.status == 200) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->size(), c.body.size());
      continue;
    }
    ASSERT_FALSE(result);
    // A rejection carries a complete response, ready to be sent instead of the handler's.
    EXPECT_EQ(result.error().result_int(), c.status);
    EXPECT_EQ(result.error().body(), c.text);
    EXPECT_EQ(result.error()[bhttp::field::content_type], "text/plain; charset=utf-8");
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // A percent sign without two hex digits after it stays as it is, and a plus is not a space. In
  // "%%41" the first sign is followed by "%4", so it is kept, and "%41" then gives A: "%A". The
  // result is not decoded again. No value means the decoded bytes are not UTF-8, while a NUL is
  // accepted.
  const Case cases[] = {
      {"js%2Fa.js", "js/a.js"},   {"js%5ca.js", "js\\a.js"}, {"%", "%"},
      {"%4", "%4"},               {"%zz", "%zz"},            {"a+b", "a+b"},
      {"%41%42", "AB"},           {"%C3%A9", "\xC3\xA9"},    {"%FF", std::nullopt},
      {"%C3", std::nullopt},      {"%00", std::string(1, '\0')},
      {"%%41", "%A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode_utf8(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace drovik_tramet_ui::api
