// The route table: exact path and method dispatch around every handler.
//
// A route is a literal path, or one trailing wildcard ("/static/*path") that takes the rest of
// the path, at least one character. The table answers 404 for an unmatched path and 405 (with
// `allow`) for a method the route lacks, serves HEAD through GET, and finishes every response
// with `content-length`. It is built at start-up and read-only afterwards, so any number of
// connections share it without locks.
#ifndef TRAMET_UI_API_ROUTE_TABLE_HPP_
#define TRAMET_UI_API_ROUTE_TABLE_HPP_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

#include "api/response.hpp"

namespace drovik_tramet_ui::api {

// The most a buffered request body may hold.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// Why reading a body failed; the table turns it into the rejection answer.
struct BodyFailure {
  boost::beast::http::status status;  // 413 for the limit, 400 otherwise
  std::string text;                   // "length limit exceeded" or the stream error's text
};

using BodyResult = boost::system::result<std::string, BodyFailure>;

// Reads the body of the request being served, on demand. The connection layer provides it, so
// a body is read only when a handler takes it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, failing once it grows past `limit` bytes. Called at most once.
  virtual boost::asio::awaitable<BodyResult> read(std::size_t limit) = 0;
  // Completes when the caller is known to have closed its connection; otherwise waits until
  // cancelled. Lets a long call be given up when nobody waits for its answer.
  virtual boost::asio::awaitable<void> until_caller_gone() = 0;
};

// One request as the table and the handlers see it. Everything is borrowed from the connection
// for the duration of the request.
struct Request {
  boost::beast::http::verb method;
  std::string_view method_text;
  std::string_view target;  // as received, still percent-encoded, query included
  unsigned version;         // 10 or 11
  const boost::beast::http::fields& headers;  // the head's fields, before any body was read
  BodySource& body;
  std::string path_param;  // the wildcard's text, percent-decoded; set by the table
};

// A route's handler. Most answer at once from memory (`now`); the forwarded calls wait for I/O
// (`later`). Exactly one of the two is set. Answering at once skips a coroutine per request.
struct Handler {
  std::function<Response(Request&)> now;
  std::function<boost::asio::awaitable<Response>(Request&)> later;

  explicit operator bool() const { return now || later; }
};

// Runs `handler` and yields its response.
boost::asio::awaitable<Response> run_handler(const Handler& handler, Request& request);

// Handlers of one route by method. Registering GET also allows HEAD.
class MethodTable {
 public:
  MethodTable& get(Handler handler);
  MethodTable& post(Handler handler);

  const Handler* find(boost::beast::http::verb method) const;
  const std::string& allow() const { return allow_; }

 private:
  void allow_method(std::string_view name);

  Handler get_;
  Handler post_;
  std::string allow_;
};

// Returns the path component of a request target: origin form up to "?", an absolute URI
// without scheme and authority ("/" when its path is empty), anything else up to "?".
std::string_view request_path(std::string_view target);

// Adds `content-length` when the response has none and may carry one; empties the body of an
// answer to HEAD afterwards, so the headers of the GET remain.
void finish_response(Response& res, boost::beast::http::verb method);

class RouteTable {
 public:
  // Adds a route; `pattern` is a literal path or a prefix ending in "/*name".
  void add_route(std::string_view pattern, MethodTable methods);

  // Serves one request and yields exactly one finished response. Never fails.
  boost::asio::awaitable<Response> serve(Request& request) const;

  // The route-selection step alone: what `serve` would run, for tests and the connection
  // layer. Returns nullptr and sets `rejection` when the table answers itself (404, 405,
  // 400 for an undecodable parameter).
  const Handler* select(Request& request, Response& rejection) const;

 private:
  struct Route {
    std::string path;  // the literal path, or the wildcard's prefix including the final "/"
    bool wildcard;
    MethodTable methods;
  };

  std::vector<Route> routes_;
};

// Wraps a handler that needs nothing from the request.
Handler plain(Response (*fn)());

// Reads the request body under the limit, or yields the rejection answer.
boost::asio::awaitable<boost::system::result<std::string, Response>> read_body_argument(
    Request& request);

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_ROUTE_TABLE_HPP_
