// The framing rules of the connection layer, apart from any socket: which requests are refused
// and with what status, how a response is finished (its length rules) and how its head is
// written. The connection loop applies them; the tests check them as tables.
#ifndef TRAMET_UI_HTTP_FRAMING_HPP_
#define TRAMET_UI_HTTP_FRAMING_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/handler.hpp"

namespace drovik_tramet_ui::http {

// The status of the answer to a head the parser refused: 431 when it outgrew the limit, 400
// for anything malformed.
boost::beast::http::status status_for_head_error(const boost::beast::error_code& ec);

// Framing a parsed request head must not have although the parser lets it through: a version
// other than 1.0 or 1.1 (505), any transfer coding on HTTP/1.0, transfer-encoding together with
// content-length, a coding list that does not end in exactly one "chunked" (400), or a coding
// we cannot decode (501). Each would let body bytes be read as a next request by someone on
// the way.
std::optional<boost::beast::http::status> framing_problem(
    const boost::beast::http::request_header<>& head);

// Returns how many bytes at the start of `bytes` are empty lines (CRLF or a bare LF). Such
// lines before a request line are skipped, as some clients send a CRLF after a body; they
// count against the head limit all the same.
std::size_t empty_line_prefix(std::string_view bytes);

// Follows a request line while its bytes arrive and says as soon as they cannot be one:
// method SP target SP "HTTP/" DIGIT "." DIGIT CRLF, with the parser's own character classes.
// The parser waits for the whole head before it looks at the line, and then for eight octets
// of version; a line that is already wrong is refused at once instead.
class RequestLineCheck {
 public:
  enum class Verdict { more, complete, bad_method, bad_target, bad_version };

  // Looks at `head`, the request's bytes from its first (empty lines already skipped). Bytes
  // looked at by an earlier call (the head only grows between calls) are not looked at again.
  Verdict check(std::string_view head);

  // True once a byte of the request line itself has been taken.
  bool started() const { return seen_ > 0; }

 private:
  enum class State { method, target, version, cr, lf, done };
  State state_ = State::method;
  std::size_t seen_ = 0;       // bytes of the line looked at so far
  std::size_t part_size_ = 0;  // bytes of the current part (method, target, version)
};

// True when the head bytes `head` hold a field line folded onto the next (obs-fold). The parser
// would join the lines; a request that relies on folding is refused instead, so no one on the
// way can read its fields differently.
bool has_obs_fold(std::string_view head);

// True when the next chunk line, complete in `data`, opens a quoted string it never closes.
// The parser would wait for the quote to close beyond the end of the line, forever.
bool has_unclosed_quote_in_line(std::string_view data);

// The connection layer's own answer: `status`, no body, `content-length: 0`.
Response layer_answer(boost::beast::http::status status);

// True when a response with this status may carry `content-length` and content.
bool may_carry_length(unsigned status);

// Finishes a handler's response: a 1xx, 204 or 304 answer loses any `content-length` and
// content; any other gets `content-length` when it has none and its length is known. Then the
// body of an answer to HEAD is emptied, so the headers of the GET remain. An answer made from
// a preset (preset_answer.hpp) has its fields finished already: only the HEAD rule applies.
void finish_response(Response& res, boost::beast::http::verb method);

// Writes the head of `res` into `out` (replacing what it held): the status line, the
// response's own fields, then what the connection layer owns: the connection token that says
// whether this connection stays open (replacing any the handler set), and `date` (the text
// given) when the response has none. For an answer made from a preset, the preset's status
// line and fields come first, then any fields of the answer's own.
void write_response_head(std::string& out, const Response& res, bool keep_alive,
                         unsigned request_version, std::string_view date);

// Writes the status line and the fields of `res` into `out` (replacing what it held) as
// write_response_head writes them: names in lower case, any `connection` field left out.
// Returns true when a `date` is among the fields.
bool write_status_and_fields(std::string& out, const Response& res);

// The head of a request to the server, written byte for byte as Beast's serializer writes a
// request made of the same parts, in three steps, so that the fields can be written before the
// body's length is known: `start_request_head` writes the request line (`method`, `target`,
// "HTTP/1.1") into `out` (replacing what it held); `RequestHeadFields::insert` appends each
// field as given, its value without surrounding whitespace; `end_request_head` appends
// `content-length` when a length is given, then the empty line. Nothing else is added or
// changed.
void start_request_head(std::string& out, std::string_view method, std::string_view target);

struct RequestHeadFields {
  std::string& out;
  void insert(std::string_view name, std::string_view value);
};

void end_request_head(std::string& out, std::optional<std::size_t> content_length);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_FRAMING_HPP_
