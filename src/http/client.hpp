// The HTTP/1.1 client over a Unix stream socket: one fresh connection, one exchange, and the
// whole final answer. Used for the calls forwarded to the Tramet server.
#ifndef TRAMET_UI_HTTP_CLIENT_HPP_
#define TRAMET_UI_HTTP_CLIENT_HPP_

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/result.hpp>

#include "http/caller_watch.hpp"
#include "http/handler.hpp"
#include "http/net.hpp"
#include "http/socket.hpp"

namespace drovik_tramet_ui::http {

// The one-line description of the failure that ended an exchange.
struct Failure {
  std::string description;
};

// A request for the server: its head as it goes out (see `start_request_head`) and its body.
struct OutgoingRequest {
  std::string head;
  Payload body;              // sent from where it lies, however many blocks it came in
  bool head_method = false;  // a HEAD request, whose answer has no body
};

// Connects a new non-blocking, close-on-exec Unix stream socket to `path`, waiting for a
// connect still in progress.
net::awaitable<boost::system::result<Socket, Failure>> connect_unix(std::string_view path);

// Sends `request` exactly as given (the caller has written its head, `content-length`
// included) and reads the answer into `answer`. Interim 1xx answers are read past; the
// final one is given its status, reason, fields in map order under lower-case names and its
// whole body. An answer in the chunked coding comes without `transfer-encoding`, its body
// decoded and its trailers dropped; the answer to HEAD keeps the fields it had and has no body,
// and its length counts as unknown unless the server sent `content-length`. Yields the failure
// that ended the exchange, or nothing when `answer` holds the final answer. (The answer is
// written where the caller keeps it rather than returned, so that it is not moved through
// every coroutine on the way.)
net::awaitable<std::optional<Failure>> exchange(Socket& socket, OutgoingRequest& request,
                                                Response& answer);

// Connects to `socket_path` and performs one exchange of `request`, which is sent from where it
// is; the connection is never reused. With a `caller`, the caller is watched meanwhile: if it
// hangs up, the connection to the server is closed at once and the exchange fails
// (`caller->gone()` then tells why). A loop run by one thread waits for the connection through
// its `PollWaits` (poll_waits.hpp) while it has few calls in flight; without a caller, or on a
// busy loop, the connection is registered with the loop.
net::awaitable<std::optional<Failure>> exchange_unix(std::string_view socket_path,
                                                     OutgoingRequest& request, CallerWatch* caller,
                                                     Response& answer);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_CLIENT_HPP_
