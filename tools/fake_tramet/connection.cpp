#include "connection.hpp"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

namespace drovik_tramet_ui::fake_tramet {
namespace {

namespace http = beast::http;
namespace ui_http = ::drovik_tramet_ui::http;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = std::uint64_t{256} << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// Largest chunk of a chunked answer; smaller bodies are cut into four pieces.
constexpr std::size_t kMaxChunk = 64 * 1024;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Counts a value up for as long as the guard lives.
class Gauge {
 public:
  explicit Gauge(std::atomic<std::uint64_t>& value) : value_(value) { ++value_; }
  ~Gauge() { --value_; }
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

 private:
  std::atomic<std::uint64_t>& value_;
};

// A connection task that ends by an exception only loses its own connection; the server goes
// on and nothing is reported.
void on_connection_end(std::exception_ptr) {}

struct Incoming {
  http::request<http::string_body> request;
  std::string raw;  // the message exactly as it arrived: request line, headers, body
};

enum class ReadEnd { message, closed, failed };

bool wants_continue(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  return header.version() >= 11 &&
         beast::iequals(header[http::field::expect], "100-continue");
}

// Reads the next request from `socket`. `buffer` holds bytes read but not yet parsed; it starts
// at the first byte of the next message and keeps what follows the message (pipelining).
// `chunk` is the connection's read area, made on its first read and left uninitialised: bytes are
// read into it and appended to `buffer`, so a read costs the bytes it brings, not a zero-filled
// 64 KiB.
net::awaitable<ReadEnd> read_request(Socket& socket, std::string& buffer,
                                     std::unique_ptr<char[]>& chunk, Incoming& out,
                                     beast::error_code& error) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  std::size_t parsed = 0;
  bool continue_sent = false;
  for (;;) {
    if (parsed < buffer.size()) {
      beast::error_code ec;
      const std::size_t used =
          parser.put(net::buffer(buffer.data() + parsed, buffer.size() - parsed), ec);
      parsed += used;
      if (ec && ec != http::error::need_more) {
        error = ec;
        co_return ReadEnd::failed;
      }
      if (parser.is_done()) {
        out.raw = buffer.substr(0, parsed);
        buffer.erase(0, parsed);
        out.request = parser.release();
        co_return ReadEnd::message;
      }
      if (!ec && used > 0) {
        // The header is complete; a client that waits for permission gets it before its body.
        if (parser.is_header_done() && !continue_sent && parsed == buffer.size() &&
            wants_continue(parser)) {
          continue_sent = true;
          constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, _] = co_await net::async_write(socket, net::buffer(kContinue), use_tuple);
          if (wec) co_return ReadEnd::closed;
        }
        continue;
      }
    }
    if (!chunk) chunk.reset(new char[kReadChunk]);
    auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk.get(), kReadChunk), use_tuple);
    buffer.append(chunk.get(), n);
    if (!ec) continue;
    if (ec != net::error::eof || !parser.got_some()) co_return ReadEnd::closed;
    beast::error_code eof_ec;
    parser.put_eof(eof_ec);
    if (!eof_ec && parser.is_done()) {
      out.raw = buffer.substr(0, parsed);
      buffer.erase(0, parsed);
      out.request = parser.release();
      co_return ReadEnd::message;
    }
    error = eof_ec ? eof_ec : beast::error_code(http::error::partial_message);
    co_return ReadEnd::failed;
  }
}

