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

// Reads requests one after another, answers each through `router` in order, and returns when the
// peer closes, a request is malformed or a write fails. No time limit applies. The outcome is
// the connection's own business: nothing is logged.
net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router);

// Completion of a connection task: a task that ended by an exception (which a handler should
// never throw) gets one diagnostic line on standard error; everything else is dropped.
void on_connection_end(std::exception_ptr failure);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_SERVE_CONNECTION_HPP_
