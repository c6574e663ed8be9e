#include "api/rest_proxy_handler.hpp"

#include <array>
#include <utility>

#include "http/field_values.hpp"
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

// The caller's fields that the server is sent, under lower-case names in map order.
bhttp::fields chosen_fields(const bhttp::fields& headers) {
  bhttp::fields chosen;
  http::copy_in_map_order(headers, chosen, is_forwarded_header);
  return chosen;
}

// Forwards the call with the fields already `chosen` and its whole `body`, and answers with
// what the server answered or with 502.
net::awaitable<Response> forward(std::string_view socket_path, Request& request,
                                 bhttp::fields chosen, std::string body) {
  http::OutgoingRequest req;
  static_cast<bhttp::fields&>(req) = std::move(chosen);
  if (request.method == bhttp::verb::unknown) {
    req.method_string(request.method_text);
  } else {
    req.method(request.method);
  }
  req.target(http::origin_form(request.target));
  req.version(11);
  if (!body.empty()) req.insert("content-length", std::to_string(body.size()));
  req.body() = std::move(body);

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
  // Only the head's fields are forwarded: trailers of a chunked body never reach the server.
  bhttp::fields chosen = chosen_fields(request.headers);
  auto body = co_await read_body_argument(request);
  if (!body) co_return std::move(body).error();
  co_return co_await forward(socket_path, request, std::move(chosen), std::move(*body));
}

// A refusal made before anything was forwarded, as the awaitable a handler returns.
net::awaitable<Response> refuse(Response refusal) { co_return refusal; }

}  // namespace

net::awaitable<Response> rest_proxy_handler(const UiState& state, Request& request) {
  // Not a coroutine itself: it only chooses the one the call needs. A call without a body
  // (most GETs) is forwarded at once, without a coroutine to read it.
  const std::string_view socket_path = *state.rest_socket_path;
  auto body = body_argument_at_once(request);
  if (!body) return read_and_forward(socket_path, request);
  if (!*body) return refuse(std::move(*body).error());
  return forward(socket_path, request, chosen_fields(request.headers), std::move(**body));
}

}  // namespace drovik_tramet_ui::api
