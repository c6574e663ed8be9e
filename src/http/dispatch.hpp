// The dispatch of one request. The connection loop calls `answer_at_once` and awaits only a
// handler that answers later; `serve_request` does both, for the tests.
#ifndef TRAMET_UI_HTTP_DISPATCH_HPP_
#define TRAMET_UI_HTTP_DISPATCH_HPP_

#include <boost/asio/awaitable.hpp>

#include "http/handler.hpp"

namespace drovik_tramet_ui::http {

// Serves `request` through `router` when it is answered at once, by the router itself or by a
// handler that answers now: `res` is then the finished response (framing rules applied) and
// the result is null. Otherwise returns the handler that answers later, to be awaited and its
// answer finished with `finish_response`. This way an answer made at once costs no coroutine.
const AnswerLater* answer_at_once(const Router& router, Request& request, Response& res);

// Serves `request` through `router` and yields the finished response: `answer_at_once`'s, or
// the handler's that answers later. Never fails.
boost::asio::awaitable<Response> serve_request(const Router& router, Request& request);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_DISPATCH_HPP_
