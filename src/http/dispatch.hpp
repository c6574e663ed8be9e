// The dispatch of one request, the same for the connection loop and for the tests.
#ifndef TRAMET_UI_HTTP_DISPATCH_HPP_
#define TRAMET_UI_HTTP_DISPATCH_HPP_

#include <boost/asio/awaitable.hpp>

#include "http/handler.hpp"

namespace drovik_tramet_ui::http {

// Serves `request` through `router` and yields the finished response (framing rules applied):
// the router's own answer, or the selected handler's, which is awaited only when the handler
// answers later. Never fails.
boost::asio::awaitable<Response> serve_request(const Router& router, Request& request);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_DISPATCH_HPP_
