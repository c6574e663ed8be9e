// The body of the request a connection is serving, read from the connection only when a
// handler asks for it (`BodySource`), through the connection's reads.
#ifndef TRAMET_UI_HTTP_CONNECTION_BODY_HPP_
#define TRAMET_UI_HTTP_CONNECTION_BODY_HPP_

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/caller_watch.hpp"
#include "http/handler.hpp"
#include "http/net.hpp"
#include "http/payload.hpp"
#include "http/socket.hpp"

namespace drovik_tramet_ui::http {

// The parser of a request whose body is read on demand.
using RequestParser = beast::http::request_parser<PayloadBody>;

// One per request, borrowed by the handler. A request that expects "100-continue" is sent the
// interim answer before its body is read; a body over the limit, or one that cannot be read,
// fails the read with the status to answer.
class ConnectionBody final : public BodySource {
 public:
  // `buffer` and `parser` are the connection's, with the head already parsed; the bytes are
  // read through `reads`, the connection's watch.
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                 CallerWatch& reads)
      : socket_(socket), buffer_(buffer), parser_(parser), reads_(reads) {}
  ConnectionBody(const ConnectionBody&) = delete;
  ConnectionBody& operator=(const ConnectionBody&) = delete;

  net::awaitable<BodyResult> read(std::size_t limit) override;
  std::optional<BodyResult> read_at_once(std::size_t limit) override;

  // True once a handler asked for the body.
  bool asked() const { return asked_; }
  // True when reading it failed: the connection is then not kept.
  bool failed() const { return failed_; }

 private:
  // What `read` answers before it reads, when the declared length is over `limit`.
  std::optional<BodyResult> refused(std::size_t limit);

  Socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  CallerWatch& reads_;
  bool asked_ = false;
  bool failed_ = false;
};

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_CONNECTION_BODY_HPP_
