// The OpenAI-shaped routes of the substitute server and the answers they build. Handlers take
// request values and return a Reply; they never touch sockets.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_ROUTES_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_ROUTES_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "metrics.hpp"
#include "plan.hpp"

namespace drovik_tramet_ui::fake_tramet {

// Everything that lives as long as the server. Shared by all connection tasks.
struct ServerState {
  Stats stats;
  Metrics metrics;
  QueryParams default_mode;  // from --mode; applied before each request's own query
  bool verbose = false;      // one stdout line per answered request
};

// The parts of a request that routes look at. Views point into the connection's request.
struct RouteRequest {
  boost::beast::http::verb method;
  std::string_view path;  // without the query
  const QueryParams& query;
  std::string_view content_type;
  std::string_view body;
};

// An answer before framing. With a non-empty `stream` the body is sent as one chunk per piece
// (an event stream); otherwise `body` is sent whole.
struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  HeaderList headers;
  std::string body;
  std::vector<std::string> stream;
};

// Returns an OpenAI-style error answer: {"error":{"code":...,"message":...,"param":...,
// "type":...}} where a missing code or param is null.
Reply error_reply(unsigned status, std::string_view message,
                  std::string_view type = "invalid_request_error",
                  std::optional<std::string_view> param = std::nullopt,
                  std::optional<std::string_view> code = std::nullopt);

// Dispatches by exact path and method. Unknown paths get 404, known paths with another method
// 405 with `allow`; HEAD is served as GET (the caller drops the body).
Reply route_request(const RouteRequest& request, ServerState& state);

// Returns the word count of `text`, the substitute server's notion of a token count.
std::size_t count_tokens(std::string_view text);

// Returns the unit-length embedding of `text` with `dimensions` components. Equal texts give
// equal vectors.
std::vector<double> embed_text(std::string_view text, std::size_t dimensions);

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_ROUTES_HPP_
