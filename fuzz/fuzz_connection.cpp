// Request bytes through the connection layer and the service's own route table, in process.
//
// serve_connection runs on one end of a connected socket pair with the table that
// create_router builds (the page, the static assets and the forwarded routes, whose backend
// socket does not exist, so each forward fails at once), the health route, and a few test
// routes. The input is written to the other end, whose sending side is then shut down, and
// everything that comes back is read to the end. What comes back must be a sequence of whole,
// valid responses and nothing else: never more final responses than the input holds request
// heads, never a byte after an answer that said "connection: close", never a crash or a hang.
//
// An input that asks for "/gone" is served to a caller that hangs up right after sending: the
// route waits for the caller to be gone, and the connection must then end without a crash.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "allocation_watch.hpp"
#include "api/create_router.hpp"
#include "api/route_table.hpp"
#include "api/ui_state.hpp"
#include "http/caller_watch.hpp"
#include "http/framing.hpp"
#include "http/net.hpp"
#include "http/serve_connection.hpp"
#include "oracle_bodies.hpp"
#include "routes/identity.hpp"
#include "templates/template_set.hpp"

namespace {

using namespace drovik_tramet_ui;
namespace bhttp = beast::http;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_connection: %s %s\n", what, detail.c_str());
  std::abort();
}

// Memory grows with the bytes that arrive: an allocation larger than the whole input can
// explain was sized by a number in it (a content-length, a chunk size).
void check_allocations(const fuzz::AllocationWatch& watch, std::size_t input_size) {
  if (fuzz::AllocationWatch::available() && watch.largest() > fuzz::allocation_bound(input_size)) {
    fail("an allocation sized by a declared number:",
         std::to_string(watch.largest()) + " bytes at once for an input of " +
             std::to_string(input_size) + " bytes");
  }
}

std::shared_ptr<const api::RouteTable> make_table() {
  auto loaded = templates::load_templates(TRAMET_FUZZ_TEMPLATE_DIR);
  if (loaded.error) fail("the templates do not load");
  api::UiState state{std::make_shared<const templates::TemplateSet>(std::move(loaded.templates)),
                     std::make_shared<const std::string>("/nonexistent/tramet-fuzz/rest.sock")};
  auto table = std::make_shared<api::RouteTable>(api::create_router(std::move(state)));
  table->add_route("/health", api::MethodTable().get(api::plain(&routes::health_handler)));
  // Reads the body, as the forwarded routes do, and answers with its size.
  table->add_route("/body", api::MethodTable().post(http::AnswerLater(
                                [](api::Request& req) -> net::awaitable<api::Response> {
                                  auto body = co_await api::read_body_argument(req);
                                  if (!body) co_return body.error();
                                  co_return api::make_response(bhttp::status::ok, api::kTextPlain,
                                                               std::to_string(body->size()));
                                })));
  // Asks for the connection to end after its answer.
  table->add_route("/close", api::MethodTable().get(http::AnswerNow([](api::Request&) {
                     auto res = api::make_response(bhttp::status::ok, "", "bye");
                     res.set(bhttp::field::connection, "close");
                     return res;
                   })));
  // Answers once the caller has hung up, as a forward given up does.
  table->add_route("/gone", api::MethodTable().get(http::AnswerLater(
                                [](api::Request& req) -> net::awaitable<api::Response> {
                                  net::steady_timer gone(co_await net::this_coro::executor,
                                                         net::steady_timer::time_point::max());
                                  req.caller->arm([&gone] { gone.cancel(); });
                                  co_await gone.async_wait(net::as_tuple(net::use_awaitable));
                                  req.caller->stop();
                                  co_return api::make_response(bhttp::status::ok, "", "gone");
                                })));
  return table;
}

// The methods of the request heads a plain parse of the input finds, empty lines before each
// skipped and bodies skipped by their framing: an upper bound for the requests the connection
// layer may answer, in order.
std::vector<bhttp::verb> request_heads(std::string_view input) {
  std::vector<bhttp::verb> heads;
  for (;;) {
    input.remove_prefix(http::empty_line_prefix(input));
    if (input.empty()) break;
    bhttp::request_parser<fuzz::DiscardedBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(http::kReadBufferLimit));
    parser.body_limit(boost::none);
    parser.eager(true);
    beast::error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(net::buffer(input.data(), input.size()), ec);
      if (ec == bhttp::error::need_more && parser.is_header_done()) {
        // A body cut short still came with a head.
        ec = {};
        used = input.size();
      }
    } catch (const std::length_error&) {
      break;
    }
    if (parser.is_header_done()) heads.push_back(parser.get().method());
    if (ec || used == 0 || !parser.is_done()) break;
    input.remove_prefix(used);
  }
  return heads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto table = make_table();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  net::io_context io;
  fuzz::AllocationWatch watch;
  // The service's end is adopted as an accepted connection is: non-blocking, held by nobody else.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    fail("socketpair failed");
  }
  net::local::stream_protocol::socket client(io);
  client.assign(net::local::stream_protocol(), ends[0]);
  http::Socket server(io);
  if (server.adopt(ends[1])) fail("adopting the service's end failed");

  net::co_spawn(io, http::serve_connection(std::move(server), table), [](std::exception_ptr e) {
    if (e) fail("serve_connection ended by an exception");
  });
  const bool hang_up = input.find("/gone") != std::string_view::npos;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        co_await net::async_write(client, net::buffer(input.data(), input.size()), use_tuple);
        beast::error_code ignored;
        if (hang_up) {
          client.close(ignored);
        } else {
          client.shutdown(net::socket_base::shutdown_send, ignored);
        }
      },
      net::detached);
  if (hang_up) {
    io.run();
    check_allocations(watch, size);
    return 0;
  }
  std::string out;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        char buf[16384];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(net::buffer(buf), use_tuple);
          const fuzz::AllocationWatch::Paused own_bookkeeping;
          out.append(buf, n);
          if (ec) break;
        }
      },
      net::detached);
  io.run();
  check_allocations(watch, size);

  // Parse what came back: whole responses only.
  const std::vector<bhttp::verb> heads = request_heads(input);
  std::size_t finals = 0;
  std::string_view rest = out;
  while (!rest.empty()) {
    // What the service wrote is judged by the bytes there, not by the length it declares.
    bhttp::response_parser<fuzz::ArrivingBody> parser;
    // The answer to HEAD announces a length it does not carry.
    if (finals < heads.size() && heads[finals] == bhttp::verb::head) parser.skip(true);
    parser.body_limit(boost::none);
    parser.header_limit(1u << 20);
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(net::buffer(rest.data(), rest.size()), ec);
    if (ec || !parser.is_done()) fail("the connection wrote something that is not a whole response");
    rest.remove_prefix(used);
    const auto& res = parser.get();
    if (res.result_int() < 200) continue;  // 100 Continue before a body is read
    ++finals;
    if (res.find(bhttp::field::date) == res.end()) fail("a response without date");
    if (res.find(bhttp::field::content_length) == res.end()) fail("a response without content-length");
    if (!res.keep_alive() && !rest.empty()) fail("bytes after an answer that closed the connection");
  }
  if (finals > heads.size() + 1) fail("more responses than requests");
  return 0;
}
