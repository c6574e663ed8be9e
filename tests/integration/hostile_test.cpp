// Hostile requests against the running service, one table; and a second, smaller one of hostile
// answers from the Tramet server.
//
// Every row is raw bytes written on a fresh connection. The row states the whole outcome:
// which statuses the one answer may have, whether the connection must be closed after it or
// must keep serving, and what the Tramet server (a scripted backend that records every byte)
// may have received. For every row, whatever its outcome:
//   - exactly one response comes out for the request: nothing follows it before the close,
//     and on a connection that stays open the next request gets its own answer and nothing
//     else comes first;
//   - the service is still running and a fresh client gets /health.
//
// Run on its own: build/tests/integration/integration_hostile_test (or ctest -R Hostile).
#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace drovik_tramet_ui::testing_support {
namespace {

using namespace std::chrono_literals;

const std::string kHealth = R"({"service":"drovik_tramet_ui","status":"ok","version":"0.1.0"})";
const std::string kBackendBody = "from-backend";
const std::string kBackendAnswer = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " +
                                   std::to_string(kBackendBody.size()) + "\r\n\r\n" + kBackendBody;

// A request that must never be seen as one, neither by the service nor by the backend.
const std::string kSmuggled = "GET /v1/models?smuggled=1 HTTP/1.1\r\nhost: x\r\n\r\n";

// What the connection must do after the answer.
enum class After {
  close,      // the service closes it
  keep_open,  // it serves the next request
  by_status,  // closes after a 4xx/5xx answer, keeps serving after any other
};

// One request as the backend received it.
struct Upstream {
  std::string line;                                          // the request line
  std::vector<std::pair<std::string, std::string>> fields;   // names lower-cased
  std::string body;                                          // undecoded bytes after the head
  std::string raw_head;

  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

Upstream parse_upstream(const std::string& raw) {
  Upstream u;
  const auto end = raw.find("\r\n\r\n");
  u.raw_head = raw.substr(0, end);
  u.body = end == std::string::npos ? "" : raw.substr(end + 4);
  std::istringstream in(u.raw_head);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  u.line = line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    u.fields.emplace_back(name, value);
  }
  return u;
}

// Checks what reached the backend during one row; `status` is the answer the client got.
using UpstreamCheck = std::function<void(int status, const std::vector<std::string>& seen)>;

void nothing_upstream(int, const std::vector<std::string>& seen) {
  EXPECT_EQ(seen.size(), 0u) << "reached the backend:\n" << (seen.empty() ? "" : seen.front());
}

// Exactly one request reached the backend, and `check` holds for it.
UpstreamCheck one_upstream(std::function<void(const Upstream&)> check) {
  return [check](int, const std::vector<std::string>& seen) {
    ASSERT_EQ(seen.size(), 1u) << "requests at the backend";
    check(parse_upstream(seen.front()));
  };
}

// A refused request reaches nothing; an accepted one reaches the backend once, as `check` says.
UpstreamCheck upstream_if_accepted(std::function<void(const Upstream&)> check) {
  return [check](int status, const std::vector<std::string>& seen) {
    if (status >= 400) {
      nothing_upstream(status, seen);
      return;
    }
    one_upstream(check)(status, seen);
  };
}

struct Row {
  std::string name;
  std::string request;
  std::set<int> statuses;
  After after;
  UpstreamCheck upstream = nothing_upstream;
  std::string body;  // when non-empty, the answer's body must be exactly this
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

// --- building blocks of the rows --------------------------------------------------------------

const std::string kProxiedPost = "POST /v1/embeddings HTTP/1.1\r\nhost: x\r\n";

// A chunked POST to a forwarded route whose body ends in `chunks` and then the smuggled request.
std::string chunked_post(const std::string& chunks) {
  return kProxiedPost + "transfer-encoding: chunked\r\n\r\n" + chunks + kSmuggled;
}

// A POST to a forwarded route with `framing` header lines and a body that is a zero chunk
// followed by a complete request: read as chunked it is empty, read by length it is not.
std::string framed_post(const std::string& framing) {
  return kProxiedPost + framing + "\r\n0\r\n\r\n" + kSmuggled;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string health_with(const std::string& header_lines) {
  return "GET /health HTTP/1.1\r\nhost: x\r\n" + header_lines + "\r\n";
}

// A GET /health whose head is exactly `size` octets, padded with fields of at most 60,000.
std::string head_of_size(std::size_t size) {
  std::string head = "GET /health HTTP/1.1\r\nhost: x\r\n";
  for (int n = 0;; ++n) {
    const long left = static_cast<long>(size) - 2 - static_cast<long>(head.size());
    if (left <= 0) break;
    const std::string name = "x-pad-" + std::to_string(n) + ": ";
    const long value = left - static_cast<long>(name.size()) - 2;
    if (value < 1) {
      // No room for one more field: lengthen the previous one instead.
      head.insert(head.size() - 2, std::string(static_cast<std::size_t>(left), 'p'));
      break;
    }
    head += name + std::string(static_cast<std::size_t>(std::min(value, 60'000L)), 'p') + "\r\n";
  }
  head += "\r\n";
  return head;
}

std::string many_headers(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "x-h" + std::to_string(i) + ": v\r\n";
  return lines;
}

std::string chunk_extensions_of(std::size_t size) {
  std::string ext;
  while (ext.size() < size) ext += ";a=b";
  return ext;
}

std::vector<Row> rows() {
  std::vector<Row> t;
  const std::set<int> k400{400};
  auto refused = [&](std::string name, std::string request, std::set<int> statuses = {400}) {
    t.push_back(Row{std::move(name), std::move(request), std::move(statuses), After::close});
  };

  // content-length together with transfer-encoding, in both orders and spellings.
  refused("LengthThenChunked", framed_post("content-length: 5\r\ntransfer-encoding: chunked\r\n"));
  refused("ChunkedThenLength", framed_post("transfer-encoding: chunked\r\ncontent-length: 5\r\n"));
  refused("ChunkedNoSpaceLengthNoSpace",
          framed_post("transfer-encoding:chunked\r\ncontent-length:5\r\n"));
  refused("ChunkedAfterTab", framed_post("content-length: 5\r\ntransfer-encoding:\tchunked\r\n"));
  refused("ChunkedTrailingSpaceAndTab",
          framed_post("transfer-encoding: chunked \t\r\ncontent-length: 5\r\n"));
  refused("LengthAfterTab", framed_post("transfer-encoding: chunked\r\ncontent-length:\t5\r\n"));
  refused("UpperCaseNames", framed_post("Transfer-Encoding: CHUNKED\r\nContent-Length: 5\r\n"));
  refused("ZeroLengthWithChunked",
          framed_post("content-length: 0\r\ntransfer-encoding: chunked\r\n"));
  refused("SpaceBeforeColonOfTransferEncoding",
          framed_post("transfer-encoding : chunked\r\ncontent-length: 5\r\n"));
  refused("IdentityChunkedWithLength",
          framed_post("transfer-encoding: identity, chunked\r\ncontent-length: 5\r\n"), {400, 501});

  // Transfer codings that do not end in exactly one "chunked".
  refused("ChunkedThenGzip", framed_post("transfer-encoding: chunked, gzip\r\n"));
  refused("GzipOnly", kProxiedPost + "transfer-encoding: gzip\r\n\r\n" + kSmuggled);
  refused("ChunkedTwiceOneLine", framed_post("transfer-encoding: chunked, chunked\r\n"));
  refused("ChunkedTwiceTwoLines",
          framed_post("transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n"));
  refused("ChunkedSuffixWord", framed_post("transfer-encoding: chunkedx\r\n"));
  refused("EmptyTransferEncoding", framed_post("transfer-encoding: \r\n"));
  refused("GzipLineBeforeChunked",
          framed_post("transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n"), {501});
  refused("GzipCommaChunked", framed_post("transfer-encoding: gzip, chunked\r\n"), {501});
  refused("TransferEncodingOnHttp10",
          "POST /v1/embeddings HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled);

  // content-length values that are not one decimal number.
  refused("TwoDifferentLengths",
          kProxiedPost + "content-length: 1\r\ncontent-length: 2\r\n\r\nab" + kSmuggled);
  refused("LengthList", kProxiedPost + "content-length: 1, 2\r\n\r\nab" + kSmuggled);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"LengthEmpty", ""},
           {"LengthPlus", "+5"},
           {"LengthMinus", "-1"},
           {"LengthHex", "0x10"},
           {"LengthUnderscore", "1_0"},
           {"LengthInnerSpace", "1 0"},
           {"LengthPast2To64", "18446744073709551616"},
           {"LengthFarPast2To64", "99999999999999999999999999"}}) {
    refused(name, kProxiedPost + "content-length: " + value + "\r\n\r\nhello" + kSmuggled);
  }
  // The largest length that parses is refused by the body limit before any byte is read.
  refused("Length2To64Minus1",
          kProxiedPost + "content-length: 18446744073709551615\r\n\r\nhello" + kSmuggled, {413});

  // Chunk framing.
  refused("ChunkSize17HexDigits", chunked_post("10000000000000005\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkSize0x", chunked_post("0x5\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkSizePlus", chunked_post("+5\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkSizeMinus", chunked_post("-5\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkSizeEmpty", chunked_post("\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkExtensionNoName", chunked_post("5;\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkExtensionNoValue", chunked_post("5;a=\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkExtensionOpenQuote", chunked_post("5;a=\"b\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkExtensionControlByte", chunked_post("5;a\x01\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkExtensionsOf1MiB",
          chunked_post("5" + chunk_extensions_of(1 << 20) + "\r\nhello\r\n0\r\n\r\n"));
  refused("ChunkDataWithoutCrlf", chunked_post("5\r\nhelloX0\r\n\r\n"));
  refused("ChunkDataWithBareLf", chunked_post("5\r\nhello\n0\r\n\r\n"));
  refused("ChunkLongerThanItsSize", chunked_post("3\r\nhello\r\n0\r\n\r\n"));
  // Without the blank line after the last chunk the next request line would be a trailer.
  t.push_back(Row{"RequestLineAsTrailer",
                  kProxiedPost + "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + kSmuggled,
                  k400, After::close});
  // A route that does not read its body answers first; the broken body then ends the connection.
  t.push_back(Row{"BrokenChunkOnUnreadRoute",
                  "POST / HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n" + kSmuggled,
                  {405}, After::close});

  // Line endings. Bare LF is tolerated by some servers; either way, one answer.
  t.push_back(Row{"BareLfLineEndings", "GET /health HTTP/1.1\nhost: x\n\n", {200, 400},
                  After::by_status});
  t.push_back(Row{"BareLfInsideHead", "GET /health HTTP/1.1\r\nhost: x\nx-a: b\r\n\r\n",
                  {200, 400}, After::by_status});
  refused("BareCrLineEndings", "GET /health HTTP/1.1\rhost: x\r\r");
  refused("BareCrInsideValue", health_with("x-a: b\rc\r\n"));
  refused("BareCrInsideRequestLine", "GET /health\rx HTTP/1.1\r\nhost: x\r\n\r\n");
  // A request line that is already wrong is answered at once, without waiting for bytes (the
  // rest of a version, a blank line) that may never come.
  refused("TargetWithoutVersion", "GET / \r\n\r\n");
  refused("TargetWithoutVersionOrBlankLine", "GET /health \r\n");
  refused("LineEndsAfterTarget", "GET /health\r\n");
  refused("BadCharacterInMethodBeforeLineEnd", "GE(T /health HTTP/1.1");
  refused("ControlCharacterInTarget", "GET /he\x01alth HTTP/1.1");
  refused("VersionNotHttp", "GET /health HTTPS/1.1");
  refused("VersionWithoutDigit", "GET /health HTTP/x");
  // Empty lines before a request line are skipped, before the first request and between two;
  // they count against the head limit.
  t.push_back(Row{"EmptyLinesBeforeTheRequestLine",
                  "\r\n\n\r\nGET /health HTTP/1.1\r\nhost: x\r\n\r\n", {200}, After::keep_open});
  t.push_back(Row{"CrLfAfterABody", kProxiedPost + "content-length: 1\r\n\r\nx\r\n", {200},
                  After::keep_open, one_upstream([](const Upstream& u) { EXPECT_EQ(u.body, "x"); })});
  refused("EmptyLinesPastTheHeadLimit", repeated("\r\n", 210'000), {431});
  // obs-fold: refused, or unfolded; never passed on as a line of its own.
  t.push_back(Row{"ObsFoldInForwardedHeader",
                  "GET /v1/models HTTP/1.1\r\nhost: x\r\naccept: a\r\n b\r\n\r\n", {200, 400},
                  After::by_status, [](int status, const std::vector<std::string>& seen) {
                    if (status == 400) {
                      EXPECT_TRUE(seen.empty());
                      return;
                    }
                    ASSERT_EQ(seen.size(), 1u);
                    const Upstream u = parse_upstream(seen.front());
                    EXPECT_EQ(u.raw_head.find("\r\n "), std::string::npos) << u.raw_head;
                    EXPECT_EQ(u.raw_head.find("\r\n\t"), std::string::npos) << u.raw_head;
                    EXPECT_EQ(u.values("accept"), std::vector<std::string>{"a b"});
                  }});
  // A folded line is part of the value before it, never a field of its own.
  t.push_back(Row{"ObsFoldHidingTransferEncoding",
                  kProxiedPost + "accept: b\r\n transfer-encoding: chunked\r\ncontent-length: 5\r\n\r\nhello",
                  {200, 400}, After::by_status, upstream_if_accepted([](const Upstream& u) {
                    EXPECT_EQ(u.values("accept"), std::vector<std::string>{"b transfer-encoding: chunked"});
                    EXPECT_TRUE(u.values("transfer-encoding").empty()) << u.raw_head;
                    EXPECT_EQ(u.values("content-length"), std::vector<std::string>{"5"});
                    EXPECT_EQ(u.body, "hello");
                  })});
  refused("WhitespaceBeforeFirstHeader",
          "GET /health HTTP/1.1\r\n host: x\r\n\r\n");
  refused("TabBeforeFirstHeader", "GET /health HTTP/1.1\r\n\thost: x\r\n\r\n");
  refused("SpaceBeforeColon", health_with("host : x\r\n"));
  refused("TabBeforeColon", health_with("host\t: x\r\n"));

  // Header names that are not tokens.
  for (const auto& [name, field] : std::vector<std::pair<std::string, std::string>>{
           {"NameWithSpace", "bad header: x"},
           {"NameWithControl", "x\x01y: z"},
           {"NameWithParenthesis", "(x): z"},
           {"NameWithAt", "x@y: z"},
           {"NameWithSlash", "x/y: z"},
           {"NameWithBracket", "[x]: z"},
           {"NameWithDel", "x\x7fy: z"},
           {"NameNonAscii", "\xc3\xa9: z"},
           {"NameEmpty", ": z"},
           {"LineWithoutColon", "no-colon"}}) {
    refused(name, health_with(field + "\r\n"));
  }
  // Control bytes inside values.
  for (const auto& [name, byte] : std::vector<std::pair<std::string, char>>{
           {"ValueWithNul", '\0'},
           {"ValueWithSoh", '\x01'},
           {"ValueWithVerticalTab", '\x0b'},
           {"ValueWithEscape", '\x1b'},
           {"ValueWithUnitSeparator", '\x1f'},
           {"ValueWithDel", '\x7f'}}) {
    refused(name, health_with(std::string("x-a: a") + byte + "b\r\n"));
  }
  // A value with a tab inside and obs-text bytes is a valid value.
  t.push_back(Row{"ValueWithTabAndHighBytes", health_with("x-a: a\tb \xc3\xa9\xff\r\n"), {200},
                  After::keep_open, nothing_upstream, kHealth});

  // Sizes. The head may be up to 417,792 octets; one field value is held in at most 65,533.
  t.push_back(Row{"Value65533Bytes", health_with("x-big: " + std::string(65'533, 'v') + "\r\n"),
                  {200}, After::keep_open, nothing_upstream, kHealth});
  t.push_back(Row{"Value65534Bytes", health_with("x-big: " + std::string(65'534, 'v') + "\r\n"),
                  {200, 431}, After::by_status});
  refused("Value65536Bytes", health_with("x-big: " + std::string(65'536, 'v') + "\r\n"), {431});
  t.push_back(Row{"HeadOf417792Octets", head_of_size(417'792), {200}, After::keep_open,
                  nothing_upstream, kHealth});
  refused("HeadOf417793Octets", head_of_size(417'793), {431});
  refused("HeadOf1MiB", head_of_size(1 << 20), {431});
  t.push_back(Row{"FiveThousandSmallHeaders", health_with(many_headers(5'000)), {200},
                  After::keep_open, nothing_upstream, kHealth});
  // None of them is allow-listed, so none reaches the backend.
  t.push_back(Row{"FiveThousandHeadersToTheBackend",
                  "GET /v1/models HTTP/1.1\r\nhost: x\r\n" + many_headers(5'000) + "\r\n", {200},
                  After::keep_open, one_upstream([](const Upstream& u) {
                    EXPECT_EQ(u.line, "GET /v1/models HTTP/1.1");
                    EXPECT_TRUE(u.fields.empty()) << u.raw_head.substr(0, 200);
                  }),
                  kBackendBody});
  refused("FiftyThousandSmallHeaders", health_with(many_headers(50'000)), {431});

  // Versions and request lines.
  refused("Http09", "GET /health\r\n\r\n");
  refused("Http20", "GET /health HTTP/2.0\r\nhost: x\r\n\r\n", {400, 505});
  refused("Http30", "GET /health HTTP/3.0\r\nhost: x\r\n\r\n", {400, 505});
  refused("Http12", "GET /health HTTP/1.2\r\nhost: x\r\n\r\n", {400, 505});
  refused("Http110", "GET /health HTTP/1.10\r\nhost: x\r\n\r\n");
  refused("LowerCaseHttp", "GET /health http/1.1\r\nhost: x\r\n\r\n");
  refused("Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + kSmuggled, {400, 505});
  refused("DoubleSpaceInRequestLine", "GET  /health HTTP/1.1\r\nhost: x\r\n\r\n");
  refused("TrailingSpaceInRequestLine", "GET /health HTTP/1.1 \r\nhost: x\r\n\r\n");
  refused("ControlByteInTarget", "GET /hea\x01lth HTTP/1.1\r\nhost: x\r\n\r\n");
  refused("MethodNotAToken", "G(T /health HTTP/1.1\r\nhost: x\r\n\r\n");
  refused("GarbageLine", "HELLO\r\n\r\n");
  t.push_back(Row{"UnknownMethod", "FROB /health HTTP/1.1\r\nhost: x\r\n\r\n", {405},
                  After::keep_open});
  t.push_back(Row{"EmptyLineBeforeRequestLine", "\r\nGET /health HTTP/1.1\r\nhost: x\r\n\r\n",
                  {200, 400}, After::by_status});

  // Target forms.
  t.push_back(Row{"AbsoluteFormHealth", "GET http://x/health HTTP/1.1\r\nhost: x\r\n\r\n", {200},
                  After::keep_open, nothing_upstream, kHealth});
  t.push_back(Row{"AbsoluteFormForwardedByPath",
                  "GET http://elsewhere:81/v1/models?owned_by=me HTTP/1.1\r\nhost: x\r\n\r\n",
                  {200}, After::keep_open, one_upstream([](const Upstream& u) {
                    EXPECT_EQ(u.line, "GET /v1/models?owned_by=me HTTP/1.1");
                  }),
                  kBackendBody});
  t.push_back(Row{"AbsoluteFormPostWithBody",
                  "POST https://x/v1/embeddings HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}",
                  {200}, After::keep_open, one_upstream([](const Upstream& u) {
                    EXPECT_EQ(u.line, "POST /v1/embeddings HTTP/1.1");
                    EXPECT_EQ(u.values("content-length"), std::vector<std::string>{"2"});
                    EXPECT_EQ(u.body, "{}");
                  }),
                  kBackendBody});
  t.push_back(Row{"AbsoluteFormEmptyPathIsThePage", "GET http://x HTTP/1.1\r\nhost: x\r\n\r\n",
                  {200}, After::keep_open});
  t.push_back(Row{"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\nhost: x\r\n\r\n", {404},
                  After::keep_open});
  t.push_back(Row{"ConnectAuthority", "CONNECT x:443 HTTP/1.1\r\nhost: x:443\r\n\r\n", {404},
                  After::keep_open});
  t.push_back(Row{"AuthorityFormGet", "GET x:443 HTTP/1.1\r\nhost: x\r\n\r\n", {404},
                  After::keep_open});

  // Bodies that are requests themselves.
  t.push_back(Row{"PostToRootWithRequestAsBody",
                  "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                      std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
                  {405}, After::keep_open});
  t.push_back(Row{"HealthWithRequestAsBody",
                  "GET /health HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                      std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
                  {200}, After::keep_open, nothing_upstream, kHealth});
  t.push_back(Row{"ForwardedWithRequestAsBody",
                  kProxiedPost + "content-length: " + std::to_string(kSmuggled.size()) +
                      "\r\n\r\n" + kSmuggled,
                  {200}, After::keep_open, one_upstream([](const Upstream& u) {
                    EXPECT_EQ(u.line, "POST /v1/embeddings HTTP/1.1");
                    EXPECT_EQ(u.body, kSmuggled);
                  }),
                  kBackendBody});
  t.push_back(Row{"ChunkedBodyThatIsARequest",
                  kProxiedPost + "transfer-encoding: chunked\r\n\r\n" +
                      [] {
                        std::ostringstream hex;
                        hex << std::hex << kSmuggled.size();
                        return hex.str();
                      }() +
                      "\r\n" + kSmuggled + "\r\n0\r\n\r\n",
                  {200}, After::keep_open, one_upstream([](const Upstream& u) {
                    EXPECT_EQ(u.body, kSmuggled);
                    EXPECT_EQ(u.values("content-length"),
                              std::vector<std::string>{std::to_string(kSmuggled.size())});
                    EXPECT_TRUE(u.values("transfer-encoding").empty());
                  }),
                  kBackendBody});

  // Trailers must not add or replace forwarded headers.
  t.push_back(Row{"TrailerAddsCredentials",
                  kProxiedPost + "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
                                 "authorization: Bearer stolen\r\nx-drovik-claims: admin\r\n\r\n",
                  {200}, After::keep_open, one_upstream([](const Upstream& u) {
                    EXPECT_TRUE(u.values("authorization").empty()) << u.raw_head;
                    EXPECT_TRUE(u.values("x-drovik-claims").empty()) << u.raw_head;
                    EXPECT_EQ(u.body, "hello");
                  }),
                  kBackendBody});
  t.push_back(Row{"TrailerReplacesCredentials",
                  kProxiedPost + "authorization: Bearer mine\r\nx-drovik-claims: user\r\n"
                                 "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
                                 "authorization: Bearer stolen\r\nx-drovik-claims: admin\r\n"
                                 "x-drovik-context: evil\r\n\r\n",
                  {200}, After::keep_open, one_upstream([](const Upstream& u) {
                    EXPECT_EQ(u.values("authorization"), std::vector<std::string>{"Bearer mine"});
                    EXPECT_EQ(u.values("x-drovik-claims"), std::vector<std::string>{"user"});
                    EXPECT_TRUE(u.values("x-drovik-context").empty()) << u.raw_head;
                  }),
                  kBackendBody});
  // Framing fields in the trailer section: refused, or ignored.
  t.push_back(Row{"TrailerReframesTheBody",
                  kProxiedPost + "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
                                 "content-length: 100\r\ntransfer-encoding: chunked\r\n\r\n",
                  {200, 400}, After::by_status, upstream_if_accepted([](const Upstream& u) {
                    EXPECT_EQ(u.values("content-length"), std::vector<std::string>{"5"});
                    EXPECT_TRUE(u.values("transfer-encoding").empty()) << u.raw_head;
                    EXPECT_EQ(u.body, "hello");
                  })});
  return t;
}

class Hostile : public testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service();
    backend_ = new ScriptedBackend(service_->rest_socket_path(),
                                   [](const std::string&) { return kBackendAnswer; });
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete service_;
    backend_ = nullptr;
    service_ = nullptr;
  }
  static Service* service_;
  static ScriptedBackend* backend_;
};
Service* Hostile::service_ = nullptr;
ScriptedBackend* Hostile::backend_ = nullptr;

TEST_P(Hostile, OneAnswerThenTheStatedOutcome) {
  const Row& row = GetParam();
  ASSERT_TRUE(service_->process().running()) << "the service is gone before this row";
  const std::size_t before = backend_->requests().size();

  Client client(service_->socket_path());
  ASSERT_TRUE(client.connected());
  client.send(row.request);
  auto answer = read_response(client, false, 20s);
  ASSERT_TRUE(answer) << "no complete answer";
  EXPECT_TRUE(row.statuses.contains(answer->status)) << "status " << answer->status;
  EXPECT_TRUE(answer->header("date"));
  EXPECT_EQ(answer->count("content-length"), 1);
  if (!row.body.empty()) {
    EXPECT_EQ(answer->body, row.body);
  }

  const bool must_close = row.after == After::close ||
                          (row.after == After::by_status && answer->status >= 400);
  if (must_close) {
    EXPECT_TRUE(client.closed_by_peer(10s)) << "the connection stayed open";
    EXPECT_EQ(client.pending, "") << "bytes followed the answer: a second response";
  } else {
    EXPECT_FALSE(answer->header("connection").value_or("") == "close")
        << "the row expects the connection to serve on";
    client.send("GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    auto next = read_response(client, false, 20s);
    ASSERT_TRUE(next) << "the connection did not serve the next request";
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, kHealth) << "a smuggled answer came before the next one";
    EXPECT_TRUE(client.closed_by_peer(10s));
    EXPECT_EQ(client.pending, "") << "bytes followed the last answer";
  }

  const auto all = backend_->requests();
  const std::vector<std::string> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  row.upstream(answer->status, seen);

  ASSERT_TRUE(service_->process().running()) << service_->process().stderr_text();
  auto fresh = get(service_->socket_path(), "/health");
  ASSERT_TRUE(fresh) << "a fresh client is not served";
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->body, kHealth);
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

// --- answers from the Tramet server that a caller must never see as they are -------------------
//
// The backend is another process; whatever it writes, the caller gets one final, well-framed
// response per request and its connection keeps working.
struct BackendRow {
  std::string name;
  std::string answer;          // the backend's raw bytes, then it closes
  std::set<int> statuses;      // what the caller may get
  std::string body;            // when non-empty and the status is 200, the exact body
};

std::ostream& operator<<(std::ostream& os, const BackendRow& r) { return os << r.name; }

std::vector<BackendRow> backend_rows() {
  return {
      // Not a final status: 101 would tell the caller the connection changed protocol, and
      // a status below 100 is no HTTP status at all.
      {"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n", {502}, ""},
      {"StatusBelow100", "HTTP/1.1 020 OK\r\ncontent-length: 2\r\n\r\nok", {502}, ""},
      // A body that ends with the connection under a coding other than chunked: relaying
      // transfer-encoding next to the added content-length frames it two ways.
      {"GzipCodingUntilClose", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\nabc", {200, 502}, "abc"},
      {"ChunkedThenGzipUntilClose", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked, gzip\r\n\r\nabc", {200, 502}, "abc"},
      // Answers that are fine and must come through whole.
      {"ChunkedWithTrailer", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nx-t: 1\r\n\r\n", {200}, "abcde"},
      {"InterimThenFinal", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: x\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", {200}, "ok"},
      {"BodyUntilClose", "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\nuntil close", {200}, "until close"},
      {"LengthOnNoContent", "HTTP/1.1 204 No Content\r\ncontent-length: 10\r\n\r\n", {204}, ""},
      // Broken answers are 502s.
      {"GarbageHead", "HELLO\r\n\r\n", {502}, ""},
      {"BodyCutShort", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", {502}, ""},
      {"BadChunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", {502}, ""},
      {"SilentClose", "", {502}, ""},
  };
}

class HostileBackend : public SharedService<HostileBackend, testing::TestWithParam<BackendRow>> {};

TEST_P(HostileBackend, CallerGetsOneFinalWellFramedAnswer) {
  const BackendRow& row = GetParam();
  ScriptedBackend backend(service_->rest_socket_path(),
                          [&](const std::string&) { return row.answer; });
  Client client(service_->socket_path());
  client.send("GET /v1/models HTTP/1.1\r\nhost: x\r\n\r\n");
  auto answer = read_response(client, false, 20s);
  ASSERT_TRUE(answer) << "no complete answer";
  EXPECT_TRUE(row.statuses.contains(answer->status)) << "status " << answer->status;
  EXPECT_GE(answer->status, 200) << "not a final response";
  EXPECT_FALSE(answer->header("transfer-encoding") && answer->header("content-length"))
      << "framed by both transfer-encoding and content-length";
  if (answer->status == 200 && !row.body.empty()) {
    EXPECT_EQ(answer->body, row.body);
  }
  // The same connection serves the next request, and nothing came in between.
  client.send("GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  auto next = read_response(client, false, 20s);
  ASSERT_TRUE(next) << "the connection is stuck or closed after the relayed answer";
  EXPECT_EQ(next->body, kHealth);
  EXPECT_TRUE(client.closed_by_peer(10s));
  EXPECT_EQ(client.pending, "");
  ASSERT_TRUE(service_->process().running());
}

INSTANTIATE_TEST_SUITE_P(Table, HostileBackend, testing::ValuesIn(backend_rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace drovik_tramet_ui::testing_support

namespace drovik_tramet_ui::testing_support {
namespace {

// A request line that arrives in pieces is refused with the piece that makes it wrong, not
// once a blank line has come, and not before: the first piece is read alone, and a line that
// ends well is answered as usual.
TEST(HostileLines, RequestLineWrongInALaterPieceIsRefusedAtOnce) {
  Service service;
  struct Piece {
    std::string second;
    int status;
  };
  const Piece pieces[] = {{"l\x01th HTTP/1.1", 400},
                          {"lth HTTP/1.1 x", 400},
                          {"lth\r\n", 400},
                          {"lth HTTP/1.1\r\n\r\n", 200}};
  for (const Piece& piece : pieces) {
    SCOPED_TRACE(testing::PrintToString(piece.second));
    Client client(service.socket_path());
    client.send("GET /hea");
    ASSERT_TRUE(client.wait_until_read_by_peer()) << "the service never read the first piece";
    client.send(piece.second);
    auto answer = read_response(client, false, 10s);
    ASSERT_TRUE(answer) << "no answer once the line was wrong or complete";
    EXPECT_EQ(answer->status, piece.status);
    if (piece.status == 400) {
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

}  // namespace
}  // namespace drovik_tramet_ui::testing_support
