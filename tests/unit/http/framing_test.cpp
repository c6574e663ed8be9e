/*
 * Checks the HTTP framing rules with tables of raw bytes or header fields and the exact result
 * wanted for each. The request side covers refused heads, parser errors turned into statuses, and
 * byte scans for empty lines, request lines, folded fields and unclosed quotes. The response side
 * first settles length and body with finish_response and then writes the head. Preset answers go
 * through those same two calls, so they can be compared byte for byte with the ordinary answer
 * they were made from. The head of a forwarded request is compared with Beast's own serialization.
 * Each string that receives a head starts with leftover text, so a writer that appended instead of
 * starting afresh would fail.
 */
#include "http/framing.hpp"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "http/preset_answer.hpp"

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = boost::beast::http;
using Field = std::pair<std::string, std::string>;

// Builds a POST head for "/" with `version` as major times ten plus minor, so 11 is HTTP/1.1.
// Fields go in with insert, not set: a repeated name must stay as two lines, or the rows that
// spread transfer-encoding over two lines would test a single value.
bhttp::request_header<> head_of(unsigned version, const std::vector<Field>& fields) {
  bhttp::request_header<> head;
  head.method(bhttp::verb::post);
  head.target("/");
  head.version(version);
  for (const auto& [name, value] : fields) head.insert(name, value);
  return head;
}

// A missing status means the head is accepted.
TEST(Framing, RefusedHeads) {
  struct Case {
    const char* name;
    unsigned version;
    std::vector<Field> fields;
    std::optional<unsigned> status;
  };
  // The coding rows separate two refusals. "chunked, gzip" gets 400 because chunked is not the
  // last coding, so the end of the body cannot be found. "gzip, chunked" frames the body properly
  // but names a further coding, and gets 501. One line or two makes no difference to either
  // answer. On HTTP/1.0 even a plain "chunked" is refused with 400.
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
    // Must be an ASSERT: once both sides agree on having a value, `*c.status` below can be read
    // whenever `problem` is set.
    ASSERT_EQ(problem.has_value(), c.status.has_value());
    if (problem) {
      EXPECT_EQ(static_cast<unsigned>(*problem), *c.status);
    }
  }
}

// Both ways for a head to outgrow its limits, the parser's own limit and a full buffer, give the
// same status. A malformed method and a message that is cut short are plain bad requests.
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
  // `empty` counts the bytes to drop before the request line. In "\n\r\n\n" a bare LF, a CRLF and
  // another LF are three empty lines, 1 + 2 + 1 = 4 bytes. A trailing CR is left uncounted, since
  // the next byte decides what it is.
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

