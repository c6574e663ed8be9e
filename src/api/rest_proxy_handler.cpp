#include "api/rest_proxy_handler.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "http/field_values.hpp"
#include "http/framing.hpp"
#include "http/net.hpp"
#include "http/request_target.hpp"
#include "log/log.hpp"

namespace drovik_tramet_ui::api {
namespace {

namespace bhttp = beast::http;

constexpr std::array<std::string_view, 6> kForwardedHeaders = {
    "accept", "content-type", "authorization", "x-drovik-claims", "x-drovik-context",
    "x-forwarded-prefix"};

}  // namespace

bool is_forwarded_header(std::string_view name) {
  for (std::string_view allowed : kForwardedHeaders) {
    if (http::iequals(name, allowed)) return true;
  }
  return false;
}

namespace {

// Starts the request for the server: the request line and the caller's fields that the
// server is sent, under lower-case names in map order, written straight into its head.
void start_forwarded(http::OutgoingRequest& req, const Request& request) {
  req.head.reserve(256);
  http::start_request_head(req.head, request.method_text, http::origin_form(request.target));
  http::RequestHeadFields fields{req.head};
  http::copy_in_map_order(request.headers, fields, is_forwarded_header);
  req.head_method = request.method == bhttp::verb::head;
}

// Ends the request for the server with its whole `body`, and its length when it has one.
void finish_forwarded(http::OutgoingRequest& req, http::Payload body) {
  http::end_request_head(req.head,
                         body.empty() ? std::nullopt : std::optional<std::size_t>(body.size()));
  req.body = std::move(body);
}

// Forwards `req`, made from `request`, and answers with what the server answered or with 502.
net::awaitable<Response> forward(std::string_view socket_path, Request& request,
                                 http::OutgoingRequest req) {
  Response answer;
  const std::optional<http::Failure> failure =
      co_await http::exchange_unix(socket_path, req, request.caller, answer);
  if (request.caller != nullptr && request.caller->gone()) {
    // Nobody waits for this answer any more; the backend connection is already closed.
    co_return Response{bhttp::status::bad_gateway, 11};
  }
  if (!failure) co_return std::move(answer);
  TRAMET_WARN(log::kTargetApi, "REST proxy error: ", failure->description);
  co_return make_response(bhttp::status::bad_gateway, kTextPlain,
                          "Upstream error: " + failure->description);
}

// The call whose body is still to be read: read, then forwarded.
net::awaitable<Response> read_and_forward(std::string_view socket_path, Request& request) {
  // Only the head's fields are forwarded: they are written before the body is read, so
  // trailers of a chunked body never reach the server.
  http::OutgoingRequest req;
  start_forwarded(req, request);
  auto body = co_await read_body_argument(request);
  if (!body) co_return std::move(body).error();
  finish_forwarded(req, std::move(*body));
  co_return co_await forward(socket_path, request, std::move(req));
}

// A refusal made before anything was forwarded, as the awaitable a handler returns.
net::awaitable<Response> refuse(Response refusal) { co_return refusal; }

}  // namespace

net::awaitable<Response> rest_proxy_handler(const UiState& state, Request& request) {
  // Not a coroutine itself: it only chooses the one the call needs. A call without a body
  // (most GETs) is forwarded at once, without a coroutine to read it.
  const std::string_view socket_path = *state.rest_socket_path;
  std::optional<http::BodyResult> body = request.body.read_at_once(kBodyLimit);
  if (!body) return read_and_forward(socket_path, request);
  if (!*body) return refuse(body_refused(body->error()));
  http::OutgoingRequest req;
  start_forwarded(req, request);
  finish_forwarded(req, std::move(**body));
  return forward(socket_path, request, std::move(req));
}

}  // namespace drovik_tramet_ui::api
