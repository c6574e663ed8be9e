#include "http/serve_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/dispatch.hpp"
#include "http/field_values.hpp"
#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/read_message.hpp"

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = beast::http;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The request body, read from the connection only when a handler asks for it.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, Parser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  net::awaitable<BodyResult> read(std::size_t limit) override {
    asked_ = true;
    if (auto length = parser_.content_length(); length && *length > limit) {
      failed_ = true;
      co_return BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
    }
    if (!parser_.is_done() && parser_.get().version() >= 11 &&
        has_token(parser_.get(), bhttp::field::expect, "100-continue")) {
      auto [ec, n] = co_await net::async_write(socket_, net::buffer(kContinue), use_tuple);
      if (ec) {
        failed_ = true;
        co_return BodyFailure{bhttp::status::bad_request, ec.message()};
      }
    }
    parser_.body_limit(limit);
    const beast::error_code ec =
        co_await read_message(socket_, buffer_, parser_, ReadUntil::message);
    if (ec) {
      failed_ = true;
      if (ec == bhttp::error::body_limit) {
        co_return BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
      }
      co_return BodyFailure{bhttp::status::bad_request, ec.message()};
    }
    co_return std::move(parser_.get().body());
  }

  net::awaitable<void> until_caller_gone() override {
    // A caller that shut down its sending side has only finished sending and still reads; it
    // is gone once the connection is hung up (both sides shut) or broken.
    if (buffer_.size() == 0) {
      // A peek of one byte. The socket last gave data, so the event loop tries the peek at
      // once before queuing it: a hang-up that came before this wait (and that the loop may
      // already have taken) shows as the end of the stream here. Queued, it then costs no
      // system call until the caller's side changes, where a wait for an error re-arms the
      // socket's registration first.
      char probe;
      auto [ec, n] = co_await socket_.async_receive(net::buffer(&probe, 1),
                                                    Socket::message_peek, use_tuple);
      if (ec == net::error::operation_aborted) co_return;  // the call finished first
      if (ec && (ec != net::error::eof || hung_up())) {
        caller_gone_ = true;
        co_return;
      }
      // More bytes (a pipelined request), or a caller that finished sending: still there.
    }
    // From here on only a hang-up tells that the caller left. The wait re-arms the socket's
    // registration, so a hang-up that came earlier is reported again.
    auto [ec] = co_await socket_.async_wait(Socket::wait_error, use_tuple);
    if (!ec) caller_gone_ = true;  // otherwise cancelled: the call finished first
  }

  bool asked() const { return asked_; }
  bool caller_gone() const { return caller_gone_; }
  bool failed() const { return failed_; }

 private:
  // True when both directions of the connection are shut, or it is broken.
  bool hung_up() const {
    pollfd state{socket_.native_handle(), 0, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool asked_ = false;
  bool failed_ = false;
  bool caller_gone_ = false;
};

// Writes one response; the body goes out straight from the response, without a copy.
net::awaitable<beast::error_code> write_response(Socket& socket, std::string& head,
                                                 const Response& res, bool keep_alive,
                                                 unsigned request_version) {
  write_response_head(head, res, keep_alive, request_version, current_http_date());
  const std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(res.body())};
  // Most answers fit in the socket's send buffer: they go out at once, without a turn of the
  // event loop for the completion. Only what the socket does not take now is written
  // asynchronously.
  const std::size_t total = head.size() + res.body().size();
  std::size_t sent = 0;
  for (;;) {
    std::array<iovec, 2> parts_left{};
    std::size_t count = 0;
    std::size_t skip = sent;
    for (const net::const_buffer& part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      parts_left[count].iov_base = const_cast<char*>(static_cast<const char*>(part.data()) + skip);
      parts_left[count].iov_len = part.size() - skip;
      skip = 0;
      ++count;
    }
    msghdr message{};
    message.msg_iov = parts_left.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      if (sent == total) co_return beast::error_code{};
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    co_return beast::error_code(errno, net::error::get_system_category());
  }
  beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(parts);
  rest.consume(sent);
  auto [ec, n] = co_await net::async_write(socket, rest, use_tuple);
  co_return ec;
}

}  // namespace

net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer(kReadBufferLimit);
  buffer.reserve(kReadBufferStart);
  std::string head;  // the response head being written, reused from answer to answer
  bool linger = false;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(kReadBufferLimit));
    parser.body_limit(boost::none);  // the body limit applies when a handler reads the body
    beast::error_code ec = co_await read_message(socket, buffer, parser, ReadUntil::header);
    if (ec == bhttp::error::end_of_stream) break;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::connection_reset) break;
      if (!parser.got_some() && buffer.size() == 0 && ec != bhttp::error::header_limit) break;
      co_await write_response(socket, head, layer_answer(status_for_head_error(ec)), false, 11);
      linger = true;
      break;
    }
    auto& req = parser.get();
    if (const auto refusal = framing_problem(req)) {
      co_await write_response(socket, head, layer_answer(*refusal), false, 11);
      linger = true;
      break;
    }

    ConnectionBody body(socket, buffer, parser);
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
    if (co_await write_response(socket, head, res, keep_alive, req.version())) break;
    if (!keep_alive) {
      linger = !parser.is_done();
      break;
    }
    if (unread_body) {
      parser.body_limit(kUnreadBodyLimit);
      if (co_await read_message(socket, buffer, parser, ReadUntil::message)) break;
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
