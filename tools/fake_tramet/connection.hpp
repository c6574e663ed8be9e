// The serving side of the substitute server: the accept loop and one task per connection.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_CONNECTION_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_CONNECTION_HPP_

#include <memory>

#include "http/net.hpp"
#include "routes.hpp"

namespace drovik_tramet_ui::fake_tramet {

using Socket = net::local::stream_protocol::socket;
using Acceptor = net::local::stream_protocol::acceptor;

// Accepts connections until `acceptor` is closed and serves each one in its own task on a
// strand of the acceptor's execution context. Transient accept errors pause and retry.
net::awaitable<void> accept_loop(Acceptor& acceptor, std::shared_ptr<ServerState> state);

// Serves HTTP/1.1 requests on `socket` in order until the client closes, asks to close, sends
// something unparsable or the request's plan ends the connection.
net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<ServerState> state);

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_CONNECTION_HPP_
