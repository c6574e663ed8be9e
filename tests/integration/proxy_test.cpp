// Forwarded REST calls: the bytes the Tramet server receives, the answers relayed, and every
// way a forward can fail.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace drovik_tramet_ui::testing_support {
namespace {

using namespace std::chrono_literals;

// Builds a complete answer framed by its length. `headers` is inserted as it stands, so each line
// in it must end in CRLF, and it must not hold a content-length of its own. For example, (200,
// "OK", "", "final") gives a status line, "content-length: 5", an empty line and "final".
std::string answer(int status, const std::string& reason, const std::string& headers,
                   const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// It is 27 octets long, which is the length that the HEAD tests announce.
const std::string kModels = R"({"object":"list","data":[]})";

std::string ok_models(const std::string&) {
  return answer(200, "OK", "content-type: application/json\r\n", kModels);
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches would count
  // separately: "aa" occurs twice in "aaa". The needles used here can't overlap themselves.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Proxy : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with its own service and an
  // empty log, which the WARN counts rely on. Nothing listens on rest() until the test creates a
  // backend there.
  Service service;
  std::string sock() const { return service.socket_path(); }
  std::string rest() const { return service.rest_socket_path(); }
  std::string log() { return service.process().stdout_text(); }
};

TEST_F(Proxy, WritesExactlyTheAllowListedRequest) {
  ScriptedBackend backend(rest(), ok_models);
  auto r = round_trip(sock(),
                    "POST /v1/embeddings?x=1&y=%20 HTTP/1.1\r\n"
                    "Accept: a\r\n"
                    "Cookie: secret\r\n"
                    "Host: example\r\n"
                    "User-Agent: test\r\n"
                    "X-Drovik-Claims: c\r\n"
                    "Accept: b\r\n"
                    "Content-Type: application/json\r\n"
                    "Content-Length: 3\r\n"
                    "Connection: close\r\n\r\nabc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kModels);
  ASSERT_TRUE(backend.wait_for_requests(1));
  // The comparison covers the whole message, so an added field fails as surely as a missing one.
  // Cookie, host, user-agent and connection are dropped. Both accept lines stand at the place of
  // the first, ahead of the claims header that the caller sent between them. The query keeps its
  // %20 undecoded.
  EXPECT_EQ(backend.requests()[0],
            "POST /v1/embeddings?x=1&y=%20 HTTP/1.1\r\n"
            "accept: a\r\n"
            "accept: b\r\n"
            "x-drovik-claims: c\r\n"
            "content-type: application/json\r\n"
            "content-length: 3\r\n\r\nabc");
}

TEST_F(Proxy, RequestShapes) {
  struct Case {
    const char* name;
    std::string request;
    std::string on_wire;
  };
  // A length is written only for a body that has octets, so an empty POST loses its
  // "content-length: 0". Chunks are joined and their extensions dropped: 3 + 2 octets give
  // "content-length: 5". The trailer row uses names that would be forwarded as ordinary headers,
  // so it fails if trailers are ever merged into them. In the last row the blank after "/Admin"
  // goes, since white space around a field value isn't part of it.
  const Case cases[] = {
      {"GetHasNoBodyAndNoLength", "GET /v1/models HTTP/1.1\r\nconnection: close\r\n\r\n",
       "GET /v1/models HTTP/1.1\r\n\r\n"},
      {"QueryPreserved", "GET /v1/models?owned_by=me HTTP/1.1\r\nconnection: close\r\n\r\n",
       "GET /v1/models?owned_by=me HTTP/1.1\r\n\r\n"},
      {"EmptyPostHasNoLength",
       "POST /v1/chat/completions HTTP/1.1\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
       "POST /v1/chat/completions HTTP/1.1\r\n\r\n"},
      {"GetWithBodyForwardsIt",
       "GET /metrics HTTP/1.1\r\ncontent-length: 2\r\nconnection: close\r\n\r\nhi",
       "GET /metrics HTTP/1.1\r\ncontent-length: 2\r\n\r\nhi"},
      {"AbsoluteFormLosesSchemeAndAuthority",
       "GET http://tramet.example/v1/models?a=b HTTP/1.1\r\nhost: tramet.example\r\n"
       "connection: close\r\n\r\n",
       "GET /v1/models?a=b HTTP/1.1\r\n\r\n"},
      {"ChunkedBodyIsDechunked",
       "POST /v1/audio/speech HTTP/1.1\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
       "POST /v1/audio/speech HTTP/1.1\r\ncontent-length: 5\r\n\r\nabcde"},
      {"TrailersNeverForwarded",
       "POST /v1/embeddings HTTP/1.1\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
       "1\r\nx\r\n0\r\nauthorization: Bearer stolen\r\nx-drovik-claims: admin\r\n\r\n",
       "POST /v1/embeddings HTTP/1.1\r\ncontent-length: 1\r\n\r\nx"},
      {"HeaderNamesLowerCasedValuesUntouched",
       "POST /v1/audio/transcriptions HTTP/1.1\r\nX-FORWARDED-PREFIX: /Admin \r\n"
       "Authorization: Bearer K\r\nX-Drovik-Context: {\"a\":1}\r\ncontent-length: 1\r\n"
       "connection: close\r\n\r\nz",
       "POST /v1/audio/transcriptions HTTP/1.1\r\nx-forwarded-prefix: /Admin\r\n"
       "authorization: Bearer K\r\nx-drovik-context: {\"a\":1}\r\ncontent-length: 1\r\n\r\nz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own backend, so requests()[0] is the request of this row, while the
    // service is the same for all of them.
    ScriptedBackend backend(rest(), ok_models);
    auto r = round_trip(sock(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Must stay an ASSERT: indexing below is valid only once a request has been recorded.
    ASSERT_TRUE(backend.wait_for_requests(1));
    EXPECT_EQ(backend.requests()[0], c.on_wire);
  }
}

TEST_F(Proxy, HeadIsForwardedAsHeadAndNotWaitedFor) {
  ScriptedBackend backend(rest(), [](const std::string&) {
    // A HEAD answer announces a length but carries no body, and the connection stays open.
    return std::string("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 27\r\n\r\n");
  });
  Client c(sock());
  c.send("HEAD /v1/models HTTP/1.1\r\n\r\n");
  // The 27 announced octets never come and the backend doesn't close, so a forward that waits for
  // a body would run into this limit.
  auto r = read_response(c, true, 10s);
  ASSERT_TRUE(r) << "the forward hung";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-length"), "27");
  EXPECT_EQ(r->body, "");
  ASSERT_TRUE(backend.wait_for_requests(1));
  EXPECT_EQ(backend.requests()[0], "HEAD /v1/models HTTP/1.1\r\n\r\n");
}

// The answer to HEAD relays the length the server gave, and makes none up when it gave none.
TEST_F(Proxy, HeadAnswerWithoutALengthGetsNone) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> length;
  };
  const Case cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n",
       std::nullopt},
      {"no framing at all", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n", std::nullopt},
      {"its own length", "HTTP/1.1 200 OK\r\ncontent-length: 27\r\n\r\n", "27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference is fine because the backend is destroyed within the same
    // iteration.
    ScriptedBackend backend(rest(), [&](const std::string&) { return c.answer; });
    Client client(sock());
    client.send("HEAD /v1/models HTTP/1.1\r\n\r\n");
    auto r = read_response(client, true, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Both sides are optionals, and two empty ones are equal. The nullopt rows therefore demand
    // that the field is absent; a made-up "0" would fail.
    EXPECT_EQ(r->header("content-length"), c.length);
    EXPECT_EQ(r->count("transfer-encoding"), 0);
    // Nothing follows the head, and the connection serves on.
    client.send("GET /health HTTP/1.1\r\nconnection: close\r\n\r\n");
    // Read as an ordinary answer. Stray octets after the HEAD answer, such as a chunk terminator,
    // would be taken for the start of this one and spoil it.
    auto next = read_response(client);
    ASSERT_TRUE(next) << "the connection did not serve the next request";
    EXPECT_EQ(next->status, 200);
  }
}

// 204 and 304 never carry a length, even when the server sent one.
TEST_F(Proxy, NoLengthOnNoContentOrNotModifiedEvenWhenTheServerSentOne) {
  for (const std::string status : {"204 No Content", "304 Not Modified"}) {
    SCOPED_TRACE(status);
    ScriptedBackend backend(rest(), [&](const std::string&) {
      // The announced 42 octets are never sent. These statuses have no body by definition, so
      // waiting for one would hang the call.
      return "HTTP/1.1 " + status + "\r\ncontent-length: 42\r\netag: \"v1\"\r\n\r\n";
    });
    Client client(sock());
    client.send("GET /v1/models HTTP/1.1\r\n\r\n");
    auto r = read_response(client);
    ASSERT_TRUE(r);
    // stoi stops at the first character that isn't a digit, so "204 No Content" gives 204.
    EXPECT_EQ(r->status, std::stoi(status));
    EXPECT_EQ(r->count("content-length"), 0);
    EXPECT_EQ(r->header("etag"), "\"v1\"");
    EXPECT_EQ(r->body, "");
  }
}

// The answer's fields reach the caller in map order (each name at its first appearance, with
// all its values) under lower-case names, whether names repeat or not.
TEST_F(Proxy, AnswerFieldsAreRelayedInMapOrderInLowerCase) {
  struct Case {
    const char* name;
    std::string fields;  // of the server's answer, before its content-length
    std::vector<std::pair<std::string, std::string>> relayed;  // without content-length, date, connection
  };
  // In the second row Set-Cookie appears before X-A, so all three cookies come first although two
  // of them arrived after X-A. In the row about names in connection, the first value names X-Hop
  // and the second X-Other. Both are dropped whatever their case, and only X-Stay is left.
  const std::vector<Case> cases = {
      {"distinct names in mixed case",
       "Content-Type: application/json\r\nX-Trace-ID: 7\r\n",
       {{"content-type", "application/json"}, {"x-trace-id", "7"}}},
      {"a name repeated after another",
       "Set-Cookie: a=1\r\nX-A: 1\r\nset-cookie: b=2\r\nSET-COOKIE: c=3\r\n",
       {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"set-cookie", "c=3"}, {"x-a", "1"}}},
      {"repeats around the length",
       "X-B: 1\r\nContent-Type: text/plain\r\nx-b: 2\r\n",
       {{"x-b", "1"}, {"x-b", "2"}, {"content-type", "text/plain"}}},
      // Fields about the connection to the server are not relayed: those that `connection`
      // names, and those that always are hop-by-hop.
      {"hop-by-hop fields that always are",
       "Keep-Alive: timeout=5\r\nX-A: 1\r\nUpgrade: h2,h2c\r\nProxy-Connection: keep-alive\r\n"
       "TE: trailers\r\nTrailer: x-t\r\nConnection: Upgrade, Keep-Alive\r\n",
       {{"x-a", "1"}}},
      {"fields that connection names, in any case, in several values",
       "Connection: X-Hop, close\r\nx-hop: 1\r\nX-Stay: 2\r\nconnection: X-Other\r\nX-OTHER: 3\r\n",
       {{"x-stay", "2"}}},
      {"hop-by-hop fields among repeated names",
       "Set-Cookie: a=1\r\nKeep-Alive: max=3\r\nset-cookie: b=2\r\n",
       {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend(rest(), [&](const std::string&) { return answer(200, "OK", c.fields, "{}"); });
    auto r = get(sock(), "/v1/models");
    ASSERT_TRUE(r);
    std::vector<std::pair<std::string, std::string>> relayed;
    for (const auto& [name, value] : r->headers) {
      // These three belong to the service's own connection with the caller and are left out of the
      // comparison.
      if (name != "content-length" && name != "date" && name != "connection") {
        relayed.emplace_back(name, value);
      }
    }
    // Comparing vectors of pairs checks the order and the number of repeats as well as the values.
    EXPECT_EQ(relayed, c.relayed);
    EXPECT_EQ(r->body, "{}");
  }
}

TEST_F(Proxy, ErrorStatusesAreRelayedWithoutWarning) {
  const std::string body = R"({"error":{"message":"bad key","type":"invalid_request_error"}})";
  // An error status is still a complete answer from the server. It passes through as it is, and
  // the warning is kept for forwards that fail.
  ScriptedBackend backend(rest(), [&](const std::string&) {
    return answer(401, "Unauthorized",
                  "content-type: application/json\r\nwww-authenticate: Bearer\r\nx-a: 1\r\nx-a: 2\r\n",
                  body);
  });
  auto r = get(sock(), "/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("www-authenticate"), "Bearer");
  // Repeated fields must arrive as two lines, not joined into one.
  EXPECT_EQ(r->count("x-a"), 2);
  // The backend sends no date, so the one that arrives was added on the way.
  EXPECT_EQ(r->count("date"), 1);
  EXPECT_EQ(count_of(log(), "WARN"), 0) << log();
}

TEST_F(Proxy, ChunkedAnswerBecomesOneLengthFramedMessage) {
  ScriptedBackend backend(rest(), [](const std::string&) {
    // The chunks hold 6, 5 and 2 octets ("data: ", "hello" and two line feeds), which makes the
    // length of 13 expected below.
    return std::string(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
        "6\r\ndata: \r\n5\r\nhello\r\n2\r\n\n\n\r\n0\r\nx-trailer: t\r\n\r\n");
  });
  Client c(sock());
  c.send("POST /v1/chat/completions HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}");
  auto r = read_response(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data: hello\n\n");
  EXPECT_FALSE(r->header("transfer-encoding"));
  EXPECT_EQ(r->header("content-length"), "13");
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_FALSE(r->header("x-trailer")) << "trailers are dropped, not turned into headers";
  // The connection is still usable: the message was framed correctly.
  c.send("GET /health HTTP/1.1\r\n\r\n");
  auto next = read_response(c);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(Proxy, InterimAnswersAreReadPast) {
  ScriptedBackend backend(rest(), [](const std::string&) {
    // Statuses 100 and 103 only announce that the real answer is still to come. Taking either for
    // the final one would give the wrong status, and the fields of an interim head must not leak
    // into the final head, hence the check on link.
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </x>\r\n\r\n" +
           answer(200, "OK", "", "final");
  });
  auto r = get(sock(), "/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final");
  EXPECT_FALSE(r->header("link"));
}

TEST_F(Proxy, NoContentLengthOnNoContent) {
  ScriptedBackend backend(rest(), [](const std::string&) {
    // Written out by hand because answer() puts in a content-length. Here the server gives none,
    // and the service must not add a "content-length: 0" either.
    return std::string("HTTP/1.1 204 No Content\r\nx-k: v\r\n\r\n");
  });
  Client c(sock());
  c.send("POST /v1/embeddings HTTP/1.1\r\ncontent-length: 1\r\n\r\nx");
  auto r = read_response(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header("content-length"));
  EXPECT_EQ(r->header("x-k"), "v");
}

// The server's `connection: close` is about the connection to the server, which serves one call
// anyway; the caller's connection stays as the caller asked.
TEST_F(Proxy, ConnectionCloseFromTheServerKeepsTheCallersConnection) {
  ScriptedBackend backend(rest(), [](const std::string&) {
    return answer(200, "OK", "connection: close\r\n", "bye");
  });
  Client c(sock());
  c.send("GET /v1/models HTTP/1.1\r\n\r\n");
  auto r = read_response(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "bye");
  // HTTP/1.1 connections stay open unless told otherwise, so silence is the right signal. A
  // relayed "close" would make a correct caller give up a connection that still works.
  EXPECT_FALSE(r->header("connection"));
  c.send("GET /v1/models HTTP/1.1\r\n\r\n");
  auto second = read_response(c);
  ASSERT_TRUE(second) << "the caller's connection was closed";
  EXPECT_EQ(second->body, "bye");
  // An HTTP/1.0 caller that asked to keep the connection still hears so.
  c.send("GET /v1/models HTTP/1.0\r\nconnection: keep-alive\r\n\r\n");
  auto old = read_response(c);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->header("connection"), "keep-alive");
  c.send("GET /health HTTP/1.1\r\n\r\n");
  auto after = read_response(c);
  ASSERT_TRUE(after) << "the HTTP/1.0 caller's connection was closed";
  EXPECT_EQ(after->status, 200);
}

TEST_F(Proxy, LargeAnswerIsRelayedWhole) {
  // 9,437,191 octets, well above the limit of 2 MiB for request bodies: that limit must not be
  // applied to answers. The odd length also avoids ending on a block boundary.
  const std::string big(9 * 1024 * 1024 + 7, 'q');
  ScriptedBackend backend(rest(), [&](const std::string&) { return answer(200, "OK", "", big); });
  auto r = get(sock(), "/v1/models");
  ASSERT_TRUE(r);
  // Checked on its own so that a truncated answer shows up as two numbers.
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_EQ(r->body, big);
}

TEST_F(Proxy, BodyLimitIsTwoMebibytes) {
  ScriptedBackend backend(rest(), ok_models);
  const std::size_t limit = 2'097'152;
  {
    // A body of exactly the limit is accepted and forwarded; one octet more is refused in the
    // cases further down.
    Client c(sock());
    c.send("POST /v1/embeddings HTTP/1.1\r\ncontent-length: " + std::to_string(limit) + "\r\n\r\n" +
           std::string(limit, 'b'));
    auto r = read_response(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(backend.wait_for_requests(1));
    EXPECT_NE(backend.requests()[0].find("content-length: 2097152\r\n"), std::string::npos);
    // Head plus limit gives the exact size of the message, so no octet of the body was lost or
    // added.
    EXPECT_EQ(backend.requests()[0].size(),
              std::string("POST /v1/embeddings HTTP/1.1\r\ncontent-length: 2097152\r\n\r\n").size() + limit);
  }
  const std::string refusal = "Failed to buffer the request body: length limit exceeded";
  // The first request declares its excess in the head. The second declares no total: 0x200000 is
  // 2,097,152, exactly the limit, and a chunk of one octet follows. Such an excess shows only when
  // the received octets are counted.
  const std::string over_limit[] = {
      "POST /v1/embeddings HTTP/1.1\r\ncontent-length: " + std::to_string(limit + 1) + "\r\n\r\n" +
          std::string(limit + 1, 'b'),
      "POST /v1/embeddings HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n200000\r\n" +
          std::string(limit, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
  };
  for (const std::string& request : over_limit) {
    Client c(sock());
    c.send(request);
    auto r = read_response(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, refusal);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  }
  // The one connection is that of the accepted body above.
  EXPECT_EQ(backend.connections(), 1) << "a refused body must not reach the server";
  EXPECT_EQ(count_of(log(), "WARN"), 0);
}

TEST_F(Proxy, EachCallOpensItsOwnConnection) {
  ScriptedBackend backend(rest(), ok_models);
  Client c(sock());
  for (int i = 0; i < 2; ++i) {
    c.send("GET /v1/models HTTP/1.1\r\n\r\n");
    auto r = read_response(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Both calls come over a single caller connection, yet each has a backend connection to itself:
  // none is kept for reuse.
  EXPECT_EQ(backend.connections(), 2);
}

TEST_F(Proxy, SlowCallDoesNotDelayAnother) {
  std::promise<void> fast_done;
  const std::shared_future<void> fast_answered = fast_done.get_future().share();
  std::atomic<bool> slow_saw_fast_first{false};
  ScriptedBackend backend(rest(), [&](const std::string& raw) {
    if (raw.find("slow=1") != std::string::npos) {
      // The slow call is held until the fast one has been answered. If the service handled calls
      // one at a time, the fast one couldn't finish first, this wait would run out after 60
      // seconds and the flag would stay false.
      slow_saw_fast_first = fast_answered.wait_for(60s) == std::future_status::ready;
    }
    return ok_models(raw);
  });
  auto slow = std::async(std::launch::async, [&] { return get(sock(), "/v1/models?slow=1"); });
  // Makes sure that the slow call is already with the backend; otherwise the fast one might simply
  // have been sent first.
  ASSERT_TRUE(backend.wait_for_requests(1));
  auto fast = get(sock(), "/v1/models");
  // Released before the result is checked: a failing ASSERT leaves the test, and the destructor of
  // a future from std::async waits for its task, which would sit out the whole 60 seconds.
  fast_done.set_value();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  auto slow_result = slow.get();
  ASSERT_TRUE(slow_result);
  EXPECT_TRUE(slow_saw_fast_first) << "the second call waited for the first";
}

// A caller that shuts down its sending side has finished sending and still reads: a forwarded
// call is answered whether the half-close came with the request or during the call, and so is
// a request that needs no forward. The backend answers only once the caller has half-closed.
TEST_F(Proxy, HalfClosedCallerGetsTheAnswer) {
  for (const bool during_the_call : {false, true}) {
    SCOPED_TRACE(during_the_call ? "half-closed during the call" : "half-closed with the request");
    std::promise<void> half_closed;
    const std::shared_future<void> may_answer = half_closed.get_future().share();
    // The handler holds its own copy of the shared future, so the promise can be fulfilled here
    // while the handler waits on the backend's side.
    ScriptedBackend backend(rest(), [may_answer](const std::string& raw) {
      may_answer.wait_for(60s);
      return ok_models(raw);
    });
    Client c(sock());
    c.send("POST /v1/chat/completions HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}");
    // Without this wait the half-close follows the request at once and may be seen before the
    // forward has begun, which is what the other round covers.
    if (during_the_call) {
      ASSERT_TRUE(backend.wait_for_requests(1));
    }
    // SHUT_WR sends the end of the stream but leaves the receiving side open, so to the service it
    // looks at first like a caller that has gone.
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    half_closed.set_value();
    auto r = read_response(c);
    ASSERT_TRUE(r) << "a half-close was taken for a hang-up";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kModels);
    // No further request can come from this caller, so the service closes the connection once it
    // has answered.
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(backend.connections(), 1);
  }
  Client c(sock());
  c.send("GET /health HTTP/1.1\r\n\r\n");
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  auto r = read_response(c);
  ASSERT_TRUE(r) << "no answer to a half-closed caller";
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.closed_by_peer());
}

// A forwarded call whose caller goes away is dropped: the service closes its connection to the
// Tramet server, logs nothing and goes on serving. Each row is one way of going away.
struct CallerGone {
  const char* name;
  std::string request;         // the call the backend holds, and what follows it unasked
  int answered_before = 0;     // calls answered on the same connection before that one
  bool half_close = false;     // shut down the sending side first, then hang up
  bool wait_for_call = true;   // hang up only once the backend has the call
  int callers = 1;             // callers going the same way one after the other
  friend void PrintTo(const CallerGone& c, std::ostream* os) { *os << c.name; }
};

const std::string kModelsCall = "GET /v1/models HTTP/1.1\r\n\r\n";

// The pipelined row leaves unread octets behind the held call, so the end of the stream comes only
// after them; the hang-up must be noticed all the same.
const CallerGone kCallersGone[] = {
    {.name = "HangUpDuringTheCall", .request = kModelsCall},
    {.name = "HalfCloseThenHangUp",
     .request = "POST /v1/chat/completions HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}",
     .half_close = true},
    {.name = "HangUpWithAPipelinedRequest", .request = kModelsCall + "GET /health HTTP/1.1\r\n\r\n"},
    {.name = "HangUpDuringASecondCall", .request = kModelsCall, .answered_before = 1},
    // The hang-up may reach the service together with the request, before it watches the
    // caller; many callers make that order likely at least once.
    {.name = "HangUpRightAfterSending", .request = kModelsCall, .wait_for_call = false,
     .callers = 20},
};

class CallerGoneTest : public Proxy, public testing::WithParamInterface<CallerGone> {};

TEST_P(CallerGoneTest, DropsTheBackendConnection) {
  const CallerGone& c = GetParam();
  std::atomic<int> calls{0};
  ScriptedBackend backend(rest(), [&](const std::string& raw) {
    // Calls are numbered per caller: each caller's first `answered_before` get their answer.
    const int n = calls++ % (c.answered_before + 1);
    return n < c.answered_before ? ok_models(raw) : std::string(ScriptedBackend::kHold);
  });
  const int per_caller = c.answered_before + 1;
  for (int i = 0; i < c.callers; ++i) {
    // Hanging up is the destruction of this client at the end of the iteration, so it must be
    // declared inside the loop.
    Client client(sock());
    for (int k = 0; k < c.answered_before; ++k) {
      client.send(kModelsCall);
      auto r = read_response(client);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    client.send(c.request);
    if (c.half_close) {
      ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    }
    if (c.wait_for_call) {
      // The backend counts requests across all callers, so the number to wait for grows: with two
      // calls per caller it is 2 after the first and 4 after the second.
      ASSERT_TRUE(backend.wait_for_requests(static_cast<std::size_t>((i + 1) * per_caller)));
    }
  }
  // Every call reached the backend and was dropped; none is left held.
  ASSERT_TRUE(backend.wait_for_closed_while_held(c.callers))
      << backend.closed_while_held() << " of " << c.callers << " dropped";
  EXPECT_EQ(backend.closed_while_held(), c.callers);
  // Health requests are answered by the service itself, so the pipelined one adds no connection
  // here. For the last row this is 20 * 1.
  EXPECT_EQ(backend.connections(), c.callers * per_caller);
  auto r = get(sock(), "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Stopped, the service has written all it will: a warning about a dropped call would be here.
  EXPECT_EQ(service.process().stop(SIGTERM), 0);
  EXPECT_EQ(count_of(log(), "WARN"), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Table, CallerGoneTest, testing::ValuesIn(kCallersGone),
                         [](const auto& info) { return info.param.name; });

TEST_F(Proxy, PipelinedRequestAfterAProxiedCallIsAnswered) {
  ScriptedBackend backend(rest(), ok_models);
  Client c(sock());
  // Both requests go out in one write, so the service may read the second while the first is still
  // being forwarded. Watching the caller for a hang-up must not lose those octets, and the answers
  // must come back in order.
  c.send("GET /v1/models HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
  auto first = read_response(c);
  auto second = read_response(c);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, kModels);
  EXPECT_EQ(second->status, 200);
}

// Each failure: 502 with "Upstream error: " and the description, and exactly one warning with
// the same description.
void expect_failure(Proxy& t, Service& service, const std::string& pattern) {
  auto r = get(service.socket_path(), "/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  ASSERT_EQ(r->body.rfind("Upstream error: ", 0), 0u) << r->body;
  // "Upstream error: " is 16 characters long, so this leaves just the description.
  const std::string description = r->body.substr(16);
  // regex_match needs the whole description to fit the pattern, so callers must escape
  // parentheses.
  EXPECT_TRUE(std::regex_match(description, std::regex(pattern))) << description;
  // The log line may reach the test later than the answer does, so it is waited for before the
  // output is counted.
  EXPECT_TRUE(service.process().wait_for_output("REST proxy error"));
  const std::string log = service.process().stdout_text();
  // The text searched for is built from the answer the caller got, which ties the two together;
  // the line feed at the end rules out anything after the description.
  EXPECT_EQ(count_of(log, " WARN drovik_tramet_ui::api: REST proxy error: " + description + "\n"), 1)
      << log;
  EXPECT_EQ(count_of(log, "WARN"), 1);
  (void)t;
}

TEST_F(Proxy, MissingSocketIsOsError2) {
  // No backend was created, so there is no file at the path and connecting fails with ENOENT,
  // which is 2 on Linux.
  expect_failure(*this, service, R"(No such file or directory \(os error 2\))");
}

TEST_F(Proxy, NobodyListeningIsOsError111) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, rest().c_str());
  // bind creates the socket file, and closing the descriptor doesn't remove it. The path therefore
  // exists with no listener behind it, and connecting gives ECONNREFUSED, which is 111 on Linux,
  // and not the "no such file" of the test above.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  expect_failure(*this, service, R"(Connection refused \(os error 111\))");
}

TEST_F(Proxy, ClosedWithoutAnswer) {
  ScriptedBackend backend(rest(), [](const std::string&) { return std::string(); });
  // Either wording is accepted for this failure.
  expect_failure(*this, service,
                 "connection closed before message completed|operation was canceled");
}

TEST_F(Proxy, MalformedAnswerHead) {
  ScriptedBackend backend(rest(), [](const std::string&) { return std::string("HTTP/1.1 abc\r\n\r\n"); });
  // The wording is left open, but it can't be empty, and since "." doesn't match a line feed it
  // must be a single line.
  expect_failure(*this, service, ".+");
}

TEST_F(Proxy, BrokenAnswerBody) {
  ScriptedBackend backend(rest(), [](const std::string&) {
    // The head promises 100 octets and 10 arrive. The caller still gets a 502 and not the server's
    // 200, which works only because the service reads the whole body before it starts its own
    // answer.
    return std::string("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly ten..");
  });
  expect_failure(*this, service, "error reading a body from connection");
}

TEST_F(Proxy, BrokenChunkedAnswerBody) {
  ScriptedBackend backend(rest(), [](const std::string&) {
    // "zz" isn't a hexadecimal chunk size, so the body breaks at its first line, after a valid
    // head.
    return std::string("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n");
  });
  expect_failure(*this, service, "error reading a body from connection");
}

// A length the server declares is no promise of bytes: storage grows with what arrives, so a
// body that breaks off far short of a huge declared size fails like any other, with one WARN.
TEST_F(Proxy, HugeDeclaredSizesThatBreakOffAreBrokenBodies) {
  // The second length is 2^63 - 1, the largest signed 64-bit value, so adding anything to it would
  // overflow. The chunk size of ten f digits is 2^40 - 1. Reserving such sizes up front would fail
  // or exhaust the memory.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"content-length of 30 GB", "HTTP/1.1 200 OK\r\ncontent-length: 30000000000\r\n\r\n0123456789"},
      {"content-length just below 2^63",
       "HTTP/1.1 200 OK\r\ncontent-length: 9223372036854775807\r\n\r\nabc"},
      {"a chunk of 1 TB", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nffffffffff\r\nabc"},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    // expect_failure wants exactly one warning in the whole log, so each row needs a service of
    // its own; the fixture's would collect them.
    Service fresh;
    ScriptedBackend backend(fresh.rest_socket_path(), [&](const std::string&) { return raw; });
    expect_failure(*this, fresh, "error reading a body from connection");
    // An aborted allocation or a crash would leave a message here.
    EXPECT_EQ(fresh.process().stderr_text(), "");
  }
}

TEST(ProxyPaths, TooLongBackendPathFails) {
  // The service's own socket fits; the backend's, one character longer in name, does not:
  // "rest.sock" is two octets longer than "ui.sock".
  TempDir dir;
  std::string base = dir.path() + "/";
  // A Linux socket path has room for 107 characters and the terminating zero. The suffix takes 22,
  // so the base is padded to 85: the service's own path is then exactly 107 long and the backend's
  // 109. The temporary directory with its slash must not exceed 85 characters, or the unsigned
  // subtraction wraps around and append throws.
  base.append(107 - base.size() - std::string("/drovik_tramet/ui.sock").size(), 'p');
  ProcessOptions p{.binary = service_binary(), .env = {{"DROVIK_SOCKET_DIR", base}, {"NO_COLOR", "1"}}};
  Process process(std::move(p));
  // The start-up line shows that the 107-character path was accepted, so the failure below
  // concerns the backend's path alone.
  ASSERT_TRUE(process.wait_for_output("Tramet UI: unix:")) << process.stderr_text();
  auto r = get(base + "/drovik_tramet/ui.sock", "/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "Upstream error: path must be shorter than SUN_LEN");
  // Stopping the process first makes sure that the log read next is complete.
  EXPECT_EQ(process.stop(SIGTERM), 0);
  EXPECT_NE(process.stdout_text().find("REST proxy error: path must be shorter than SUN_LEN"),
            std::string::npos);
}

}  // namespace
}  // namespace drovik_tramet_ui::testing_support
