// Request bytes through the connection layer and the route table, in process.
//
// serve_connection runs on one end of a connected socket pair with a small table of test
// routes; the input is written to the other end, whose sending side is then shut down, and
// everything that comes back is read to the end. What comes back must be a sequence of whole,
// valid responses and nothing else: never more final responses than the input holds request
// heads, never a byte after an answer that said "connection: close", never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/route_table.hpp"
#include "http/net.hpp"
#include "http/serve_connection.hpp"

namespace {

using namespace drovik_tramet_ui;
namespace bhttp = beast::http;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_connection: %s\n", what);
  std::abort();
}

// A handler from a coroutine, whichever form the table's handler type takes.
template <typename H = api::Handler, typename F>
H waiting(F f) {
  if constexpr (std::is_constructible_v<H, F>) {
    return H(std::move(f));
  } else {
    H h;
    h.later = std::move(f);
    return h;
  }
}

std::shared_ptr<const api::RouteTable> make_table() {
  auto table = std::make_shared<api::RouteTable>();
  table->add_route("/", api::MethodTable().get(waiting(
                            [](api::Request&) -> net::awaitable<api::Response> {
                              co_return api::make_response(bhttp::status::ok, api::kTextPlain,
                                                           "root");
                            })));
  // Reads the body, as the forwarded routes do, and answers with its size.
  table->add_route("/body", api::MethodTable().post(waiting(
                                [](api::Request& req) -> net::awaitable<api::Response> {
                                  auto body = co_await api::read_body_argument(req);
                                  if (!body) co_return body.error();
                                  co_return api::make_response(bhttp::status::ok, api::kTextPlain,
                                                               std::to_string(body->size()));
                                })));
  // Asks for the connection to end after its answer.
  table->add_route("/close", api::MethodTable().get(waiting(
                                 [](api::Request&) -> net::awaitable<api::Response> {
                                   auto res = api::make_response(bhttp::status::ok, "", "bye");
                                   res.set(bhttp::field::connection, "close");
                                   co_return res;
                                 })));
  table->add_route("/static/*path", api::MethodTable().get(waiting(
                                        [](api::Request& req) -> net::awaitable<api::Response> {
                                          co_return api::make_response(
                                              bhttp::status::ok, "", req.path_param);
                                        })));
  return table;
}

// The methods of the request heads a plain parse of the input finds, bodies skipped by their
// framing: an upper bound for the requests the connection layer may answer, in order.
std::vector<bhttp::verb> request_heads(std::string_view input) {
  std::vector<bhttp::verb> heads;
  while (!input.empty()) {
    bhttp::request_parser<bhttp::string_body> parser;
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
  net::local::stream_protocol::socket client(io), server(io);
  net::local::connect_pair(client, server);

  net::co_spawn(io, http::serve_connection(std::move(server), table), [](std::exception_ptr e) {
    if (e) fail("serve_connection ended by an exception");
  });
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        co_await net::async_write(client, net::buffer(input.data(), input.size()), use_tuple);
        beast::error_code ignored;
        client.shutdown(net::socket_base::shutdown_send, ignored);
      },
      net::detached);
  std::string out;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        char buf[16384];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(net::buffer(buf), use_tuple);
          out.append(buf, n);
          if (ec) break;
        }
      },
      net::detached);
  io.run();

  // Parse what came back: whole responses only.
  const std::vector<bhttp::verb> heads = request_heads(input);
  std::size_t finals = 0;
  std::string_view rest = out;
  while (!rest.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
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
