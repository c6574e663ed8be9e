#include "api/route_table.hpp"

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "api/percent_decode.hpp"
#include "log/log.hpp"

namespace drovik_tramet_ui::api {
namespace {

namespace http = boost::beast::http;

Response empty_answer(http::status status) {
  Response res{status, 11};
  return res;
}

}  // namespace

MethodTable& MethodTable::get(Handler handler) {
  get_ = std::move(handler);
  allow_method("GET");
  allow_method("HEAD");
  return *this;
}

MethodTable& MethodTable::post(Handler handler) {
  post_ = std::move(handler);
  allow_method("POST");
  return *this;
}

void MethodTable::allow_method(std::string_view name) {
  std::string_view rest = allow_;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == name) return;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!allow_.empty()) allow_.push_back(',');
  allow_.append(name);
}

const Handler* MethodTable::find(http::verb method) const {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
      return get_ ? &get_ : nullptr;
    case http::verb::post:
      return post_ ? &post_ : nullptr;
    default:
      return nullptr;
  }
}

std::string_view request_path(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos &&
        target.find_first_of("/?") > scheme_end) {
      target.remove_prefix(scheme_end + 3);
      const auto path_start = target.find_first_of("/?");
      if (path_start == std::string_view::npos || target[path_start] == '?') return "/";
      target.remove_prefix(path_start);
    }
  }
  return target.substr(0, target.find('?'));
}

void finish_response(Response& res, http::verb method) {
  const unsigned status = res.result_int();
  const bool may_have_length = !(status < 200 || status == 204 || status == 304);
  if (may_have_length && res.find(http::field::content_length) == res.end()) {
    res.set("content-length", std::to_string(res.body().size()));
  }
  if (method == http::verb::head) res.body().clear();
}

void RouteTable::add_route(std::string_view pattern, MethodTable methods) {
  Route route{std::string(pattern), false, std::move(methods)};
  const auto star = pattern.rfind("/*");
  if (star != std::string_view::npos) {
    route.path = std::string(pattern.substr(0, star + 1));
    route.wildcard = true;
  }
  routes_.push_back(std::move(route));
}

const Handler* RouteTable::select(Request& request, Response& rejection) const {
  const std::string_view path = request_path(request.target);
  const Route* match = nullptr;
  for (const Route& route : routes_) {
    if (route.wildcard ? (path.size() > route.path.size() && path.starts_with(route.path))
                       : path == route.path) {
      match = &route;
      break;
    }
  }
  if (match == nullptr) {
    rejection = empty_answer(http::status::not_found);
    return nullptr;
  }
  const Handler* handler = match->methods.find(request.method);
  if (handler == nullptr) {
    rejection = empty_answer(http::status::method_not_allowed);
    rejection.set("allow", match->methods.allow());
    return nullptr;
  }
  if (match->wildcard) {
    auto decoded = percent_decode_utf8(path.substr(match->path.size()));
    if (!decoded) {
      rejection = make_response(http::status::bad_request, kTextPlain,
                                "Invalid URL: Invalid UTF-8 in `path`");
      TRAMET_TRACE(log::kTargetApi, "rejecting request");
      return nullptr;
    }
    request.path_param = std::move(*decoded);
  }
  return handler;
}

boost::asio::awaitable<Response> run_handler(const Handler& handler, Request& request) {
  if (handler.now) co_return handler.now(request);
  co_return co_await handler.later(request);
}

boost::asio::awaitable<Response> RouteTable::serve(Request& request) const {
  Response res;
  if (const Handler* handler = select(request, res)) {
    // Plain if/else: GCC 12 mishandles co_await inside a conditional expression.
    if (handler->now) {
      res = handler->now(request);
    } else {
      res = co_await handler->later(request);
    }
  }
  finish_response(res, request.method);
  co_return res;
}

Handler plain(Response (*fn)()) {
  return Handler{[fn](Request&) { return fn(); }, {}};
}

boost::asio::awaitable<boost::system::result<std::string, Response>> read_body_argument(
    Request& request) {
  BodyResult body = co_await request.body.read(kBodyLimit);
  if (body) co_return std::move(*body);
  TRAMET_TRACE(log::kTargetApi, "rejecting request");
  co_return make_response(body.error().status, kTextPlain,
                          "Failed to buffer the request body: " + body.error().text);
}

}  // namespace drovik_tramet_ui::api
