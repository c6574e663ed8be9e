#include "http/serve_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>

#include "http/dispatch.hpp"
#include "http/field_values.hpp"
#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/read_message.hpp"

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = beast::http;
using Parser = bhttp::request_parser<PayloadBody>;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A wait for the caller's socket to become readable, queued while a call is forwarded and
// often still queued after it: it then holds the connection's wait for the next request.
struct ReadableWait {
  // The connection's next read, once it waits. (Set with `emplace`: Boost 1.81's move
  // assignment of a completion handler recurses.)
  std::optional<net::any_completion_handler<void(beast::error_code)>> resume;
};

// What a watch of the caller shares with the waits it leaves on the socket. A wait may complete
// after its call, or even its connection, has ended; it then finds the watch inactive (or
// itself replaced) and does nothing. The waits own what they hold, the watch only points at
// them, so a connection that is torn down with a wait still queued leaves no cycle behind.
struct CallerWatch {
  std::function<void()> on_gone;
  class ConnectionBody* body = nullptr;  // the request being watched, while `active`
  ReadableWait* readable = nullptr;      // the wait for readability still queued, if any
  unsigned epoch = 0;                    // advanced when the waits on the socket are cancelled
  bool active = false;
};

// The accepted connection as `read_message` reads it.
struct CallerStream {
  Socket& socket;
  std::shared_ptr<CallerWatch>& watch;
};

// A read through the event loop, or, behind a wait for readability that a forwarded call left
// queued, that wait and then a `recv` at once: a read queued behind the wait would complete
// one turn of the loop later.
net::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(CallerStream& stream,
                                                                      net::mutable_buffer into) {
  if (stream.watch && stream.watch->readable) {
    ReadableWait* wait = stream.watch->readable;
    auto [ec] = co_await net::async_initiate<decltype(use_tuple), void(beast::error_code)>(
        [wait](auto handler) { wait->resume.emplace(std::move(handler)); }, use_tuple);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    co_return co_await receive_some(stream.socket, into);
  }
  auto result = co_await stream.socket.async_read_some(into, use_tuple);
  stream.socket.waited();
  co_return result;
}

