#include "http/dispatch.hpp"

#include "http/framing.hpp"

namespace drovik_tramet_ui::http {

boost::asio::awaitable<Response> serve_request(const Router& router, Request& request) {
  Response res;
  if (const Handler* handler = router.select(request, res)) {
    // Plain if/else: GCC 12 mishandles co_await inside a conditional expression.
    if (const auto* now = std::get_if<AnswerNow>(handler)) {
      res = (*now)(request);
    } else {
      res = co_await std::get<AnswerLater>(*handler)(request);
    }
  }
  finish_response(res, request.method);
  co_return res;
}

}  // namespace drovik_tramet_ui::http
