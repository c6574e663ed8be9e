/*
 * Yields a request's body within a size limit, or the status and text of a failure. A body already
 * parsed in full is moved out without a coroutine; otherwise the rest is read from the connection.
 * Both ways check the declared length first.
 */
#include "http/connection_body.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "http/field_values.hpp"
#include "http/read_message.hpp"

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = beast::http;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::optional<BodyResult> ConnectionBody::refused(std::size_t limit) {
  // Judges only a declared length: with a limit of 10, 11 is refused and 10 passes, as does a
  // chunked body, which declares none.
  if (auto length = parser_.content_length(); length && *length > limit) {
    failed_ = true;
    return BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
  }
  return std::nullopt;
}

std::optional<BodyResult> ConnectionBody::read_at_once(std::size_t limit) {
  if (!parser_.is_done()) return std::nullopt;
  asked_ = true;
  if (auto refusal = refused(limit)) return refusal;
  return std::move(parser_.get().body());
}

net::awaitable<BodyResult> ConnectionBody::read(std::size_t limit) {
  asked_ = true;
  // Comes before the interim answer, so that a caller is not invited to send a body already known
  // to be too large.
  if (auto refusal = refused(limit)) co_return std::move(*refusal);
  if (!parser_.is_done() && parser_.get().version() >= 11 &&
      has_token(parser_.get(), bhttp::field::expect, "100-continue")) {
    const std::array<net::const_buffer, 1> interim{net::buffer(kContinue)};
    if (const beast::error_code ec = co_await send_all(socket_, interim)) {
      failed_ = true;
      co_return BodyFailure{bhttp::status::bad_request, ec.message()};
    }
  }
  // Set before the read, since this is what stops a chunked body that grows past the limit.
  parser_.body_limit(limit);
  const beast::error_code ec = co_await read_message(reads_, buffer_, parser_, ReadUntil::message);
  if (ec) {
    failed_ = true;
    if (ec == bhttp::error::body_limit) {
      co_return BodyFailure{bhttp::status::payload_too_large, "length limit exceeded"};
    }
    co_return BodyFailure{bhttp::status::bad_request, ec.message()};
  }
  co_return std::move(parser_.get().body());
}

}  // namespace drovik_tramet_ui::http
