// The substitute server's parsers, tested without sockets.
#include "multipart.hpp"
#include "options.hpp"
#include "plan.hpp"
#include "routes.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::fake_tramet {
namespace {

// Decoding is lenient: a "%" without two hex digits after it stays literal, so "100%" and "%zz%4"
// come back unchanged. Hex digits may be either case, and "+" is not turned into a space.
TEST(FakeQuery, PercentDecode) {
  struct Case {
    std::string_view input, want;
  };
  // The last row passes an explicit length of 4 because a string_view built from the bare literal
  // would stop at the leading NUL and compare as empty.
  const Case cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%7B%22x%22%7d", "{\"x\"}"},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%00end", std::string_view("\0end", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_decode(c.input), c.want);
  }
}

// The empty segment between "&&" yields no entry, while "flag" without "=" yields an entry with an
// empty value. Both "header" entries survive in their original positions.
TEST(FakeQuery, ParseQueryKeepsOrderAndRepeats) {
  const QueryParams params = parse_query("fake=echo&&header=A%3A%201&flag&header=A:2&x=%3D");
  const QueryParams want = {
      {"fake", "echo"}, {"header", "A: 1"}, {"flag", ""}, {"header", "A:2"}, {"x", "="}};
  EXPECT_EQ(params, want);
  // With a repeated name the last entry wins: "A:2", not "A: 1".
  EXPECT_EQ(find_param(params, "header"), "A:2");
  EXPECT_FALSE(find_param(params, "missing"));
}

// One "fake" value may hold a comma-separated list, and repeated "fake" keys add up. Here echo
// lands in the single fault field, while chunked and interim set independent flags, so all three
// hold at once.
TEST(FakePlan, AppliesKeys) {
  Plan plan;
  ASSERT_TRUE(apply_params(parse_query("fake=chunked,echo&fake=interim&delay_ms=20&status=418"
                                       "&body=x%20y&ctype=text/x&size=5&header=X-A:%20b"),
                           plan));
  EXPECT_EQ(plan.fault, Fault::echo);
  EXPECT_TRUE(plan.chunked);
  EXPECT_TRUE(plan.interim);
  EXPECT_EQ(plan.delay.count(), 20);
  EXPECT_EQ(plan.status, 418u);
  EXPECT_EQ(plan.body, "x y");
  EXPECT_EQ(plan.content_type, "text/x");
  EXPECT_EQ(plan.size, 5u);
  // The decoded header text is "X-A: b"; the space after the colon is not part of the stored
  // value.
  EXPECT_EQ(plan.headers, (HeaderList{{"X-A", "b"}}));
}

// Both calls write to the same plan, so the second layers over the first. The explicit delay of 0
// must replace 5, which means zero counts as a given value and not as "unset".
TEST(FakePlan, LaterQueryOverridesDefault) {
  Plan plan;
  ASSERT_TRUE(apply_params(parse_query("fake=close&delay_ms=5"), plan));
  ASSERT_TRUE(apply_params(parse_query("fake=malformed&delay_ms=0"), plan));
  EXPECT_EQ(plan.fault, Fault::malformed);
  EXPECT_EQ(plan.delay.count(), 0);
}