net::awaitable<beast::error_code> write_raw(Socket& socket, std::string_view bytes) {
  auto [ec, _] = co_await net::async_write(socket, net::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return ec;
}

net::awaitable<void> pause(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) co_return;
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

// True when the caller has hung up: both directions of the connection are shut, or it is
// broken. A caller that only shut its sending side still waits for the answer.
bool hung_up(Socket& socket) {
  pollfd state{socket.native_handle(), 0, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

net::awaitable<beast::error_code> wait_for_error(Socket& socket) {
  auto [ec] = co_await socket.async_wait(Socket::wait_error, use_tuple);
  co_return ec;
}

// Waits out the request's delay, or less when the caller hangs up meanwhile; returns true
// then. Only a hang-up ends the wait: bytes of a pipelined request or a half-close do not
// wake a wait for an error, so they wait for their turn as before.
net::awaitable<bool> delay_unless_hung_up(Socket& socket, std::chrono::milliseconds duration) {
  if (duration.count() <= 0) co_return false;
  using net::experimental::awaitable_operators::operator||;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    net::steady_timer timer(co_await net::this_coro::executor, deadline);
    const auto ended = co_await (timer.async_wait(use_tuple) || wait_for_error(socket));
    if (ended.index() == 0) co_return false;  // the delay is over
    if (hung_up(socket)) co_return true;
    if (std::get<1>(ended)) {
      // The wait itself failed: wait out the rest of the delay without watching.
      co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      co_return false;
    }
  }
}

void close_socket(Socket& socket) {
  beast::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Closes after an error answer without resetting the connection: unread request bytes would
// make the kernel send a reset that can destroy the answer before the client reads it.
net::awaitable<void> drain_and_close(Socket& socket) {
  constexpr std::size_t kDrainLimit = 1 << 20;
  beast::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  std::string sink(kReadChunk, '\0');
  for (std::size_t drained = 0; drained < kDrainLimit;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), use_tuple);
    if (ec) break;
    drained += n;
  }
  socket.close(ignored);
}

bool has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

std::string reason_phrase(unsigned status) {
  const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  return reason == "<unknown-status>" ? std::string("Unknown") : std::string(reason);
}

std::vector<std::string_view> split_body(std::string_view body) {
  std::vector<std::string_view> pieces;
  const std::size_t size = std::min(kMaxChunk, std::max<std::size_t>(1, (body.size() + 3) / 4));
  for (std::size_t i = 0; i < body.size(); i += size) pieces.push_back(body.substr(i, size));
  return pieces;
}

// An HTTP/1.0 client gets a 1.0 answer, so that keep-alive is announced the way it expects.
template <class Message>
void set_common_headers(Message& res, const Reply& reply, bool keep_alive, unsigned version) {
  res.version(version >= 11 ? 11 : 10);
  res.result(reply.status);
  if (http::int_to_status(reply.status) == http::status::unknown) {
    res.reason(reason_phrase(reply.status));
  }
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
}

// Writes `reply` framed by content-length, or chunked when it is an event stream or the plan
// asks for it and the client speaks HTTP/1.1.
net::awaitable<beast::error_code> send_reply(Socket& socket, Reply& reply, const Plan& plan,
                                             bool head, bool keep_alive, unsigned version) {
  const bool bodiless = has_no_body(reply.status);
  const bool chunked = !bodiless && version >= 11 && (plan.chunked || !reply.stream.empty());
  if (!chunked && !reply.stream.empty()) {
    for (const auto& piece : reply.stream) reply.body += piece;
    reply.stream.clear();
  }

  if (!chunked) {
    http::response<http::string_body> res;
    set_common_headers(res, reply, keep_alive, version);
    if (!bodiless) res.content_length(reply.body.size());
    if (!head && !bodiless) res.body() = std::move(reply.body);
    auto [ec, _] = co_await http::async_write(socket, res, use_tuple);
    co_return ec;
  }

  http::response<http::empty_body> res;
  set_common_headers(res, reply, keep_alive, version);
  res.chunked(true);
  if (plan.chunked) res.set(http::field::trailer, "x-fake-trailer");
  http::response_serializer<http::empty_body> serializer(res);
  if (auto [ec, _] = co_await http::async_write_header(socket, serializer, use_tuple); ec) {
    co_return ec;
  }
  if (head) co_return beast::error_code{};

  std::vector<std::string_view> pieces;
  if (reply.stream.empty()) {
    pieces = split_body(reply.body);
  } else {
    pieces.assign(reply.stream.begin(), reply.stream.end());
  }
  bool first = true;
  for (const auto piece : pieces) {
    if (piece.empty()) continue;
    if (!first) co_await pause(plan.chunk_delay);
    first = false;
    auto [ec, _] = co_await net::async_write(
        socket, http::make_chunk(net::const_buffer(piece.data(), piece.size())), use_tuple);
    if (ec) co_return ec;
  }
  if (plan.chunked) {
    http::fields trailer;
    trailer.set("x-fake-trailer", "done");
    auto [ec, _] = co_await net::async_write(socket, http::make_chunk_last(trailer), use_tuple);
    co_return ec;
  }
  auto [ec, _] = co_await net::async_write(socket, http::make_chunk_last(), use_tuple);
  co_return ec;
}

// Splits an origin-form or absolute-form target into path and query.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      target.remove_prefix(scheme.size());
      const auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
    }
  }
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (path.empty()) path = "/";
  return {path, query};
}