// Each line is checked twice, once whole and once as a growing prefix, because a request can
// arrive split at any byte and the split must not change the verdict.
TEST(Framing, RequestLineIsRefusedAsSoonAsItIsWrong) {
  using V = RequestLineCheck::Verdict;
  struct Case {
    std::string_view line;
    V verdict;
  };
  // The verdict names the part in which the first wrong byte stands. In "GET  /" the second space
  // stands where the target must begin, so the target is bad; in "GET /a" followed by two spaces
  // the first one ends the target and the second stands where the version must begin, so the
  // version is bad. Several rows end right at the deciding byte, so a check that waited for one
  // more byte would answer `more` and fail.
  const Case cases[] = {
      {"", V::more},
      {"G", V::more},
      {"GET / HTTP/1.1", V::more},
      {"GET / HTTP/1.1\r", V::more},
      {"GET / HTTP/1.1\r\n", V::complete},
      {"GET / HTTP/1.1\r\nhost: x\r\n", V::complete},
      {"!#$%&'*+-.^_`|~09azAZ / HTTP/1.1\r\n", V::complete},  // every kind of token character
      {"GET /\x80\xff\x21\x7e HTTP/1.1\r\n", V::complete},     // the ends of the target's class
      {"G\xC3T / HTTP/1.1", V::bad_method},
      {"GET\x7f / HTTP/1.1", V::bad_method},
      {"GET /a\x20\x20", V::bad_version},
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
      {"GET / HTTP/1.1\rX\r\n", V::bad_version},  // as long as a whole line end, but not one
      {"GET / HTTP/1.1\n\r\n", V::bad_version},
      {"GET / HTTP/11.1\r\n", V::bad_version},
      {"GET / HTTP/1.11\r\n", V::bad_version},
      {"GET / HTTP/.1\r\n\r\n", V::bad_version},
      {"GET / http/1.1\r\n", V::bad_version},
      {"GET / HTTP/0.9\r\n", V::complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    RequestLineCheck whole;
    EXPECT_EQ(whole.check(c.line), c.verdict);
    // Byte by byte, the verdict is the same, and it comes with the first byte that decides it.
    RequestLineCheck growing;
    V last = V::more;
    // Starts with the empty prefix and includes the full line, hence `<=`. The loop stops at the
    // first verdict other than `more`: for "GET\t/ HTTP/1.1" that is at n = 4, the tab, and for a
    // complete "GET / HTTP/1.1\r\n" at n = 16, so header bytes behind the line are not shown to
    // `growing`.
    for (std::size_t n = 0; n <= c.line.size() && last == V::more; ++n) {
      last = growing.check(c.line.substr(0, n));
    }
    EXPECT_EQ(last, c.verdict);
  }
}

// A fold is a CRLF followed directly by a space or a tab; the rows vary each of the three bytes
// and their place in the input.
TEST(Framing, ObsFold) {
  struct Case {
    std::string_view head;
    bool folded;
  };
  // The row with a NUL passes its length of 6 explicitly, because a string_view made from the bare
  // literal would end at the NUL and hold only "a".
  const Case cases[] = {
      {"GET / HTTP/1.1\r\na: b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\na: b\r\n c\r\n\r\n", true},
      {"GET / HTTP/1.1\r\na: b\r\n\tc\r\n\r\n", true},
      {"GET / HTTP/1.1\r\na: b \r\nc: d\r\n\r\n", false},
      {"GET / HTTP/1.1\r\na: b\t\r\nc: \td\r\n\r\n", false},  // blanks inside lines
      {"", false},
      {"\r\n", false},
      {"\r\n ", true},    // at the very start of the bytes
      {"\r\n\t", true},
      {"\n ", false},      // an LF first has no CR before it
      {"a\n b", false},    // a bare LF is not a folded line by this rule
      {"a\r b", false},    // nor a bare CR
      {"a\r\n", false},   // a CRLF at the very end, nothing behind it yet
      {"a: b\r\n\r\n\r\n ", true},  // the last bytes, behind several line ends
      {"a: b\r\nc: d\r\n\r", false},
      {"a: b\r\n\x0b", false},  // other control characters are the parser's affair
      {std::string_view("a\0\r\n b", 6), true},  // a NUL does not end the search
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_obs_fold(c.head), c.folded) << testing::PrintToString(c.head);
  }
  // Wherever the fold stands in a longer head, it is found, and nothing is found without it.
  const std::string fields = "host: x\r\naccept: */*\r\nuser-agent: t\r\n";
  for (std::size_t at = 0; at <= fields.size(); ++at) {
    // Only starts of lines are tried, and the position behind the last line end: at = 0, 9, 22 and
    // 37. Elsewhere the blank would fall inside a line, which is no fold.
    if (at > 0 && fields[at - 1] != '\n') continue;
    for (const char blank : {' ', '\t'}) {
      std::string folded = "GET / HTTP/1.1\r\n" + fields;
      // 16 is the length of "GET / HTTP/1.1\r\n", so `at` counts from the first field line. The
      // blank lands directly behind a CRLF.
      folded.insert(16 + at, 1, blank);
      SCOPED_TRACE(testing::PrintToString(folded));
      EXPECT_TRUE(has_obs_fold(folded));
      // The same bytes cut just before the blank end in a CRLF with nothing behind it, which must
      // not count as a fold yet.
      EXPECT_FALSE(has_obs_fold(std::string_view(folded).substr(0, 16 + at)));
    }
  }
}

