#include "http/dispatch.hpp"

#include "http/framing.hpp"

namespace drovik_tramet_ui::http {

boost::asio::awaitable<Response> serve_request(const Router& router, Request& request) {
  Response rejection;
  const Handler* handler = router.select(request, rejection);
  if (handler == nullptr) {
    finish_response(rejection, request.method);
    co_return rejection;
  }
  // Plain if/else: GCC 12 mishandles co_await inside a conditional expression. Each answer is
  // finished where it was made, so it is moved once, into the result.
  if (const auto* now = std::get_if<AnswerNow>(handler)) {
    Response res = (*now)(request);
    finish_response(res, request.method);
    co_return res;
  }
  Response res = co_await std::get<AnswerLater>(*handler)(request);
  finish_response(res, request.method);
  co_return res;
}

}  // namespace drovik_tramet_ui::http
