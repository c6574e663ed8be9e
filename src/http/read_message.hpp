// Feeding a Beast parser from a stream, with the parser's own throws turned into errors.
//
// Beast's field storage throws std::length_error for a field value past 64 KiB, from inside
// the parser; inside an asynchronous read that exception would escape the event loop. So the
// bytes are read here and handed to `parser.put` in a try block, and an oversized field is
// reported as `header_limit` like any other too-large head. Storage that cannot be had at all
// (std::bad_alloc) ends the message in the same way, never the connection's task. Bodies are
// collected into `Payload`s, whose storage grows with the bytes that arrive and not with a
// length the peer declares.
#ifndef TRAMET_UI_HTTP_READ_MESSAGE_HPP_
#define TRAMET_UI_HTTP_READ_MESSAGE_HPP_

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "http/framing.hpp"
#include "http/net.hpp"
#include "http/socket.hpp"

namespace drovik_tramet_ui::http {

enum class ReadUntil { header, message };

inline constexpr std::size_t kBodyReadSize = 65'536;

inline std::string_view as_text(net::const_buffer data) {
  return {static_cast<const char*>(data.data()), data.size()};
}

// How far `parse_buffered` has come with a message's head, from one call to the next.
struct HeadProgress {
  explicit HeadProgress(bool is_request) : line_in_buffer(is_request) {}
  // Bytes of the head already consumed: the parser takes the start line before the fields,
  // so the buffer alone does not bound the head.
  std::size_t head_taken = 0;
  // A request line is checked while it is still whole at the start of the buffer, that is
  // until the parser takes the first bytes of the head.
  RequestLineCheck line;
  bool line_in_buffer;
};

// True when the parser has come as far as `until` asks.
template <typename Parser>
bool is_finished(const Parser& parser, ReadUntil until) {
  return until == ReadUntil::header ? parser.is_header_done() : parser.is_done();
}

// Parses what `buffer` holds, without reading, until the header (or the whole message) is
// done: yields the outcome as `read_message` does when the message got that far or failed, and
// nothing when more bytes must be read first. A plain function, so that a message whose bytes
// are all there already costs no coroutine.
template <typename Parser>
std::optional<beast::error_code> parse_buffered(beast::flat_buffer& buffer, Parser& parser,
                                                ReadUntil until, HeadProgress& progress) {
  namespace bhttp = beast::http;
  auto finished = [&] { return is_finished(parser, until); };
  for (;;) {
    // A message already complete is not fed again: bytes behind it (a pipelined request)
    // belong to the next one.
    if (finished()) return beast::error_code{};
    if (progress.line_in_buffer && !parser.is_header_done()) {
      if (!progress.line.started()) {
        const std::size_t blank = empty_line_prefix(as_text(buffer.data()));
        buffer.consume(blank);
        progress.head_taken += blank;
        if (progress.head_taken >= buffer.max_size()) return bhttp::error::header_limit;
      }
      switch (progress.line.check(as_text(buffer.data()))) {
        case RequestLineCheck::Verdict::bad_method:
          return bhttp::error::bad_method;
        case RequestLineCheck::Verdict::bad_target:
          return bhttp::error::bad_target;
        case RequestLineCheck::Verdict::bad_version:
          return bhttp::error::bad_version;
        case RequestLineCheck::Verdict::more:
        case RequestLineCheck::Verdict::complete:
          break;
      }
    }
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      const bool in_head = !parser.is_header_done();
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        return bhttp::error::header_limit;
      } catch (const std::bad_alloc&) {
        // Memory ran out while the message was stored: the message is refused, as one too
        // large, and the connection's task goes on.
        return in_head ? bhttp::error::header_limit : bhttp::error::body_limit;
      }
      if (in_head) {
        if (used > 0) progress.line_in_buffer = false;
        progress.head_taken += used;
        if (progress.head_taken > buffer.max_size()) return bhttp::error::header_limit;
        if (!ec && parser.is_header_done() && has_obs_fold(as_text(buffer.data()).substr(0, used))) {
          return bhttp::error::bad_value;
        }
      } else if (ec == bhttp::error::need_more && used == 0 && parser.chunked() &&
                 has_unclosed_quote_in_line(as_text(buffer.data()))) {
        return bhttp::error::bad_chunk_extension;
      }
      buffer.consume(used);
      if (!ec) {
        if (finished()) return beast::error_code{};
        if (used > 0) continue;
      } else if (ec != bhttp::error::need_more) {
        return ec;
      }
      if (in_head && progress.head_taken + buffer.size() >= buffer.max_size()) {
        return bhttp::error::header_limit;
      }
    } else if (finished()) {
      return beast::error_code{};
    }
    if (buffer.size() >= buffer.max_size()) {
      return parser.is_header_done() ? bhttp::error::buffer_overflow : bhttp::error::header_limit;
    }
    return std::nullopt;
  }
}

// Reads from `stream` (whose `read_some(buffer)` yields an error and a count) into `buffer` and
// parses until the header (or the whole message) is
// done. Returns the parser's error, `beast::http::error::end_of_stream` when the stream ended
// before any byte of a message, or `header_limit` when the head outgrows `buffer`'s limit.
template <typename Stream, typename Parser>
net::awaitable<beast::error_code> read_message(Stream& stream, beast::flat_buffer& buffer,
                                               Parser& parser, ReadUntil until) {
  namespace bhttp = beast::http;
  HeadProgress progress(Parser::is_request::value);
  for (;;) {
    if (auto outcome = parse_buffered(buffer, parser, until, progress)) co_return *outcome;
    // A head is read into what the buffer has; a body streams through the parser, so it is
    // read in larger pieces to spare system calls.
    const std::size_t room = buffer.max_size() - buffer.size();
    const std::size_t floor = parser.is_header_done() ? kBodyReadSize : 4096;
    const std::size_t want = std::min(room, std::max(buffer.capacity() - buffer.size(), floor));
    auto [ec, n] = co_await stream.read_some(buffer.prepare(want));
    if (ec == net::error::eof) {
      if (!parser.got_some() && buffer.size() == 0) co_return bhttp::error::end_of_stream;
      beast::error_code eof_ec;
      parser.put_eof(eof_ec);
      if (eof_ec) co_return eof_ec;
      co_return is_finished(parser, until) ? beast::error_code{}
                                           : beast::error_code{bhttp::error::partial_message};
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_READ_MESSAGE_HPP_
