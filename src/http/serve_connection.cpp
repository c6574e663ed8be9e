#include "http/serve_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_date.hpp"
#include "http/read_message.hpp"

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = beast::http;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `fn` for every element of a comma-separated field value, whitespace trimmed, empty
// elements skipped.
template <typename Fn>
void for_each_token(std::string_view value, Fn fn) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view token = trim_ows(value.substr(0, comma));
    if (!token.empty()) fn(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool has_token(const bhttp::fields& fields, bhttp::field name, std::string_view wanted) {
  bool found = false;
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    for_each_token(it->value(), [&](std::string_view t) { found = found || iequals(t, wanted); });
  }
  return found;
}

// Framing the parser lets through but a request must not have: any transfer coding on
// HTTP/1.0, transfer-encoding together with content-length, a coding list that does not end in
// exactly one "chunked". A coding we cannot decode is 501. Each would let body bytes be read
// as a next request by someone on the way.
std::optional<bhttp::status> framing_problem(const bhttp::request<bhttp::string_body>& req) {
  auto range = req.equal_range(bhttp::field::transfer_encoding);
  if (range.first == range.second) return std::nullopt;
  if (req.version() < 11) return bhttp::status::bad_request;
  if (req.find(bhttp::field::content_length) != req.end()) return bhttp::status::bad_request;
  int chunked = 0;
  bool last_chunked = false;
  bool other = false;
  for (auto it = range.first; it != range.second; ++it) {
    for_each_token(it->value(), [&](std::string_view t) {
      last_chunked = iequals(t, "chunked");
      if (last_chunked) {
        ++chunked;
      } else {
        other = true;
      }
    });
  }
  if (chunked != 1 || !last_chunked) return bhttp::status::bad_request;
  if (other) return bhttp::status::not_implemented;
  return std::nullopt;
}

bhttp::status status_for_head_error(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return bhttp::status::request_header_fields_too_large;
  }
  return bhttp::status::bad_request;
}

// The request body, read from the connection only when a handler asks for it.
class ConnectionBody final : public api::BodySource {
 public:
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, Parser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  net::awaitable<api::BodyResult> read(std::size_t limit) override {
    asked_ = true;
    if (auto length = parser_.content_length(); length && *length > limit) {
      failed_ = true;
      co_return api::BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
    }
    if (!parser_.is_done() && parser_.get().version() >= 11 &&
        has_token(parser_.get(), bhttp::field::expect, "100-continue")) {
      auto [ec, n] = co_await net::async_write(socket_, net::buffer(kContinue), use_tuple);
      if (ec) {
        failed_ = true;
        co_return api::BodyFailure{bhttp::status::bad_request, ec.message()};
      }
    }
    parser_.body_limit(limit);
    const beast::error_code ec =
        co_await read_message(socket_, buffer_, parser_, ReadUntil::message);
    if (ec) {
      failed_ = true;
      if (ec == bhttp::error::body_limit) {
        co_return api::BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
      }
      co_return api::BodyFailure{bhttp::status::bad_request, ec.message()};
    }
    co_return std::move(parser_.get().body());
  }

  net::awaitable<void> until_caller_gone() override {
    if (buffer_.size() == 0) {
      auto [ec] = co_await socket_.async_wait(Socket::wait_read, use_tuple);
      if (ec) co_return;  // cancelled: the call finished first
      char probe;
      const ssize_t n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        caller_gone_ = true;
        co_return;
      }
    }
    // The caller sent more (a pipelined request), so it is still there. From here on only a
    // hang-up tells that it left; wait for that, or for the call to finish first.
    auto [ec] = co_await socket_.async_wait(Socket::wait_error, use_tuple);
    if (!ec) caller_gone_ = true;
  }

  bool asked() const { return asked_; }
  bool caller_gone() const { return caller_gone_; }
  bool failed() const { return failed_; }

 private:
  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool asked_ = false;
  bool failed_ = false;
  bool caller_gone_ = false;
};

api::Response layer_answer(bhttp::status status) {
  api::Response res{status, 11};
  res.set("content-length", "0");
  return res;
}

// Writes the head of `res` into `out`: the status line, the response's own fields, and what the
// connection layer owns: `date` when absent, and the connection token that says whether this
// connection stays open (replacing any the handler set).
void write_head(std::string& out, const api::Response& res, bool keep_alive,
                unsigned request_version) {
  out.clear();
  out.append("HTTP/1.1 ");
  out.append(std::to_string(res.result_int()));
  out.push_back(' ');
  out.append(std::string_view(res.reason()));
  out.append("\r\n");
  bool has_date = false;
  for (const auto& field : res) {
    if (field.name() == bhttp::field::connection) continue;
    has_date = has_date || field.name() == bhttp::field::date;
    out.append(std::string_view(field.name_string()));
    out.append(": ");
    out.append(std::string_view(field.value()));
    out.append("\r\n");
  }
  if (!keep_alive) {
    out.append("connection: close\r\n");
  } else if (request_version == 10) {
    out.append("connection: keep-alive\r\n");
  }
  if (!has_date) {
    out.append("date: ");
    out.append(current_http_date());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// Writes one response; the body goes out straight from the response, without a copy.
net::awaitable<beast::error_code> write_response(Socket& socket, std::string& head,
                                                 const api::Response& res, bool keep_alive,
                                                 unsigned request_version) {
  write_head(head, res, keep_alive, request_version);
  const std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(res.body())};
  auto [ec, n] = co_await net::async_write(socket, parts, use_tuple);
  co_return ec;
}

}  // namespace

net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const api::RouteTable> table) {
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
    std::optional<bhttp::status> refusal;
    if (req.version() != 10 && req.version() != 11) {
      refusal = bhttp::status::http_version_not_supported;
    } else {
      refusal = framing_problem(req);
    }
    if (refusal) {
      co_await write_response(socket, head, layer_answer(*refusal), false, 11);
      linger = true;
      break;
    }

    ConnectionBody body(socket, buffer, parser);
    api::Request request{req.method(), req.method_string(), req.target(), req.version(),
                         req.base(), body, {}};
    api::Response res;
    if (const api::Handler* handler = table->select(request, res)) {
      // Plain if/else: GCC 12 mishandles co_await inside a conditional expression.
      if (handler->now) {
        res = handler->now(request);
      } else {
        res = co_await handler->later(request);
      }
    }
    api::finish_response(res, request.method);
    if (body.caller_gone()) break;

    bool keep_alive = req.keep_alive() && !body.failed() &&
                      !has_token(res, bhttp::field::connection, "close");
    // A body nobody read is consumed before the next request, so its bytes are never parsed as
    // one. After a 100-continue expectation the client may never send it, so close instead.
    const bool unread_body = !parser.is_done() && !body.asked();
    if (unread_body) {
      const auto length = parser.content_length();
      if ((length && *length > api::kBodyLimit) ||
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
      parser.body_limit(api::kBodyLimit);
      if (co_await read_message(socket, buffer, parser, ReadUntil::message)) break;
    }
    // A body may have grown the buffer; an idle connection goes back to the starting size.
    if (buffer.size() == 0 && buffer.capacity() > kReadBufferStart) {
      buffer.shrink_to_fit();
      buffer.reserve(kReadBufferStart);
    }
  }
  beast::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  // A client refused in the middle of sending (a body over the limit, a bad head) may still be
  // writing; closing now would make its writes fail before it reads the answer, and a proxy in
  // front would turn that answer into its own error. So read on and drop what comes, until the
  // client closes or sends more than any request could hold.
  if (linger) {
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
