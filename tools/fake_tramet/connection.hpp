// The serving side of the substitute server: one task per connection.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_CONNECTION_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_CONNECTION_HPP_

#include <memory>

#include "http/listener.hpp"
#include "http/net.hpp"
#include "routes.hpp"

namespace drovik_tramet_ui::fake_tramet {

using Socket = net::local::stream_protocol::socket;
// Starts a `serve_connection` task for each connection handed to a loop of the worker pool.
// A loop runs on one thread, so a connection's task needs no strand.
http::StartConnections serve_substitute(std::shared_ptr<ServerState> state);

// Serves HTTP/1.1 requests on `socket` in order until the client closes, asks to close, sends
// something unparsable or the request's plan ends the connection.
net::awaitable<void> serve_connection(Socket socket, std::shared_ptr<ServerState> state);

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_CONNECTION_HPP_
