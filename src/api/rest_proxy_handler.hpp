// Forwarding of the OpenAI-style REST calls to the Tramet server's REST socket: one fresh
// connection and one exchange per call, the complete answer relayed.
#ifndef TRAMET_UI_API_REST_PROXY_HANDLER_HPP_
#define TRAMET_UI_API_REST_PROXY_HANDLER_HPP_

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

#include "api/response.hpp"
#include "api/route_table.hpp"
#include "api/ui_state.hpp"
#include "http/client.hpp"

namespace drovik_tramet_ui::api {

using http::Failure;

// Returns true when a caller header with this name is forwarded (ASCII case-insensitive).
bool is_forwarded_header(std::string_view name);

// The handler of the forwarded routes. Performs exactly one exchange with the Tramet server
// over a new connection to its REST socket: the method, the origin-form target, the
// allow-listed headers (lower-case names, in map order) and the body with its content-length
// when it is not empty. Relays the answer's status, headers and whole body, or answers 502
// "Upstream error: " with the failure and logs one warning. The exchange is given up as soon
// as the caller hangs up. `state` must outlive the call.
boost::asio::awaitable<Response> rest_proxy_handler(const UiState& state, Request& request);

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_REST_PROXY_HANDLER_HPP_
