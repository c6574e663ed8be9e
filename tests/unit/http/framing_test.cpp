#include "http/framing.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = boost::beast::http;
using Field = std::pair<std::string, std::string>;

bhttp::request_header<> head_of(unsigned version, const std::vector<Field>& fields) {
  bhttp::request_header<> head;
  head.method(bhttp::verb::post);
  head.target("/");
  head.version(version);
  for (const auto& [name, value] : fields) head.insert(name, value);
  return head;
}

TEST(Framing, RefusedHeads) {
  struct Case {
    const char* name;
    unsigned version;
    std::vector<Field> fields;
    std::optional<unsigned> status;
  };
  const Case cases[] = {
      {"plain 1.1", 11, {}, std::nullopt},
      {"plain 1.0", 10, {}, std::nullopt},
      {"length only", 11, {{"content-length", "3"}}, std::nullopt},
      {"chunked", 11, {{"transfer-encoding", "chunked"}}, std::nullopt},
      {"chunked any case", 11, {{"Transfer-Encoding", " Chunked "}}, std::nullopt},
      {"version 2.0", 20, {}, 505},
      {"version 0.9", 9, {}, 505},
      {"coding on 1.0", 10, {{"transfer-encoding", "chunked"}}, 400},
      {"coding and length", 11, {{"transfer-encoding", "chunked"}, {"content-length", "3"}}, 400},
      {"chunked twice", 11, {{"transfer-encoding", "chunked, chunked"}}, 400},
      {"chunked twice in two lines", 11,
       {{"transfer-encoding", "chunked"}, {"transfer-encoding", "chunked"}}, 400},
      {"chunked not last", 11, {{"transfer-encoding", "chunked, gzip"}}, 400},
      {"no chunked", 11, {{"transfer-encoding", "gzip"}}, 400},
      {"empty coding", 11, {{"transfer-encoding", ""}}, 400},
      {"gzip then chunked", 11, {{"transfer-encoding", "gzip, chunked"}}, 501},
      {"gzip then chunked in two lines", 11,
       {{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}}, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = framing_problem(head_of(c.version, c.fields));
    ASSERT_EQ(problem.has_value(), c.status.has_value());
    if (problem) {
      EXPECT_EQ(static_cast<unsigned>(*problem), *c.status);
    }
  }
}

TEST(Framing, StatusForHeadErrors) {
  EXPECT_EQ(status_for_head_error(bhttp::error::header_limit), bhttp::status::request_header_fields_too_large);
  EXPECT_EQ(status_for_head_error(bhttp::error::buffer_overflow), bhttp::status::request_header_fields_too_large);
  EXPECT_EQ(status_for_head_error(bhttp::error::bad_method), bhttp::status::bad_request);
  EXPECT_EQ(status_for_head_error(bhttp::error::partial_message), bhttp::status::bad_request);
}

TEST(Framing, EmptyLinePrefix) {
  struct Case {
    std::string_view bytes;
    std::size_t empty;
  };
  const Case cases[] = {
      {"", 0},
      {"GET", 0},
      {"\r\nGET", 2},
      {"\n\r\n\nGET", 4},
      {"\r\n\r", 2},  // a CR whose LF has not come yet
      {"\r\r\n", 0},  // a bare CR is no empty line
      {" \r\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(empty_line_prefix(c.bytes), c.empty) << testing::PrintToString(c.bytes);
}

TEST(Framing, RequestLineIsRefusedAsSoonAsItIsWrong) {
  using V = RequestLineCheck::Verdict;
  struct Case {
    std::string_view line;
    V verdict;
  };
  const Case cases[] = {
      {"", V::more},
      {"G", V::more},
      {"GET / HTTP/1.1", V::more},
      {"GET / HTTP/1.1\r", V::more},
      {"GET / HTTP/1.1\r\n", V::complete},
      {"GET / HTTP/1.1\r\nhost: x\r\n", V::complete},
      {"BREW /pot?x=%20&y=\xC3\xA9 HTTP/1.0\r\n", V::complete},
      {"M-SEARCH * HTTP/1.1\r\n", V::complete},
      {"GET http://h/x HTTP/9.9\r\n", V::complete},  // the version's value is the parser's affair
      {"\r", V::more},                                // may still become an empty line
      {"\rX", V::bad_method},
      {" GET / HTTP/1.1", V::bad_method},
      {"GE(T / HTTP/1.1", V::bad_method},
      {"GET\t/ HTTP/1.1", V::bad_method},
      {"GET  / HTTP/1.1", V::bad_target},
      {"GET /\r\n", V::bad_target},
      {"GET /a\x7f", V::bad_target},
      {"GET /a\x01", V::bad_target},
      {"GET / \r\n\r\n", V::bad_version},
      {"GET / \r", V::bad_version},
      {"GET / HTTPS/1.1", V::bad_version},
      {"GET / HTTP/x", V::bad_version},
      {"GET / HTTP/1,1", V::bad_version},
      {"GET / HTTP/1.1 ", V::bad_version},
      {"GET / HTTP/1.1\n", V::bad_version},
      {"GET / HTTP/1.1\rX", V::bad_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    RequestLineCheck whole;
    EXPECT_EQ(whole.check(c.line), c.verdict);
    // Byte by byte, the verdict is the same, and it comes with the first byte that decides it.
    RequestLineCheck growing;
    V last = V::more;
    for (std::size_t n = 0; n <= c.line.size() && last == V::more; ++n) {
      last = growing.check(c.line.substr(0, n));
    }
    EXPECT_EQ(last, c.verdict);
  }
}

TEST(Framing, ObsFold) {
  struct Case {
    std::string_view head;
    bool folded;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\na: b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\na: b\r\n c\r\n\r\n", true},
      {"GET / HTTP/1.1\r\na: b\r\n\tc\r\n\r\n", true},
      {"GET / HTTP/1.1\r\na: b \r\nc: d\r\n\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_obs_fold(c.head), c.folded) << c.head;
}

TEST(Framing, UnclosedQuoteInChunkLine) {
  struct Case {
    std::string_view data;
    bool unclosed;
  };
  const Case cases[] = {
      {"5;a=\"b\"\r\nhello", false},
      {"5;a=\"b\r\nhello", true},
      {"\r\n5;a=\"b\r\n", true},               // the end of the previous chunk first
      {"5;a=\"b\\\"\r\n", true},               // an escaped quote does not close
      {"5;a=\"b\\\\\"\r\n", false},            // an escaped backslash does not escape it
      {"5;a=\"b", false},                      // the line is not complete yet
  };
  for (const Case& c : cases) EXPECT_EQ(has_unclosed_quote_in_line(c.data), c.unclosed) << c.data;
}

struct Finished {
  std::optional<std::string> length;
  std::string body;
};

Finished finish(unsigned status, bhttp::verb method, std::string body,
                std::optional<std::string> length = std::nullopt, bool known = true) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.body() = std::move(body);
  res.length_known = known;
  if (length) res.set("content-length", *length);
  finish_response(res, method);
  auto it = res.find(bhttp::field::content_length);
  return {it == res.end() ? std::nullopt : std::optional<std::string>(it->value()), res.body().text()};
}

TEST(Framing, LengthRules) {
  struct Case {
    const char* name;
    unsigned status;
    bhttp::verb method;
    std::string body;
    std::optional<std::string> given;  // content-length the handler set
    bool known;
    std::optional<std::string> length;  // content-length sent
    std::string sent_body;
  };
  const auto get = bhttp::verb::get;
  const auto head = bhttp::verb::head;
  const Case cases[] = {
      {"body measured", 200, get, "abc", std::nullopt, true, "3", "abc"},
      {"empty body is 0", 404, get, "", std::nullopt, true, "0", ""},
      {"own length kept", 200, get, "", "99", true, "99", ""},
      {"HEAD keeps the GET length", 200, head, "abcd", std::nullopt, true, "4", ""},
      {"HEAD keeps a given length", 200, head, "", "12", true, "12", ""},
      {"switching protocols", 101, get, "", std::nullopt, true, std::nullopt, ""},
      {"no content", 204, get, "", std::nullopt, true, std::nullopt, ""},
      {"not modified", 304, get, "", std::nullopt, true, std::nullopt, ""},
      {"no content with a relayed length", 204, get, "", "0", true, std::nullopt, ""},
      {"not modified with a relayed length", 304, get, "", "42", true, std::nullopt, ""},
      {"HEAD of unknown length", 200, head, "", std::nullopt, false, std::nullopt, ""},
      {"HEAD with the server's length", 200, head, "", "27", false, "27", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished f = finish(c.status, c.method, c.body, c.given, c.known);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.body, c.sent_body);
  }
}

TEST(Framing, ResponseHead) {
  Response res{bhttp::status::ok, 11};
  res.set("content-type", "text/plain");
  res.set("connection", "upgrade");  // the connection layer's own field, replaced
  res.set("content-length", "2");
  std::string out = "stale";
  write_response_head(out, res, true, 11, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  write_response_head(out, res, true, 10, "D");
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n"
            "connection: keep-alive\r\ndate: D\r\n\r\n");
  res.set("date", "Mon, 07 Nov 1994 08:49:37 GMT");  // a date of its own is kept
  write_response_head(out, res, false, 11, "D");
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n"
            "date: Mon, 07 Nov 1994 08:49:37 GMT\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(layer_answer(bhttp::status::bad_request)["content-length"], "0");
}

}  // namespace
}  // namespace drovik_tramet_ui::http
