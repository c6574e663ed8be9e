// The handler interface of the connection layer: the request a handler sees, the response it
// returns, the body it may read, and whether it answers at once or later. Whatever routes
// requests (the route table) builds on these; the connection layer knows nothing else of it.
#ifndef TRAMET_UI_HTTP_HANDLER_HPP_
#define TRAMET_UI_HTTP_HANDLER_HPP_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

#include "http/payload.hpp"

namespace drovik_tramet_ui::http {

class PresetAnswer;

// What a handler answers: status, fields and a whole body (its own text, shared bytes or
// relayed blocks; see payload.hpp).
struct Response : boost::beast::http::response<PayloadBody> {
  using boost::beast::http::response<PayloadBody>::message;

  // False when the body's length is not known, as for the answer to HEAD relayed from a
  // server that sent no length: then no `content-length` is made up for it.
  bool length_known = true;

  // Set on an answer made from a `PresetAnswer` (preset_answer.hpp): its status line and
  // fields are the preset's, written once, and go out before any field of its own.
  const PresetAnswer* preset = nullptr;
};

// Why reading a body failed.
struct BodyFailure {
  boost::beast::http::status status;  // 413 for the limit, 400 otherwise
  std::string text;                   // "length limit exceeded" or the stream error's text
};

// A request body as it was collected: in blocks, never copied into one string (a body of
// megabytes copied again costs a page fault for every 4 KiB of the copy).
using BodyResult = boost::system::result<Payload, BodyFailure>;

// Reads the body of the request being served, on demand, so a body is read only when a
// handler takes it. The connection layer provides it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, failing once it grows past `limit` bytes. Called at most once.
  virtual boost::asio::awaitable<BodyResult> read(std::size_t limit) = 0;
  // The same as `read`, without a coroutine, when nothing of the body is left to wait for (a
  // request without one); nothing otherwise, and then `read` is still to be called. A handler
  // that forwards every request spares two coroutine frames per call this way.
  virtual std::optional<BodyResult> read_at_once(std::size_t /*limit*/) { return std::nullopt; }
};

class CallerWatch;

// One request as a handler sees it. Everything is borrowed from the connection for the
// duration of the request.
struct Request {
  boost::beast::http::verb method;
  std::string_view method_text;
  std::string_view target;  // as received, still percent-encoded, query included
  unsigned version;         // 10 or 11
  const boost::beast::http::fields& headers;  // the head's fields, before any body was read
  BodySource& body;
  std::string path_param;  // the wildcard's text, percent-decoded; set by the router
  // The watch on the caller, for a handler that waits long for something else (see
  // caller_watch.hpp); the connection layer sets it.
  CallerWatch* caller = nullptr;
};

// A handler that answers from memory, without waiting for anything.
using AnswerNow = std::function<Response(Request&)>;
// A handler that waits for I/O (a forwarded call) before it answers.
using AnswerLater = std::function<boost::asio::awaitable<Response>(Request&)>;
// Most handlers answer at once, which spares a coroutine per request.
using Handler = std::variant<AnswerNow, AnswerLater>;

// Chooses the handler of each request. Shared read-only by every connection.
class Router {
 public:
  virtual ~Router() = default;
  // Returns the handler for `request` (after setting what it needs in it, such as
  // `path_param`), or nullptr with `rejection` set when the router answers itself.
  virtual const Handler* select(Request& request, Response& rejection) const = 0;
};

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_HANDLER_HPP_