TEST(Framing, UnclosedQuoteInChunkLine) {
  struct Case {
    std::string_view data;
    bool unclosed;
  };
  // Only a finished line can be called unclosed: the last row has an open quote but no line end,
  // so the answer is still false. A backslash inside quotes takes the next byte with it, so of the
  // bytes \" the quote is content, while in \\" the quote closes.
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

// What finish_response left behind. `length` is empty when no content-length field exists at all,
// which is different from a field with the value "0".
struct Finished {
  std::optional<std::string> length;
  std::string body;
};

// Runs one response through finish_response. A given `length` is set beforehand, as a handler or a
// relayed answer would have done, and `known` false marks a body whose size was not learned.
Finished finish(unsigned status, bhttp::verb method, std::string body,
                std::optional<std::string> length = std::nullopt, bool known = true) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.body() = std::move(body);
  res.length_known = known;
  if (length) res.set("content-length", *length);
  finish_response(res, method);
  auto it = res.find(bhttp::field::content_length);
  // The value is copied into a string of its own because `res`, which holds the field, ends with
  // this function.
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
  // A length is measured from the body only when none was given and the length is known. HEAD
  // loses its body after that, so "abcd" still yields "4". For 101, 204 and 304 no length is sent,
  // and one that was relayed is removed.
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

// The connection field follows from the keep-alive flag and the caller's version: nothing for a
// kept 1.1 connection, "keep-alive" for a kept 1.0 one, "close" when it ends. The status line says
// HTTP/1.1 even to a 1.0 caller.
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
  // An answer of the connection layer carries its length from the start, without finish_response.
  EXPECT_EQ(layer_answer(bhttp::status::bad_request)["content-length"], "0");
}

// What a caller receives for `res`: the head and the body, as the connection layer sends them.
std::string sent(Response res, bhttp::verb method, bool keep_alive, unsigned version) {
  // Has to come before the head is written, because it settles the content-length that the head
  // shows and drops the body where none may be sent. `res` is a copy, so callers can send the same
  // answer again under other conditions.
  finish_response(res, method);
  std::string out;
  write_response_head(out, res, keep_alive, version, "Sun, 06 Nov 1994 08:49:37 GMT");
  return out + res.body().text();
}

TEST(PresetAnswer, IsSentByteForByteAsTheAnswerItWasMadeFrom) {
  struct Case {
    const char* name;
    unsigned status;
    std::vector<Field> fields;
    std::string body;
  };
  const Case cases[] = {
      {"a JSON document", 200, {{"content-type", "application/json"}}, R"({"status":"ok"})"},
      {"names in any case", 200, {{"Content-Type", "text/javascript"}, {"X-Thing", "A b"}}, "x;"},
      {"no fields", 200, {}, "plain"},
      {"an empty body", 200, {{"content-type", "text/plain"}}, ""},
      {"its own length", 200, {{"content-length", "5"}}, "abcde"},
      {"its own date", 200, {{"date", "Mon, 07 Nov 1994 08:49:37 GMT"}}, "d"},
      {"not found", 404, {}, ""},
      {"a status with no content", 204, {{"x-a", "1"}}, "dropped"},
      {"not modified", 304, {}, ""},
  };
  for (const Case& c : cases) {
    Response made{static_cast<bhttp::status>(c.status), 11};
    for (const auto& [name, value] : c.fields) made.insert(name, value);
    // The preset takes its fields from `made` and its body from the second argument; `made` has no
    // body at this point and gets the same one only afterwards, to serve as the reference.
    const PresetAnswer preset(made, c.body);
    made.body() = c.body;
    EXPECT_EQ(preset.prototype().body(), c.body) << c.name;
    for (const bhttp::verb method : {bhttp::verb::get, bhttp::verb::head}) {
      for (const bool keep_alive : {true, false}) {
        for (const unsigned version : {10u, 11u}) {
          SCOPED_TRACE(testing::Message() << c.name << ", " << bhttp::to_string(method) << ", keep-alive "
                                          << keep_alive << ", HTTP/" << version / 10 << "." << version % 10);
          const Response answer = preset.answer();
          // An answer points back to its preset instead of copying the fields, so the preset has
          // to outlive the answers taken from it.
          EXPECT_EQ(answer.preset, &preset);
          EXPECT_EQ(answer.result_int(), c.status);
          EXPECT_EQ(answer.begin(), answer.end()) << "an answer of a preset carries no fields of its own";
          // Both sides pass through the same function in all eight combinations of method,
          // keep-alive and version, so any difference comes from the preset's prepared form.
          EXPECT_EQ(sent(answer, method, keep_alive, version), sent(made, method, keep_alive, version));
        }
      }
    }
  }
}