Reply forced_reply(const Plan& plan) {
  const unsigned status = *plan.status;
  Reply reply;
  if (plan.body) {
    reply.body = *plan.body;
    reply.content_type = std::string(kTextPlain);
  } else if (plan.size) {
    reply.body.resize(*plan.size);
    for (std::uint64_t i = 0; i < *plan.size; ++i) reply.body[i] = pattern_byte(i);
    reply.content_type = "application/octet-stream";
  } else {
    reply = error_reply(status, "Status " + std::to_string(status) + " was asked for by the query.",
                        status >= 500 ? "server_error" : "invalid_request_error", std::nullopt,
                        "fake_status");
  }
  reply.status = status;
  if (plan.content_type) reply.content_type = *plan.content_type;
  return reply;
}

Reply pattern_reply(const Plan& plan) {
  Reply reply;
  reply.content_type = plan.content_type.value_or("application/octet-stream");
  reply.body.resize(*plan.size);
  for (std::uint64_t i = 0; i < *plan.size; ++i) reply.body[i] = pattern_byte(i);
  return reply;
}

void log_line(const ServerState& state, std::string_view method, std::string_view target,
              std::string_view outcome) {
  if (!state.verbose) return;
  std::string line = "fake_tramet: ";
  line.append(method).append(" ").append(target).append(" -> ").append(outcome).append("\n");
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

ui_http::StartConnections serve_substitute(std::shared_ptr<ServerState> state) {
  return [state = std::move(state)](net::io_context& loop, std::vector<ui_http::Socket>& sockets,
                                    ui_http::EndedConnections& ended) {
    for (ui_http::Socket& socket : sockets) {
      ++state->stats.connections;
      ++state->stats.open;
      net::co_spawn(loop, serve_connection(std::move(socket), state),
                    [&ended](std::exception_ptr failure) {
                      ended.add_one();
                      on_connection_end(failure);
                    });
    }
  };
}

net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<ServerState> state) {
  // The connection was counted as open when its task was started; the count drops when the
  // task ends.
  struct OpenCount {
    Stats& stats;
    ~OpenCount() { --stats.open; }
  } open_count{state->stats};

  std::string buffer;
  std::unique_ptr<char[]> chunk;
  for (;;) {
    Incoming incoming;
    beast::error_code read_error;
    const ReadEnd end = co_await read_request(socket, buffer, chunk, incoming, read_error);
    if (end == ReadEnd::closed) {
      close_socket(socket);
      co_return;
    }
    if (end == ReadEnd::failed) {
      const unsigned status = read_error == http::error::header_limit ? 431
                              : read_error == http::error::body_limit ? 413
                                                                      : 400;
      Reply reply = error_reply(status, "Bad request: " + read_error.message() + ".");
      co_await send_reply(socket, reply, Plan{}, false, false, 11);
      log_line(*state, "?", "?", std::to_string(status) + " (" + read_error.message() + ")");
      co_await drain_and_close(socket);
      co_return;
    }

    ++state->stats.requests;
    Gauge inflight(state->stats.inflight);
    const auto& request = incoming.request;
    const std::string_view target = request.target();
    const auto [path, query_text] = split_target(target);
    const QueryParams query = parse_query(query_text);
    const bool head = request.method() == http::verb::head;
    const bool keep_alive = request.keep_alive();

    Plan plan;
    // The control routes stay reachable whatever --mode makes of everything else.
    if (!path.starts_with("/_fake/")) (void)apply_params(state->default_mode, plan);
    Reply reply;
    bool plan_ok = true;
    if (auto applied = apply_params(query, plan); !applied) {
      plan = Plan{};
      plan_ok = false;
      reply = error_reply(400, applied.error().description + ".", "invalid_request_error",
                          std::nullopt, "bad_fake_parameter");
    }

    std::string_view method = request.method_string();
    if (co_await delay_unless_hung_up(socket, plan.delay)) {
      log_line(*state, method, target, "caller hung up during the delay");
      close_socket(socket);
      co_return;
    }

    switch (plan.fault) {
      case Fault::none:
      case Fault::echo:
      case Fault::eof_body:
        break;
      case Fault::close:
        log_line(*state, method, target, "closed without answer");
        close_socket(socket);
        co_return;
      case Fault::malformed:
        co_await write_raw(socket, "HTTP/1.1 abc\r\n\r\n");
        log_line(*state, method, target, "malformed head");
        close_socket(socket);
        co_return;
      case Fault::broken_body:
        co_await write_raw(socket,
                           "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n"
                           "\r\n0123456789");
        log_line(*state, method, target, "broken body");
        close_socket(socket);
        co_return;
      case Fault::close_after_head:
        co_await write_raw(socket,
                           "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n"
                           "\r\n");
        log_line(*state, method, target, "closed after head");
        close_socket(socket);
        co_return;
      case Fault::partial_head:
        co_await write_raw(socket, "HTTP/1.1 200 OK\r\ncontent-type: text/pl");
        log_line(*state, method, target, "partial head");
        close_socket(socket);
        co_return;
      case Fault::bad_chunk:
        co_await write_raw(socket,
                           "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: "
                           "chunked\r\n\r\n5\r\nhello\r\nzz\r\n");
        log_line(*state, method, target, "bad chunk");
        close_socket(socket);
        co_return;
    }

    if (!plan_ok) {
      // The 400 built above stands.
    } else if (plan.fault == Fault::echo) {
      reply.status = 200;
      reply.content_type = "text/plain";
      reply.body = std::move(incoming.raw);
    } else if (plan.status) {
      reply = forced_reply(plan);
    } else if (plan.size) {
      reply = pattern_reply(plan);
    } else {
      const RouteRequest route_request_values{request.method(), path, query,
                                              request[http::field::content_type], request.body()};
      try {
        reply = route_request(route_request_values, *state);
      } catch (const std::exception& e) {
        reply = error_reply(500, std::string("The server failed: ") + e.what(), "server_error");
      }
    }
    for (const auto& header : plan.headers) reply.headers.push_back(header);

    if (plan.interim && request.version() >= 11) {
      constexpr std::string_view kInterim =
          "HTTP/1.1 100 Continue\r\n\r\n"
          "HTTP/1.1 103 Early Hints\r\nlink: </static/app.css>; rel=preload; as=style\r\n\r\n";
      if (co_await write_raw(socket, kInterim)) {
        close_socket(socket);
        co_return;
      }
    }

    if (plan.fault == Fault::eof_body) {
      // No content-length and no chunking: the body ends where the connection does.
      std::string head_text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                              reason_phrase(reply.status) + "\r\ncontent-type: " +
                              reply.content_type + "\r\n";
      for (const auto& [name, value] : reply.headers) head_text += name + ": " + value + "\r\n";
      head_text += "connection: close\r\n\r\n";
      std::string body = reply.body;
      for (const auto& piece : reply.stream) body += piece;
      co_await write_raw(socket, head_text);
      if (!head) co_await write_raw(socket, body);
      log_line(*state, method, target, std::to_string(reply.status) + " ended by close");
      close_socket(socket);
      co_return;
    }

    const beast::error_code write_error =
        co_await send_reply(socket, reply, plan, head, keep_alive, request.version());
    log_line(*state, method, target, std::to_string(reply.status));
    if (write_error || !keep_alive) {
      beast::error_code ignored;
      socket.shutdown(Socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace drovik_tramet_ui::fake_tramet
