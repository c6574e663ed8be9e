// The proxy client reading an answer from the Tramet server.
//
// An in-process backend accepts the forward's connection on a Unix socket, reads its request
// head and writes the fuzz input as the answer, then closes. The exchange must end either
// with a one-line failure or with a response that, finished as the route table and the
// connection layer finish it, goes out as exactly one valid, final HTTP/1.1 message carrying
// the collected body: a client reading it must find the next message right after it.
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "allocation_watch.hpp"
#include "api/route_table.hpp"
#include "http/client.hpp"
#include "http/framing.hpp"
#include "http/net.hpp"
#include "oracle_bodies.hpp"

namespace {

using namespace drovik_tramet_ui;
namespace bhttp = beast::http;
using Protocol = net::local::stream_protocol;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_proxy_answer: %s %s\n", what, detail.c_str());
  std::abort();
}

struct Backend {
  net::io_context io;
  std::string path;
  std::optional<Protocol::acceptor> acceptor;

  Backend() {
    char dir[] = "/tmp/fuzz-proxy-XXXXXX";
    if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
    path = std::string(dir) + "/rest.sock";
    acceptor.emplace(io, Protocol::endpoint(path));
  }
};

Backend& backend() {
  static Backend* b = new Backend();  // lives for the whole run
  return *b;
}

net::awaitable<void> answer_once(std::string_view answer) {
  auto [ec, socket] = co_await backend().acceptor->async_accept(use_tuple);
  if (ec) co_return;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto [rec, n] = co_await socket.async_read_some(net::buffer(buf), use_tuple);
    request.append(buf, n);
    if (rec) break;
  }
  co_await net::async_write(socket, net::buffer(answer.data(), answer.size()), use_tuple);
  beast::error_code ignored;
  socket.shutdown(Protocol::socket::shutdown_send, ignored);
  // Hold the connection until the forward lets go of it.
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(net::buffer(buf), use_tuple);
    if (rec) break;
  }
}

// The response as the route table and the connection layer finish it for the caller.
api::Response finished(api::Response res, bhttp::verb method) {
  http::finish_response(res, method);
  res.version(11);
  res.set(bhttp::field::date, "Thu, 01 Jan 1970 00:00:00 GMT");
  return res;
}

void check_wire(const api::Response& res, bhttp::verb method) {
  if (res.result_int() < 200) {
    fail("an interim status was relayed as the answer", std::to_string(res.result_int()));
  }
  const api::Response out = finished(res, method);
  // Beast reads such a message by its length, but HTTP/1.1 lets transfer-encoding win, so
  // another client would read to the end of the connection.
  if (out.find(bhttp::field::transfer_encoding) != out.end() &&
      out.find(bhttp::field::content_length) != out.end()) {
    fail("the relayed answer carries both transfer-encoding and content-length");
  }
  const std::string sentinel = "HTTP/1.1 204 No Content\r\ndate: x\r\n\r\n";
  std::ostringstream serialized;
  serialized << out;
  const std::string wire = serialized.str() + sentinel;
  // A length the relayed head declares wrongly is a message that does not end, not an
  // allocation of that size here.
  bhttp::response_parser<fuzz::ArrivingBody> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1u << 24);
  parser.eager(true);
  if (method == bhttp::verb::head) parser.skip(true);
  beast::error_code ec;
  const std::size_t used = parser.put(net::buffer(wire), ec);
  if (ec) fail("the relayed answer is not one valid message", ec.message());
  if (!parser.is_done()) fail("the relayed answer ends before the length it declares");
  if (wire.compare(used, std::string::npos, sentinel) != 0) {
    fail("the relayed answer's framing does not end where the message does");
  }
  if (method != bhttp::verb::head && parser.get().body() != res.body()) {
    fail("the caller would read another body than the one collected");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer_text(reinterpret_cast<const char*>(data), size);
  // Every seventh length is asked for with HEAD, whose answer has no body to read.
  const bhttp::verb method = size % 7 == 3 ? bhttp::verb::head : bhttp::verb::get;
  Backend& b = backend();
  // The request as the forwarding handler builds it.
  http::OutgoingRequest request;
  http::start_request_head(request.head, bhttp::to_string(method), "/v1/models");
  http::RequestHeadFields{request.head}.insert("accept", "application/json");
  http::end_request_head(request.head, std::nullopt);
  request.head_method = method == bhttp::verb::head;

  std::optional<std::optional<http::Failure>> outcome;
  api::Response answer;
  fuzz::AllocationWatch watch;
  net::co_spawn(b.io, answer_once(answer_text), net::detached);
  net::co_spawn(
      b.io,
      [&]() -> net::awaitable<void> {
        outcome = co_await http::exchange_unix(b.path, request, nullptr, answer);
      },
      [](std::exception_ptr e) {
        if (e) fail("the exchange ended by an exception");
      });
  b.io.run();
  b.io.restart();
  // The answer's body is collected as it arrives: an allocation larger than the whole answer
  // can explain was sized by a number in it (its content-length, a chunk size).
  if (fuzz::AllocationWatch::available() && watch.largest() > fuzz::allocation_bound(size)) {
    fail("an allocation sized by a declared number:",
         std::to_string(watch.largest()) + " bytes at once for an answer of " +
             std::to_string(size) + " bytes");
  }

  if (!outcome) fail("the exchange never finished");
  if (!*outcome) {
    check_wire(answer, method);
  } else {
    const std::string& d = (*outcome)->description;
    if (d.empty() || d.find('\n') != std::string::npos) fail("failure text is not one line", d);
  }
  return 0;
}