TEST(PresetAnswer, SharesItsBodyAndKeepsFieldsAddedToAnAnswer) {
  static const std::string body = "shared bytes";
  Response made{bhttp::status::ok, 11};
  made.set("content-type", "text/plain");
  const PresetAnswer preset(made, body);
  Response answer = preset.answer();
  std::vector<boost::asio::const_buffer> parts;
  answer.body().append_parts(parts);
  ASSERT_EQ(parts.size(), 1u);
  // Compares addresses, not contents: a copy of the bytes would be equal but lie elsewhere. The
  // string therefore has to live as long as the preset, which is why it is static here.
  EXPECT_EQ(parts[0].data(), body.data()) << "the body is sent from where it lies";
  // A field set on one answer goes out behind the preset's, and only with that answer.
  answer.set("x-extra", "1");
  EXPECT_EQ(sent(std::move(answer), bhttp::verb::get, true, 11),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 12\r\nx-extra: 1\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nshared bytes");
  // A fresh answer shows that the extra field did not find its way into the shared preset.
  EXPECT_EQ(sent(preset.answer(), bhttp::verb::get, true, 11),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 12\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nshared bytes");
}

// The connection field is chosen anew for each answer from keep-alive and version, so a fixed one
// is refused when the preset is made, not when it is sent.
TEST(PresetAnswer, RefusesAConnectionFieldOfItsOwn) {
  Response made{bhttp::status::ok, 11};
  made.set("connection", "close");
  EXPECT_THROW(PresetAnswer(made, ""), std::invalid_argument);
}

// The request to the server is written by hand, its length last; Beast's serializer is the
// reference for its bytes.
TEST(RequestHead, IsWrittenByteForByteAsBeastSerializesIt) {
  struct Case {
    const char* name;
    bhttp::verb method;
    std::string method_text;  // for an unknown method
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET without fields", bhttp::verb::get, "", "/v1/models", {}, ""},
      {"POST with fields and a length", bhttp::verb::post, "", "/v1/chat/completions",
       {{"accept", "application/json"}, {"content-type", "application/json"},
        {"authorization", "Bearer k"}},
       "{}"},
      {"a name repeated, values kept as they are", bhttp::verb::get, "", "/metrics?x=1&y=%20",
       {{"x-drovik-claims", "a"}, {"x-drovik-claims", " b\tc "}, {"x-forwarded-prefix", "/admin"}},
       ""},
      {"an unknown method", bhttp::verb::unknown, "PURGE", "/v1/models", {{"accept", "*/*"}}, ""},
      {"HEAD", bhttp::verb::head, "", "/v1/models", {}, ""},
      {"the asterisk form", bhttp::verb::options, "", "*", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bhttp::request<bhttp::string_body> req;
    // Beast's method setter throws for verb::unknown, so a method outside its list can only be set
    // by its text.
    if (c.method == bhttp::verb::unknown) {
      req.method_string(c.method_text);
    } else {
      req.method(c.method);
    }
    req.target(c.target);
    req.version(11);
    for (const auto& [name, value] : c.fields) req.insert(name, value);
    req.body() = c.body;
    // Beast's stream output adds no length by itself, so the reference gets one here, after all
    // other fields, which is where end_request_head puts it. Without a body neither side has the
    // field.
    if (!c.body.empty()) req.insert("content-length", std::to_string(c.body.size()));
    std::ostringstream reference;
    reference << req;
    std::string head = "left over";
    // Start, fields and end must be called in this order, since each later step appends to `head`.
    // For the body "{}" the end step receives 2 and closes the head with that length.
    start_request_head(head, req.method_string(), c.target);
    for (const auto& [name, value] : c.fields) RequestHeadFields{head}.insert(name, value);
    end_request_head(head, c.body.empty() ? std::nullopt : std::optional(c.body.size()));
    EXPECT_EQ(head + c.body, reference.str());
  }
}

}  // namespace
}  // namespace drovik_tramet_ui::http