// The request body, read from the connection only when a handler asks for it.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, Parser& parser,
                 std::shared_ptr<CallerWatch>& watch)
      : socket_(socket), buffer_(buffer), parser_(parser), watch_(watch) {}
  ConnectionBody(const ConnectionBody&) = delete;
  ConnectionBody& operator=(const ConnectionBody&) = delete;
  ~ConnectionBody() override {
    if (watching_) stop_watching();
  }

  net::awaitable<BodyResult> read(std::size_t limit) override {
    asked_ = true;
    if (auto length = parser_.content_length(); length && *length > limit) {
      failed_ = true;
      co_return BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
    }
    if (!parser_.is_done() && parser_.get().version() >= 11 &&
        has_token(parser_.get(), bhttp::field::expect, "100-continue")) {
      const std::array<net::const_buffer, 1> interim{net::buffer(kContinue)};
      if (const beast::error_code ec = co_await send_all(socket_, interim)) {
        failed_ = true;
        co_return BodyFailure{bhttp::status::bad_request, ec.message()};
      }
    }
    parser_.body_limit(limit);
    CallerStream stream{socket_, watch_};
    const beast::error_code ec = co_await read_message(stream, buffer_, parser_, ReadUntil::message);
    if (ec) {
      failed_ = true;
      if (ec == bhttp::error::body_limit) {
        co_return BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
      }
      co_return BodyFailure{bhttp::status::bad_request, ec.message()};
    }
    co_return std::move(parser_.get().body()).take_text();
  }

  // A caller that shut down its sending side has only finished sending and still reads; it is
  // gone once the connection is hung up (both sides shut) or broken. The watch is a wait on the
  // event loop for the socket to become readable (bytes, a half-close, a hang-up), and once it
  // has, for a hang-up. Queuing a wait re-arms the socket's registration, so a hang-up that came
  // with the request, before this call, is reported as well.
  void watch_caller(std::function<void()> on_gone) override {
    if (!watch_) watch_ = std::make_shared<CallerWatch>();
    CallerWatch& watch = *watch_;
    watch.on_gone = std::move(on_gone);
    watch.body = this;
    watch.active = true;
    watching_ = true;
    if (buffer_.size() > 0) {
      // More bytes are here already (a pipelined request): only a hang-up tells.
      wait_for_hang_up();
    } else if (watch.readable == nullptr) {
      wait_for_readable();
    }
    // Otherwise the wait that an earlier call on this connection left is still queued: nothing
    // has happened on the socket since, and it serves this call as well.
  }

  void stop_watching() override {
    watching_ = false;
    CallerWatch& watch = *watch_;
    watch.active = false;
    watch.body = nullptr;
    watch.on_gone = nullptr;
    if (hang_up_wait_) {
      // A wait for a hang-up would keep every later read of this socket from being tried at
      // once (the event loop queues reads behind it), so it goes; cancelling ends a wait for
      // readability too. A wait for readability alone stays: the next read takes it over.
      hang_up_wait_ = false;
      beast::error_code ignored;
      socket_.cancel(ignored);
      ++watch.epoch;
      watch.readable = nullptr;
    }
  }

  bool caller_gone() const override { return caller_gone_; }

  bool asked() const { return asked_; }
  bool failed() const { return failed_; }

 private:
  void wait_for_readable() {
    auto wait = std::make_unique<ReadableWait>();
    watch_->readable = wait.get();
    socket_.async_wait(Socket::wait_read, [watch = watch_, epoch = watch_->epoch,
                                           wait = std::move(wait)](const beast::error_code& ec) {
      if (watch->epoch != epoch || watch->readable != wait.get()) return;  // cancelled
      watch->readable = nullptr;
      if (wait->resume) {
        // The call is over and the connection waits for its next request.
        net::any_completion_handler<void(beast::error_code)> resume(std::move(*wait->resume));
        wait->resume.reset();
        std::move(resume)(ec);
        return;
      }
      if (ec || !watch->active) return;
      // Something changed on the caller's side during the call; only a hang-up ends it.
      if (watch->body->hung_up()) {
        watch->body->gone();
      } else {
        watch->body->wait_for_hang_up();
      }
    });
  }

  void wait_for_hang_up() {
    hang_up_wait_ = true;
    socket_.async_wait(Socket::wait_error, [watch = watch_, epoch = watch_->epoch](
                                               const beast::error_code& ec) {
      if (watch->epoch != epoch || ec || !watch->active) return;
      watch->body->gone();
    });
  }

  void gone() {
    CallerWatch& watch = *watch_;
    watch.active = false;
    caller_gone_ = true;
    std::function<void()> on_gone = std::move(watch.on_gone);
    if (on_gone) on_gone();
  }

  // True when both directions of the connection are shut, or it is broken.
  bool hung_up() const {
    pollfd state{socket_.native_handle(), 0, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::shared_ptr<CallerWatch>& watch_;
  bool asked_ = false;
  bool failed_ = false;
  bool caller_gone_ = false;
  bool watching_ = false;
  bool hang_up_wait_ = false;
};

// What a connection reuses from answer to answer: the head being written and the parts of
// the gathered send.
struct Outgoing {
  std::string head;
  std::vector<net::const_buffer> parts;
};

// Writes one response; the body goes out straight from the response, without a copy.
net::awaitable<beast::error_code> write_response(Socket& socket, Outgoing& out,
                                                 const Response& res, bool keep_alive,
                                                 unsigned request_version) {
  write_response_head(out.head, res, keep_alive, request_version, current_http_date());
  out.parts.clear();
  out.parts.push_back(net::buffer(out.head));
  res.body().append_parts(out.parts);
  co_return co_await send_all(socket, out.parts);
}

}  // namespace

net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer(kReadBufferLimit);
  buffer.reserve(kReadBufferStart);
  Outgoing out;
  std::shared_ptr<CallerWatch> watch;  // made by the first call that watches the caller
  bool linger = false;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(kReadBufferLimit));
    parser.body_limit(boost::none);  // the body limit applies when a handler reads the body
    CallerStream stream{socket, watch};
    beast::error_code ec = co_await read_message(stream, buffer, parser, ReadUntil::header);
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
                    req.base(), body, {}};
    const Response res = co_await serve_request(*router, request);
    if (body.caller_gone()) break;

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
    if (co_await write_response(socket, out, res, keep_alive, req.version())) break;
    if (!keep_alive) {
      linger = !parser.is_done();
      break;
    }
    if (unread_body) {
      parser.body_limit(kUnreadBodyLimit);
      if (co_await read_message(stream, buffer, parser, ReadUntil::message)) break;
    }
    // A body may have grown the buffer; an idle connection goes back to the starting size.
    if (buffer.size() == 0 && buffer.capacity() > kReadBufferStart) {
      buffer.shrink_to_fit();
      buffer.reserve(kReadBufferStart);
    }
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
