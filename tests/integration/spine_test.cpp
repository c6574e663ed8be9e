// The service process end to end: start-up, the connection layer, the route table's own
// answers, identity documents, signals and exit statuses.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <regex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace drovik_tramet_ui::testing_support {
namespace {

namespace fs = std::filesystem;

// Runs the real service binary and talks raw HTTP/1.x to it over its Unix socket, comparing status
// codes, headers and bodies with exact expectations. The Spine and Refusals tests reach the
// process through the service_ member of their fixture, so a request there must leave the service
// able to answer the next test. The Lifecycle tests start processes of their own, because they
// send signals, change the environment or expect start-up to fail. In those tests the order
// matters: wait for the line that announces the socket, connect, stop the process, and then look
// at its whole output and at the socket path.
const std::string kHealth = R"({"service":"drovik_tramet_ui","status":"ok","version":"0.1.0"})";
const std::string kDiscovery =
    R"({"description":"Intelligent LLM request routing with admin dashboard","name":"drovik_tramet_ui","protocol":"ui","socket":"ui","title":"Tramet Admin Panel","version":"0.1.0"})";

// Checks the shape of the date and not its value: "Sun, 06 Nov 1994 08:49:37 GMT" matches, while a
// one-digit day or a numeric zone does not.
const std::regex kImfFixdate(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");

// Uses lstat, so a symbolic link that points to a socket does not count as one. A path that cannot
// be examined gives false.
bool is_socket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// With lstat even a dangling link counts as present, which makes the "was removed" checks strict.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The fixture passes itself as the template argument, so its SharedService base is a different
// class from the one under Refusals and the two have no static members in common.
class Spine : public SharedService<Spine> {
 protected:
  // Copies the path again on each call and returns a reference to the fixture's own copy, which
  // stays valid until the end of the test.
  const std::string& sock() { return sock_ = service_->socket_path(); }
  std::string sock_;
};

TEST_F(Spine, HealthAndDiscoveryAreByteExact) {
  struct Case {
    std::string target;
    std::string body;
  };
  // The second case shows that the query string takes no part in choosing the route. The forwarded
  // prefix sent with each request must not change a byte of these bodies either.
  const Case cases[] = {{"/health", kHealth},
                        {"/health?probe=1", kHealth},
                        {"/.well-known/drovikservice.json", kDiscovery}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(sock(), c.target, "x-forwarded-prefix: /admin\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("content-length"), std::to_string(c.body.size()));
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(r->header("date"));
    EXPECT_TRUE(std::regex_match(*r->header("date"), kImfFixdate)) << *r->header("date");
  }
  // Pins the expected texts themselves, so an edit to a constant is noticed here. The HEAD test
  // relies on the same 62 as a literal.
  EXPECT_EQ(kHealth.size(), 62u);
  EXPECT_EQ(kDiscovery.size(), 173u);
}

TEST_F(Spine, HealthIgnoresABody) {
  // The five octets of "hello" are declared as the body of a GET, which is unusual but well
  // formed, so the normal answer is due.
  auto r = round_trip(sock(),
                    "GET /health HTTP/1.1\r\ncontent-length: 5\r\nconnection: close\r\n\r\nhello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kHealth);
}

TEST_F(Spine, HeadOfHealthKeepsTheLength) {
  Client c(sock());
  // Both requests go out in one write. Stray body bytes after the HEAD response would therefore
  // sit in front of the second response and spoil its parsing.
  c.send("HEAD /health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\nconnection: close\r\n\r\n");
  // The flag marks a response to HEAD: content-length says 62, yet no body follows, so the reader
  // must not wait for one.
  auto head = read_response(c, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "62");
  EXPECT_EQ(head->header("content-type"), "application/json");
  EXPECT_EQ(head->body, "");
  // The next response follows directly: no body bytes were sent for the HEAD.
  auto next = read_response(c);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kHealth);
}

TEST_F(Spine, TableAnswersWithLengthAndDate) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    // An empty optional demands that the Allow header is absent, because the check compares
    // optional with optional.
    std::optional<std::string> allow;
  };
  // An unknown path gives 404 and a known path with the wrong method gives 405 plus the methods it
  // takes. Paths are matched literally: a trailing slash makes a different path, and %2F is not
  // treated as a slash. OPTIONS gets no special handling and ends in 405 like PUT.
  const Case cases[] = {
      {"GET", "/v1/models/", 404, std::nullopt},
      {"GET", "/nope", 404, std::nullopt},
      {"GET", "/static/", 404, std::nullopt},
      {"GET", "/static", 404, std::nullopt},
      {"GET", "/v1%2Fmodels", 404, std::nullopt},
      {"POST", "/", 405, "GET,HEAD"},
      {"GET", "/v1/embeddings", 405, "POST"},
      {"PUT", "/metrics", 405, "GET,HEAD"},
      {"OPTIONS", "/", 405, "GET,HEAD"},
      {"POST", "/health", 405, "GET,HEAD"},
      {"POST", "/.well-known/drovikservice.json", 405, "GET,HEAD"},
      {"DELETE", "/v1/chat/completions", 405, "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = round_trip(sock(), c.method + " " + c.target +
                                  " HTTP/1.1\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("content-length"), "0");
    EXPECT_EQ(r->header("allow"), c.allow);
    EXPECT_FALSE(r->header("content-type"));
    EXPECT_TRUE(r->header("date"));
  }
}

// The 404 sits in the middle on purpose: an error answer from the route table must neither close
// the connection nor upset the order.
TEST_F(Spine, PipelinedRequestsAreAnsweredInOrder) {
  Client c(sock());
  c.send(
      "GET /health HTTP/1.1\r\n\r\n"
      "GET /nope HTTP/1.1\r\n\r\n"
      "GET /.well-known/drovikservice.json HTTP/1.1\r\n\r\n");
  auto a = read_response(c);
  auto b = read_response(c);
  auto d = read_response(c);
  // All three are checked before any is dereferenced, as a connection closed early would leave the
  // later ones empty.
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, kHealth);
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(d->body, kDiscovery);
  // HTTP/1.1 stays open: the connection takes another request.
  c.send("GET /health HTTP/1.1\r\n\r\n");
  auto again = read_response(c);
  ASSERT_TRUE(again) << "closed after the pipelined requests";
  EXPECT_EQ(again->body, kHealth);
}

TEST_F(Spine, Http10PersistsOnlyWhenAsked) {
  {
    Client c(sock());
    // HTTP/1.0 without a Connection header means one response and then a close, the reverse of the
    // HTTP/1.1 default.
    c.send("GET /health HTTP/1.0\r\n\r\n");
    auto r = read_response(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kHealth);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(sock());
    c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = read_response(c);
    ASSERT_TRUE(r);
    // The server has to confirm keep-alive explicitly, because a 1.0 client cannot assume that the
    // connection persists.
    EXPECT_EQ(r->header("connection"), "keep-alive");
    // Persistence is decided per request: this one does not ask for it, so the connection ends
    // after its answer.
    c.send("GET /health HTTP/1.0\r\n\r\n");
    auto again = read_response(c);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, kHealth);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(Spine, ConnectionCloseIsHonoured) {
  Client c(sock());
  // The second request is already on the wire when the first is handled, so the server has to
  // discard it rather than merely stop reading.
  c.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
  auto r = read_response(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(c.pending, "") << "the request after 'close' must not be answered";
}

// Requests the connection layer refuses, each answered once and followed by a close.
struct Refusal {
  // Also becomes the suffix of the generated test name, so it must be unique in the table and
  // consist of letters and digits.
  const char* name;
  std::string request;
  int status;
  // GoogleTest finds this by argument-dependent lookup. Without it a failure would print the
  // parameter as a dump of the object's bytes.
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

// The second template argument brings in TestWithParam, which supplies GetParam and which TEST_P
// needs.
class Refusals : public SharedService<Refusals, testing::TestWithParam<Refusal>> {};

TEST_P(Refusals, AnswerOnceAndClose) {
  const Refusal& c = GetParam();
  Client client(service_->socket_path());
  client.send(c.request);
  auto r = read_response(client);
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, c.status);
  EXPECT_TRUE(r->header("date"));
  // After a refused head the server cannot tell where the next request would begin, so closing is
  // the only sound way to go on.
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(client.pending, "") << "a second response came out of one request";
  // The service goes on serving.
  auto next = get(service_->socket_path(), "/health");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// Three groups: malformed request lines, versions and headers (400), heads that are too large
// (431), and bodies whose length is ambiguous. Content-Length together with chunked is refused in
// either order. Chunked has to be the last coding, so "chunked, gzip" gives 400, whereas gzip
// followed by chunked is framed correctly but not supported and gives 501. Several entries carry
// bytes after the head, such as the complete GET in OnlyGzip, which would produce a second
// response if they were taken for a request.
const Refusal kRefusals[] = {
    {"GarbageLine", "HELLO\r\n\r\n", 400},
    {"BadHeaderName", "GET /health HTTP/1.1\r\nbad header: x\r\n\r\n", 400},
    {"SpaceBeforeColon", "GET /health HTTP/1.1\r\nhost : x\r\n\r\n", 400},
    {"OversizedHead", "GET /health HTTP/1.1\r\nx-big: " + std::string(420'000, 'a') + "\r\n\r\n", 431},
    {"HeaderValue64KiB", "GET /health HTTP/1.1\r\nx-big: " + std::string(65'536, 'a') + "\r\n\r\n", 431},
    {"Http20", "GET /health HTTP/2.0\r\n\r\n", 400},
    {"Http110", "GET /health HTTP/1.10\r\n\r\n", 400},
    {"Http09", "GET /health\r\n\r\n", 400},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
    {"ContentLengthAndChunked",
     "POST /v1/embeddings HTTP/1.1\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    {"ChunkedAndContentLength",
     "POST /v1/embeddings HTTP/1.1\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n0\r\n\r\n", 400},
    {"CodingNotEndingInChunked",
     "POST /health HTTP/1.1\r\ntransfer-encoding: chunked, gzip\r\n\r\n5\r\nGET /\r\n0\r\n\r\n", 400},
    {"OnlyGzip", "POST /health HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\n\r\n", 400},
    {"ChunkedTwice",
     "POST /health HTTP/1.1\r\ntransfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    {"GzipBeforeChunked",
     "POST /health HTTP/1.1\r\ntransfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 501},
    {"TransferEncodingOnHttp10",
     "POST /health HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    {"TwoContentLengths",
     "POST /health HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", 400},
    {"NegativeContentLength", "POST /health HTTP/1.1\r\ncontent-length: -1\r\n\r\n", 400},
};

// Turns the entry's name into the last part of the test name, as in
// ConnectionLayer/Refusals.AnswerOnceAndClose/GarbageLine, so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(ConnectionLayer, Refusals, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spine, UnreadBodyIsNeverParsedAsARequest) {
  Client c(sock());
  // These 22 octets are a valid request in their own right, sent as the body of the first. Were
  // they parsed, the second response would be the 404 for /nope instead of the discovery document.
  const std::string smuggled = "GET /nope HTTP/1.1\r\n\r\n";
  c.send("GET /health HTTP/1.1\r\ncontent-length: " + std::to_string(smuggled.size()) +
         "\r\n\r\n" + smuggled + "GET /.well-known/drovikservice.json HTTP/1.1\r\n\r\n");
  auto first = read_response(c);
  auto second = read_response(c);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, kHealth);
  EXPECT_EQ(second->status, 200) << "the body must have been skipped";
  EXPECT_EQ(second->body, kDiscovery);
}

TEST_F(Spine, ChunkedBodyOfAnUnreadRouteIsSkipped) {
  Client c(sock());
  // The 404 is decided without the body, yet the single chunk of five octets ("GET /") and the
  // final zero chunk must still be consumed before the next request line can be found.
  c.send("POST /nope HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
         "5\r\nGET /\r\n0\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
  auto first = read_response(c);
  auto second = read_response(c);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(second->body, kHealth);
}

TEST_F(Spine, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Client c(sock());
  c.send("POST /v1/embeddings HTTP/1.1\r\ncontent-length: 2\r\nexpect: 100-continue\r\n"
         "connection: close\r\n\r\n");
  // The body is held back until the interim response has arrived. A server that waited for the
  // body first would leave both sides waiting until the time limit.
  const std::string interim = c.read_some(std::chrono::seconds(10));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // Exactly the two octets announced by content-length: 2.
  c.send("{}");
  auto r = read_response(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << "no backend runs in this test";
}

// An accepted connection that has sent nothing yet is left alone while others come and go.
// (Connections held idle for minutes are the stress suite's idle scenario.)
TEST_F(Spine, IdleConnectionStaysOpen) {
  // Connected before the others, so the loop below shows that a silent connection neither blocks
  // them nor is dropped because of them.
  Client idle(sock());
  for (int i = 0; i < 3; ++i) {
    auto other = get(sock(), "/health");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
  }
  idle.send("GET /health HTTP/1.1\r\n\r\n");
  auto r = read_response(idle);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Start-up and shutdown, each with its own process.

TEST(Lifecycle, SignalsStopCleanly) {
  // A stopped process cannot be reused, so each signal gets a fresh Service.
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    SCOPED_TRACE(name);
    Service service;
    const std::string sock = service.socket_path();
    ASSERT_TRUE(is_socket(sock));
    // Open during shutdown, to show that a half-sent request does not hold up the exit, and is
    // closed without an answer.
    Client pending(sock);
    pending.send("GET /health HTTP/1.1\r\n");  // a head that never completes
    EXPECT_EQ(service.process().stop(sig), 0);
    EXPECT_FALSE(exists(sock)) << "socket file left behind";
    // Read after stop has returned, so the lines written during shutdown are included.
    const std::string log = service.process().stdout_text();
    const auto received = log.find("Received " + name + ", shutting down...");
    const auto cleaning = log.find("Shutting down, cleaning up socket...");
    ASSERT_NE(received, std::string::npos) << log;
    ASSERT_NE(cleaning, std::string::npos) << log;
    EXPECT_LT(received, cleaning);
    EXPECT_TRUE(pending.closed_by_peer());
    EXPECT_EQ(pending.pending, "") << "an unfinished request got an answer";
  }
}

TEST(Lifecycle, StartupLogLinesInOrder) {
  Service service;
  EXPECT_EQ(service.process().stop(SIGTERM), 0);
  const std::string log = service.process().stdout_text();
  // The level is padded to five characters, hence the two spaces before INFO. The pattern has no
  // place for colour codes.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO drovik_tramet_ui: (.*))");
  std::vector<std::string> messages;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "unexpected line: " << l;
    // The submatch points into l, so its text is copied into the vector before the next getline
    // overwrites l.
    messages.push_back(m[1]);
  }
  // Guards the indexing below and also rejects any additional line at start-up or shutdown.
  ASSERT_EQ(messages.size(), 5u) << log;
  EXPECT_EQ(messages[0], "Starting Drovik Tramet UI");
  EXPECT_TRUE(std::regex_match(messages[1], std::regex(R"(Loaded \d+ templates)")));
  EXPECT_EQ(messages[2], "Tramet UI: unix:" + service.socket_path());
  EXPECT_EQ(messages[3], "Received SIGTERM, shutting down...");
  EXPECT_EQ(messages[4], "Shutting down, cleaning up socket...");
}

TEST(Lifecycle, ColoursUnlessNoColorIsSet) {
  // An empty NO_COLOR counts as not set, so the green escape sequence around the padded level is
  // still expected. Any escape character at all fails the second half, which sets it to "1".
  Service coloured({.env = {{"NO_COLOR", ""}}});
  EXPECT_EQ(coloured.process().stop(SIGTERM), 0);
  EXPECT_NE(coloured.process().stdout_text().find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  Service plain({.env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(plain.process().stop(SIGTERM), 0);
  EXPECT_EQ(plain.process().stdout_text().find('\x1b'), std::string::npos);
}

TEST(Lifecycle, StaleSocketIsReplaced) {
  TempDir dir;
  const std::string sock = dir.path() + "/drovik_tramet/ui.sock";
  // bind creates the socket file but not its parent directories.
  fs::create_directories(dir.path() + "/drovik_tramet");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    // Binding is what creates the file. Closing the descriptor does not unlink it, so the path
    // then names a socket on which nobody listens.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // a crashed run leaves the file behind
  }
  ASSERT_TRUE(is_socket(sock));
  Process p({.binary = service_binary(), .env = {{"DROVIK_SOCKET_DIR", dir.path()}, {"NO_COLOR", "1"}}});
  // Connecting before this line appears could hit the stale file and be refused.
  ASSERT_TRUE(p.wait_for_output("Tramet UI: unix:")) << p.stderr_text();
  auto r = get(sock, "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(p.stop(SIGINT), 0);
}

TEST(Lifecycle, MissingSocketDirectoriesAreCreated) {
  TempDir dir;
  // None of the three levels exists, and the service adds its own drovik_tramet below them, so
  // creation has to be recursive.
  const std::string base = dir.path() + "/not/yet/there";
  Process p({.binary = service_binary(), .env = {{"DROVIK_SOCKET_DIR", base}, {"NO_COLOR", "1"}}});
  ASSERT_TRUE(p.wait_for_output("Tramet UI: unix:")) << p.stderr_text();
  EXPECT_TRUE(is_socket(base + "/drovik_tramet/ui.sock"));
  ASSERT_TRUE(get(base + "/drovik_tramet/ui.sock", "/health"));
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(Lifecycle, EmptySocketDirMeansTheWorkingDirectory) {
  TempDir dir;
  // An empty value yields the relative path drovik_tramet/ui.sock, not one at the root. The child
  // runs in the temporary directory, while the test keeps its own working directory and so uses
  // the full path.
  Process p({.binary = service_binary(),
             .env = {{"DROVIK_SOCKET_DIR", ""}, {"NO_COLOR", "1"}},
             .cwd = dir.path()});
  ASSERT_TRUE(p.wait_for_output("Tramet UI: unix:drovik_tramet/ui.sock")) << p.stdout_text();
  EXPECT_TRUE(is_socket(dir.path() + "/drovik_tramet/ui.sock"));
  ASSERT_TRUE(get(dir.path() + "/drovik_tramet/ui.sock", "/health"));
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_FALSE(exists(dir.path() + "/drovik_tramet/ui.sock"));
}

TEST(Lifecycle, TooLongSocketPathFailsWithStatusOne) {
  TempDir dir;
  // 108 octets in all: one more than a Unix socket address holds.
  const std::string suffix = "/drovik_tramet/ui.sock";
  std::string base = dir.path() + "/";
  // The suffix has 22 octets, so the base must come to 86. With a base of 30 so far, 108 - 30 - 22
  // = 56 letters are added. The subtraction is unsigned and needs a temporary path short enough to
  // leave room.
  base.append(108 - base.size() - suffix.size(), 'd');
  ASSERT_EQ((base + suffix).size(), 108u);
  Process p({.binary = service_binary(), .env = {{"DROVIK_SOCKET_DIR", base}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.stderr_text(), "Error: path must be shorter than SUN_LEN\n");
  // The first log line is written before the path is checked, so it appears even in a run that
  // fails.
  EXPECT_NE(p.stdout_text().find("Starting Drovik Tramet UI"), std::string::npos);
}

// Wrapping the bound socket for the event loop can fail too (the epoll watch limit); that is
// an error like any other at start-up, not an abort.
TEST(Lifecycle, ListenerThatCannotBeWatchedFailsWithStatusOne) {
  TempDir dir;
  // A null from getenv must not reach the std::string constructor, hence the test first. Options
  // already set are kept, and the new one is joined with a colon.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The preloaded library comes before the sanitizer runtime in a sanitizer build.
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  Process p({.binary = service_binary(),
             .env = {{"DROVIK_SOCKET_DIR", dir.path()},
                     {"NO_COLOR", "1"},
                     {"LD_PRELOAD", TRAMET_UI_FAIL_LISTENER_SHIM},
                     {"ASAN_OPTIONS", asan}}});
  EXPECT_EQ(p.wait(), 1) << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), "Error: No space left on device (os error 28)\n");
  // The address may be announced only once the listener works, since the other tests take that
  // line as the sign that they can connect.
  EXPECT_EQ(p.stdout_text().find("Tramet UI: unix:"), std::string::npos) << p.stdout_text();
}

TEST(Lifecycle, UncreatableSocketDirectoryFailsWithStatusOne) {
  TempDir dir;
  const std::string file = dir.path() + "/plain-file";
  std::ofstream(file) << "x";
  // The base is a regular file, so no directory can be created below it.
  Process p({.binary = service_binary(), .env = {{"DROVIK_SOCKET_DIR", file}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(p.wait(), 1);
  // A search limited to position 0 means "starts with". The rest of the message is left open.
  EXPECT_EQ(p.stderr_text().rfind("Error: ", 0), 0u) << p.stderr_text();
}

TEST(Lifecycle, StandardOutputClosedKeepsServing) {
  Service service({.close_stdout = true});
  auto r = get(service.socket_path(), "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(service.process().stop(SIGTERM), 0);
  const std::string err = service.process().stderr_text();
  EXPECT_NE(err.find("Unable to write an event to the output. Error: "), std::string::npos) << err;
  // The notice on standard error ends with an empty line.
  EXPECT_NE(err.find("\n\n"), std::string::npos);
}

TEST(Lifecycle, DescriptorExhaustionIsSurvived) {
  // The 60 clients below outnumber the 40 descriptors the service may hold, some of which it needs
  // for itself.
  Service service({.nofile_limit = 40});
  const std::string sock = service.socket_path();
  std::vector<std::unique_ptr<Client>> hogs;
  // Connecting succeeds even for clients that are never accepted, because the kernel completes a
  // Unix stream connection as soon as it is queued in the backlog.
  for (int i = 0; i < 60; ++i) hogs.push_back(std::make_unique<Client>(sock));
  // The connections beyond the limit wait in the backlog while accepting fails.
  EXPECT_TRUE(service.process().wait_for_output("WARN drovik_tramet_ui: Accepting a connection failed"))
      << service.process().stdout_text();
  EXPECT_TRUE(service.process().running()) << service.process().stderr_text();
  hogs.clear();
  // Accepting resumes after a pause once descriptors are free again.
  std::optional<Response> r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Repeats until a 200 or the deadline, and sleeps only when no answer came, so a recovering
  // service is polled about every 50 ms without a busy loop.
  while (!(r && r->status == 200) && std::chrono::steady_clock::now() < deadline) {
    r = get(sock, "/health");
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(service.process().stop(SIGTERM), 0);
}

TEST(Lifecycle, SecondInstanceTakesOverThePath) {
  TempDir dir;
  const ProcessOptions options{.binary = service_binary(),
                               .env = {{"DROVIK_SOCKET_DIR", dir.path()}, {"NO_COLOR", "1"}}};
  Process first(options);
  ASSERT_TRUE(first.wait_for_output("Tramet UI: unix:"));
  ASSERT_TRUE(get(dir.path() + "/drovik_tramet/ui.sock", "/health"));
  Process second(options);
  ASSERT_TRUE(second.wait_for_output("Tramet UI: unix:"));
  // The path now leads to the second instance's socket. The first keeps running with a listener
  // that no longer has a name.
  auto r = get(dir.path() + "/drovik_tramet/ui.sock", "/health");
  ASSERT_TRUE(r);
  EXPECT_TRUE(first.running());
  // The first removes the path by name, although the file there now belongs to the second
  // instance.
  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_FALSE(exists(dir.path() + "/drovik_tramet/ui.sock"))
      << "the first instance removes the path on its way out";
  // The second finds its socket file already gone at shutdown, and that must not change its exit
  // status.
  EXPECT_EQ(second.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace drovik_tramet_ui::testing_support