TEST(FakePlan, RejectsBadValues) {
  struct Case {
    std::string_view query, want;
  };
  // An empty want marks input that must be accepted, here a trailing comma after a valid mode. The
  // status rows sit just outside the three-digit range, and the size row is 2^30 + 1. Messages
  // quote the decoded value, so the CR LF row expects raw line breaks in its text.
  const Case cases[] = {
      {"fake=bogus", "unknown fake mode \"bogus\""},
      {"fake=echo,", ""},
      {"delay_ms=-1", "bad value for delay_ms: \"-1\""},
      {"delay_ms=12x", "bad value for delay_ms: \"12x\""},
      {"status=99", "bad value for status: \"99\""},
      {"status=1000", "bad value for status: \"1000\""},
      {"size=1073741825", "bad value for size: \"1073741825\""},
      {"header=NoColon", "bad header \"NoColon\", expected \"Name: value\""},
      {"header=Bad%20Name:%20x", "bad header \"Bad Name: x\", expected \"Name: value\""},
      {"header=X:%0d%0aInjected:%201", "bad header \"X:\r\nInjected: 1\", expected \"Name: value\""},
      {"ctype=a%0d%0ab", "bad value for ctype"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A fresh plan for each row keeps one row's settings from leaking into the next.
    Plan plan;
    const auto result = apply_params(parse_query(c.query), plan);
    if (c.want.empty()) {
      EXPECT_TRUE(result);
    } else {
      // This must be an ASSERT, since error() is meaningful only on failure. It also ends the
      // whole test, so later rows do not run.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().description, c.want);
    }
  }
}

// Values may follow as a separate argument or after "=", and the list starts at the first real
// option, without a program name.
TEST(FakeOptions, Parses) {
  auto options = parse_options({"--socket", "/tmp/x.sock", "--threads=3", "--mode", "echo",
                                "--mode", "delay_ms=5", "-v"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->socket_path, "/tmp/x.sock");
  EXPECT_EQ(options->threads, 3u);
  EXPECT_TRUE(options->verbose);
  EXPECT_FALSE(options->help);
  // A bare mode word becomes a "fake" entry, while text of the form key=value keeps its own key.
  // Repeated --mode options append in order.
  EXPECT_EQ(options->default_mode, (QueryParams{{"fake", "echo"}, {"delay_ms", "5"}}));
}

// The --mode row shows that modes are validated while options are parsed, with the plan error's
// text behind a "--mode: " prefix.
TEST(FakeOptions, RejectsBadArguments) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view want;
  };
  const Case cases[] = {
      {{"--threads", "0"}, "--threads needs a number from 1 to 1024, got \"0\""},
      {{"--threads"}, "option --threads needs a value"},
      {{"--mode", "nonsense"}, "--mode: unknown fake mode \"nonsense\""},
      {{"--socket="}, "--socket needs a non-empty path"},
      {{"extra"}, "unknown argument \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto options = parse_options(c.args);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().description, c.want);
  }
}

// The body packs in the tolerated variations: a preamble to skip, blanks after a delimiter, a
// lower-case header name, escaped quotes in a filename and a quoted boundary.
TEST(FakeMultipart, FindsParts) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
      "tramet-small\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n"
      "RIFF\r\n--Xy not a delimiter\r\n"
      "--XyZ--\r\n";
  auto parts = parse_form("multipart/form-data; boundary=\"XyZ\"", body);
  ASSERT_TRUE(parts) << parts.error().description;
  // Stops here on a wrong count, because the indexing below would otherwise run past the end.
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "model");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[0].data, "tramet-small");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "a \"b\".wav");
  EXPECT_EQ((*parts)[1].content_type, "audio/wav");
  // "\r\n--Xy" matches only the start of the delimiter "\r\n--XyZ", so it stays in the data. The
  // line break directly before the real delimiter is excluded.
  EXPECT_EQ((*parts)[1].data, "RIFF\r\n--Xy not a delimiter");
}

TEST(FakeMultipart, RejectsMalformedBodies) {
  struct Case {
    std::string_view content_type, body, want;
  };
  // Rows fail at successively different stages. "--b\r\n\r\ndata without end" has an empty but
  // terminated header block, so it gets past the header check and fails on the missing closing
  // delimiter.
  const Case cases[] = {
      {"application/json", "{}",
       "expected a multipart/form-data body, got content type \"application/json\""},
      {"multipart/form-data", "", "the multipart/form-data content type has no boundary"},
      {"multipart/form-data; boundary=b", "no delimiter here", "the body has no multipart delimiter"},
      {"multipart/form-data; boundary=b", "--b\r\nname: x", "a multipart part has no end of headers"},
      {"multipart/form-data; boundary=b", "--b\r\n\r\ndata without end",
       "the multipart body has no closing delimiter"},
      {"multipart/form-data; boundary=b", "--bxyz\r\n", "malformed multipart delimiter line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto parts = parse_form(c.content_type, c.body);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().description, c.want);
  }
}

// Equal text and dimension must give exactly equal vectors, hence the comparison without
// tolerance; one added character must change the result.
TEST(FakeEmbedding, DeterministicUnitVectors) {
  const auto a = embed_text("hello", 64);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a, embed_text("hello", 64));
  EXPECT_NE(a, embed_text("hello!", 64));
  double norm = 0;
  for (double v : a) norm += v * v;
  // Rounding keeps the length from being exactly 1, so a small tolerance is allowed.
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
  EXPECT_EQ(embed_text("x", 7).size(), 7u);
}

// Spaces, tabs and newlines all separate words, and leading or trailing runs add no empty tokens.
TEST(FakeTokens, CountsWords) {
  EXPECT_EQ(count_tokens(""), 0u);
  EXPECT_EQ(count_tokens("  one\ttwo\nthree  "), 3u);
}

}  // namespace
}  // namespace drovik_tramet_ui::fake_tramet
