// Serving one accepted Unix stream connection as HTTP/1.0 and HTTP/1.1 through a router.
#ifndef TRAMET_UI_HTTP_SERVE_CONNECTION_HPP_
#define TRAMET_UI_HTTP_SERVE_CONNECTION_HPP_

#include <cstddef>
#include <exception>
#include <memory>

#include "http/handler.hpp"
#include "http/net.hpp"
#include "http/socket.hpp"

namespace drovik_tramet_ui::http {

// The read buffer starts at this size and may grow to the limit; a head must fit in it.
inline constexpr std::size_t kReadBufferStart = 8'192;
inline constexpr std::size_t kReadBufferLimit = 417'792;
// After refusing a request, at most this much more of it is read and dropped before closing.
inline constexpr std::size_t kLingerLimit = 64u << 20;
// A body no handler read is consumed up to this size to keep the connection; behind a longer
// one the connection closes instead.
inline constexpr std::size_t kUnreadBodyLimit = 2'097'152;

// A request and its answer that move at least this many body bytes between them make their
// connection heavy: it may then move to a lighter loop (`ConnectionMover`).
inline constexpr std::size_t kHeavyExchange = 256 * 1024;

// Moves a connection, between two of its requests, to another event loop of the worker pool:
// connections share their loop, which costs nothing while their requests are light, but a few
// callers that keep sending megabytes would otherwise share one processor while others idle.
class ConnectionMover {
 public:
  // Hands `socket`, which has nothing unread, over to a loop that serves at least two
  // connections fewer than this one, to be served there through `router`; true when it did
  // (the caller's task then ends without closing it). False, with everything left as it was,
  // when this loop serves no other connection or no loop is that much lighter.
  virtual bool move(Socket& socket, const std::shared_ptr<const Router>& router) = 0;

 protected:
  ~ConnectionMover() = default;
};

// Reads requests one after another, answers each through `router` in order, and returns when the
// peer closes, a request is malformed or a write fails. No time limit applies. The outcome is
// the connection's own business: nothing is logged. With `mover`, a connection whose last
// exchange was heavy (`kHeavyExchange`) is offered to it before its next request is read.
net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                      ConnectionMover* mover = nullptr);

// Completion of a connection task: a task that ended by an exception (which a handler should
// never throw) gets one diagnostic line on standard error; everything else is dropped.
void on_connection_end(std::exception_ptr failure);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_SERVE_CONNECTION_HPP_
