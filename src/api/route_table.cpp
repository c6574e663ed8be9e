/*
 * Matches a request's path against the registered routes and yields either the handler to run or a
 * finished rejection. Routes sit in one vector in the order they were added, and two indexes,
 * literals by path length and wildcards, refer to them by position, so the lower position wins
 * when two match. The path alone picks the route; its method table is asked only afterwards, so a
 * later route with the same path cannot supply a missing method.
 */
#include "api/route_table.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "api/percent_decode.hpp"
#include "http/request_target.hpp"
#include "log/log.hpp"

namespace drovik_tramet_ui::api {
namespace {

namespace bhttp = boost::beast::http;

Response empty_answer(bhttp::status status) {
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

// Walks the comma-separated list and appends the name only if it is absent, so registering a
// method twice replaces its handler without listing it twice. With "GET,HEAD" and "HEAD", the
// first pass compares "GET", the second finds "HEAD" and returns.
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

// The pointer leads into this table's own storage, so it holds only while the table stays in place
// and unchanged.
const Handler* MethodTable::find(bhttp::verb method) const {
  switch (method) {
    case bhttp::verb::get:
    case bhttp::verb::head:
      return get_ ? &*get_ : nullptr;
    case bhttp::verb::post:
      return post_ ? &*post_ : nullptr;
    default:
      return nullptr;
  }
}

void RouteTable::add_route(std::string_view pattern, MethodTable methods) {
  Route route{std::string(pattern), false, std::move(methods)};
  const auto star = pattern.rfind("/*");
  if (star != std::string_view::npos) {
    route.path = std::string(pattern.substr(0, star + 1));
    route.wildcard = true;
  }
  routes_.push_back(std::move(route));
  const std::size_t index = routes_.size() - 1;
  if (routes_.back().wildcard) {
    wildcards_.push_back(index);
  } else {
    // Creates the slots for the first literal route; later calls resize to the same length and
    // leave the lists intact.
    literal_by_length_.resize(kLengthSlots);
    literal_by_length_[std::min(routes_.back().path.size(), kLengthSlots - 1)].push_back(index);
  }
}

const Handler* RouteTable::select(Request& request, Response& rejection) const {
  const std::string_view path = http::request_path(request.target);
  std::size_t first = routes_.size();
  if (!literal_by_length_.empty()) {
    for (const std::size_t i : literal_by_length_[std::min(path.size(), kLengthSlots - 1)]) {
      if (routes_[i].path == path) {
        first = i;  // a later route of the same path never answers
        break;
      }
    }
  }
  for (const std::size_t i : wildcards_) {
    // Positions ascend here, so from this point on no wildcard was added before the literal match.
    if (i >= first) break;
    const Route& route = routes_[i];
    if (path.size() > route.path.size() && path.starts_with(route.path)) {
      first = i;
      break;
    }
  }
  const Route* match = first < routes_.size() ? &routes_[first] : nullptr;
  if (match == nullptr) {
    rejection = empty_answer(bhttp::status::not_found);
    return nullptr;
  }
  const Handler* handler = match->methods.find(request.method);
  if (handler == nullptr) {
    rejection = empty_answer(bhttp::status::method_not_allowed);
    rejection.set("allow", match->methods.allow());
    return nullptr;
  }
  if (match->wildcard) {
    auto decoded = percent_decode_utf8(path.substr(match->path.size()));
    if (!decoded) {
      rejection = make_response(bhttp::status::bad_request, kTextPlain,
                                "Invalid URL: Invalid UTF-8 in `path`");
      TRAMET_TRACE(log::kTargetApi, "rejecting request");
      return nullptr;
    }
    request.path_param = std::move(*decoded);
  }
  return handler;
}

Handler plain(Response (*fn)()) {
  return http::AnswerNow([fn](Request&) { return fn(); });
}

Response body_refused(const http::BodyFailure& failure) {
  TRAMET_TRACE(log::kTargetApi, "rejecting request");
  return make_response(failure.status, kTextPlain,
                       "Failed to buffer the request body: " + failure.text);
}

boost::asio::awaitable<boost::system::result<http::Payload, Response>> read_body_argument(
    Request& request) {
  http::BodyResult body = co_await request.body.read(kBodyLimit);
  if (body) co_return std::move(*body);
  // The refusal becomes the result's error side, which a calling handler can return as its answer.
  co_return body_refused(body.error());
}

}  // namespace drovik_tramet_ui::api
