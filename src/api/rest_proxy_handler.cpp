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

// The exchange of `forward_to_server`, with the fields already chosen and in map order; they
// are taken over.
net::awaitable<http::ExchangeResult> forward_chosen(std::string_view socket_path,
                                                    bhttp::verb method,
                                                    std::string_view method_text,
                                                    std::string_view target, bhttp::fields& chosen,
                                                    std::string body, http::CallerWatch* caller) {
  http::OutgoingRequest req;
  static_cast<bhttp::fields&>(req) = std::move(chosen);
  if (method == bhttp::verb::unknown) {
    req.method_string(method_text);
  } else {
    req.method(method);
  }
  req.target(http::origin_form(target));
  req.version(11);
  if (!body.empty()) req.insert("content-length", std::to_string(body.size()));
  req.body() = std::move(body);
  co_return co_await http::exchange_unix(socket_path, req, caller);
}

// The caller's fields that the server is sent, under lower-case names in map order.
bhttp::fields chosen_fields(const bhttp::fields& headers) {
  bhttp::fields chosen;
  http::copy_in_map_order(headers, chosen, is_forwarded_header);
  return chosen;
}

}  // namespace

net::awaitable<http::ExchangeResult> forward_to_server(std::string_view socket_path, bhttp::verb method,
                                          std::string_view method_text, std::string_view target,
                                          const bhttp::fields& headers, std::string body,
                                          http::CallerWatch* caller) {
  bhttp::fields chosen = chosen_fields(headers);
  co_return co_await forward_chosen(socket_path, method, method_text, target, chosen,
                                    std::move(body), caller);
}

net::awaitable<Response> rest_proxy_handler(UiState state, Request& request) {
  // Only the head's fields are forwarded: trailers of a chunked body never reach the server.
  bhttp::fields forwarded = chosen_fields(request.headers);

  auto body = co_await read_body_argument(request);
  if (!body) co_return body.error();

  http::ExchangeResult outcome =
      co_await forward_chosen(*state.rest_socket_path, request.method, request.method_text,
                              request.target, forwarded, std::move(*body), request.caller);
  if (request.caller != nullptr && request.caller->gone()) {
    // Nobody waits for this answer any more; the backend connection is already closed.
    co_return Response{bhttp::status::bad_gateway, 11};
  }
  if (outcome) co_return std::move(*outcome);
  const std::string& description = outcome.error().description;
  TRAMET_WARN(log::kTargetApi, "REST proxy error: ", description);
  co_return make_response(bhttp::status::bad_gateway, kTextPlain, "Upstream error: " + description);
}

}  // namespace drovik_tramet_ui::api
