// The route table: exact path and method dispatch around every handler.
//
// A route is a literal path, or one trailing wildcard ("/static/*path") that takes the rest of
// the path, at least one character. The table answers 404 for an unmatched path and 405 (with
// `allow`) for a method the route lacks, and serves HEAD through GET; the connection layer's
// dispatch then finishes every response with `content-length`. It is built at start-up and
// read-only afterwards, so any number of connections share it without locks.
#ifndef TRAMET_UI_API_ROUTE_TABLE_HPP_
#define TRAMET_UI_API_ROUTE_TABLE_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

#include "api/response.hpp"
#include "http/handler.hpp"

namespace drovik_tramet_ui::api {

using http::Handler;
using http::Request;

// The most a buffered request body may hold.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// Handlers of one route by method. Registering GET also allows HEAD.
class MethodTable {
 public:
  MethodTable& get(Handler handler);
  MethodTable& post(Handler handler);

  const Handler* find(boost::beast::http::verb method) const;
  const std::string& allow() const { return allow_; }

 private:
  void allow_method(std::string_view name);

  std::optional<Handler> get_;
  std::optional<Handler> post_;
  std::string allow_;
};

class RouteTable final : public http::Router {
 public:
  // Adds a route; `pattern` is a literal path or a prefix ending in "/*name". Where routes
  // overlap, the one added first answers.
  void add_route(std::string_view pattern, MethodTable methods);

  // Returns the handler for `request` and sets its `path_param`; returns nullptr and sets
  // `rejection` when the table answers itself (404, 405, 400 for an undecodable parameter).
  const Handler* select(Request& request, Response& rejection) const override;

 private:
  struct Route {
    std::string path;  // the literal path, or the wildcard's prefix including the final "/"
    bool wildcard;
    MethodTable methods;
  };

  std::vector<Route> routes_;
  // The literal routes by the length of their path (the last slot holds every longer one),
  // each list in the order the routes were added, and the wildcard routes in order: a request
  // compares its path only with the literal paths of its length, and tries only the
  // wildcards added before the literal route it found.
  static constexpr std::size_t kLengthSlots = 64;
  std::vector<std::vector<std::size_t>> literal_by_length_;
  std::vector<std::size_t> wildcards_;
};

// Wraps a handler that needs nothing from the request.
Handler plain(Response (*fn)());

// Reads the request body under the limit, or yields the rejection answer.
boost::asio::awaitable<boost::system::result<http::Payload, Response>> read_body_argument(
    Request& request);

// The rejection answer of `read_body_argument` for a body that could not be read (for a
// handler that reads it with `BodySource::read_at_once`).
Response body_refused(const http::BodyFailure& failure);

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_ROUTE_TABLE_HPP_
