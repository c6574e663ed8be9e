/*
 * Asks the router for a handler, runs one that answers now, and hands one that answers later back
 * to the caller uncalled.
 */
#include "http/dispatch.hpp"

#include "http/framing.hpp"

namespace drovik_tramet_ui::http {

const AnswerLater* answer_at_once(const Router& router, Request& request, Response& res) {
  const Handler* handler = router.select(request, res);
  if (handler != nullptr) {
    if (const auto* later = std::get_if<AnswerLater>(handler)) return later;
    res = std::get<AnswerNow>(*handler)(request);
  }
  // With a null handler, `res` already holds the router's own answer, which needs the same
  // finishing.
  finish_response(res, request.method);
  return nullptr;
}

boost::asio::awaitable<Response> serve_request(const Router& router, Request& request) {
  Response res;
  if (const AnswerLater* later = answer_at_once(router, request, res)) {
    res = co_await (*later)(request);
    finish_response(res, request.method);
  }
  co_return res;
}

}  // namespace drovik_tramet_ui::http
