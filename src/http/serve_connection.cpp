#include "http/serve_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/caller_watch.hpp"
#include "http/connection_body.hpp"
#include "http/dispatch.hpp"
#include "http/field_values.hpp"
#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/read_message.hpp"

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = beast::http;

// Blocks of a sent body freed in one turn of the event loop (at most 8 MiB).
constexpr std::size_t kBlocksFreedPerTurn = 8;

// What a connection reuses from answer to answer: the head being written and the parts of
// the gathered send.
struct Outgoing {
  std::string head;
  std::vector<net::const_buffer> parts;
};

// Lays out one response in `out`: its head, then its body straight from the response,
// without a copy.
void lay_out(Outgoing& out, const Response& res, bool keep_alive, unsigned request_version) {
  write_response_head(out.head, res, keep_alive, request_version, current_http_date());
  out.parts.clear();
  out.parts.push_back(net::buffer(out.head));
  res.body().append_parts(out.parts);
}

// Writes one of the connection layer's own answers, which end the connection.
net::awaitable<beast::error_code> write_response(Socket& socket, Outgoing& out,
                                                 const Response& res, bool keep_alive,
                                                 unsigned request_version) {
  lay_out(out, res, keep_alive, request_version);
  co_return co_await send_all(socket, out.parts);
}

}  // namespace

net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                      ConnectionMover* mover) {
  beast::flat_buffer buffer(kReadBufferLimit);
  buffer.reserve(kReadBufferStart);
  Outgoing out;
  // Watches the caller during forwarded calls; every read of the connection goes through it.
  CallerWatch watch(socket, buffer);
  bool linger = false;
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kReadBufferLimit));
    parser.body_limit(boost::none);  // the body limit applies when a handler reads the body
    beast::error_code ec = co_await read_message(watch, buffer, parser, ReadUntil::header);
    if (ec == bhttp::error::end_of_stream) break;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::connection_reset) break;
      if (!parser.got_some() && buffer.size() == 0 && ec != bhttp::error::header_limit) break;
      co_await write_response(socket, out, layer_answer(status_for_head_error(ec)), false, 11);
      linger = true;
      break;
    }
    auto& req = parser.get();
    if (const auto refusal = framing_problem(req)) {
      co_await write_response(socket, out, layer_answer(*refusal), false, 11);
      linger = true;
      break;
    }

    ConnectionBody body(socket, buffer, parser, watch);
    Request request{req.method(), req.method_string(), req.target(), req.version(),
                    req.base(), body, {}, &watch};
    Response res;
    if (const AnswerLater* later = answer_at_once(*router, request, res)) {
      res = co_await (*later)(request);
      finish_response(res, request.method);
    }
    if (watch.gone()) break;

    bool keep_alive = req.keep_alive() && !body.failed() &&
                      !has_token(res, bhttp::field::connection, "close");
    // A body nobody read is consumed before the next request, so its bytes are never parsed as
    // one. After a 100-continue expectation the client may never send it, so close instead.
    const bool unread_body = !parser.is_done() && !body.asked();
    if (unread_body) {
      const auto length = parser.content_length();
      if ((length && *length > kUnreadBodyLimit) ||
          has_token(req, bhttp::field::expect, "100-continue")) {
        keep_alive = false;
      }
    }
    // An answer the socket takes at once is written without a coroutine.
    lay_out(out, res, keep_alive, req.version());
    const bool heavy =
        parser.content_length().value_or(0) + res.body().size() >= kHeavyExchange;
    GatheredSend unsent(out.parts);
    beast::error_code write_ec = send_at_once(socket, unsent);
    if (!write_ec && !unsent.empty()) write_ec = co_await send_rest(socket, unsent);
    // A large relayed body gives its memory back a slice at a time, a turn of the loop each:
    // unmapping a gigabyte's blocks at once holds the loop for most of a second.
    while (res.body().release_blocks(kBlocksFreedPerTurn) > 0) {
      co_await net::post(socket.get_executor(), net::use_awaitable);
    }
    if (write_ec) break;
    if (!keep_alive) {
      linger = !parser.is_done();
      break;
    }
    if (unread_body) {
      parser.body_limit(kUnreadBodyLimit);
      if (co_await read_message(watch, buffer, parser, ReadUntil::message)) break;
    }
    // A body may have grown the buffer; an idle connection goes back to the starting size.
    if (buffer.size() == 0 && buffer.capacity() > kReadBufferStart) {
      buffer.shrink_to_fit();
      buffer.reserve(kReadBufferStart);
    }
    if (heavy && mover != nullptr && buffer.size() == 0 && mover->move(socket, router)) co_return;
  }
  // A client refused in the middle of sending (a body over the limit, a bad head) may still be
  // writing; closing now would make its writes fail before it reads the answer, and a proxy in
  // front would turn that answer into its own error. So the sending side is shut, which tells
  // the client that nothing more comes, and what the client still sends is read and dropped
  // until it closes or sends more than any request could hold. Otherwise closing the socket,
  // as the task's end does, shuts both sides at once.
  if (linger) {
    beast::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
    std::size_t dropped = 0;
    while (dropped < kLingerLimit) {
      buffer.clear();
      auto [read_ec, n] = co_await socket.async_read_some(buffer.prepare(kReadBufferStart), use_tuple);
      if (read_ec) break;
      dropped += n;
    }
  }
}

void on_connection_end(std::exception_ptr failure) {
  if (!failure) return;
  std::string text = "drovik_tramet_ui: a connection task failed unexpectedly";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text.append(": ");
    text.append(e.what());
  } catch (...) {
  }
  text.push_back('\n');
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace drovik_tramet_ui::http
