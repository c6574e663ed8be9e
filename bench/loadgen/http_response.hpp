// Incremental parser for HTTP/1.x responses, just enough for a load generator: the status,
// whether the server will close, and where the body ends (content-length, chunked, or EOF).
// Body bytes are counted and dropped, never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// Parses one response at a time as a state machine that can be fed in pieces. The caller calls
// reset before each request, appends received bytes to its own buffer and calls feed, which moves
// pos past what it has consumed and keeps its state between calls. parse_head settles the status
// and how the body is framed, and later states only count the body. When the stream ends,
// finish_on_eof decides whether the response is whole. The parser keeps no copy of the bytes, so
// unconsumed ones must stay in the buffer until the next call.
class ResponseParser {
 public:
  enum class Result { need_more, done, error };

  // head_request matters because an answer to HEAD may carry a content-length but has no body.
  // chunked_ and has_length_ are not cleared here, since parse_head sets them afresh for every
  // head.
  void reset(bool head_request) {
    state_ = State::head;
    status_ = 0;
    close_ = false;
    remaining_ = 0;
    scanned_ = 0;
    head_request_ = head_request;
    body_bytes_ = 0;
  }

  // Consumes from buf starting at pos; pos is advanced past everything consumed. On done, the
  // bytes after the response (if any) stay in buf.
  Result feed(const std::string& buf, std::size_t& pos) {
    for (;;) {
      switch (state_) {
        case State::head: {
          // Steps back three bytes in case the blank line was split between reads: with 10 bytes
          // scanned the search resumes at offset 7, so "\r\n\r" at 7 to 9 followed by "\n" at 10
          // is still found.
          const std::size_t from = pos + (scanned_ > 3 ? scanned_ - 3 : 0);
          const std::size_t end = buf.find("\r\n\r\n", from);
          if (end == std::string::npos) {
            scanned_ = buf.size() - pos;
            // An unfinished head is never consumed, so this bound stops the buffer from growing
            // without end.
            if (scanned_ > 64 * 1024) return Result::error;
            return Result::need_more;
          }
          if (!parse_head(std::string_view(buf).substr(pos, end - pos))) return Result::error;
          pos = end + 4;
          scanned_ = 0;
          if (status_ >= 100 && status_ < 200) {
            // Interim answer such as 100 Continue: the real one follows.
            state_ = State::head;
            continue;
          }
          // The order decides the framing: a response that cannot have a body ends here whatever
          // its headers say, and chunked wins over a content-length.
          if (head_request_ || status_ == 204 || status_ == 304) {
            state_ = State::done;
          } else if (chunked_) {
            state_ = State::chunk_size;
          } else if (has_length_) {
            state_ = remaining_ == 0 ? State::done : State::body_length;
          } else {
            state_ = State::until_eof;
            close_ = true;
          }
          continue;
        }
        case State::body_length: {
          // Takes no more than what is left of the body, so bytes of a following response stay
          // unconsumed behind pos.
          const std::size_t take = std::min<std::uint64_t>(remaining_, buf.size() - pos);
          pos += take;
          remaining_ -= take;
          body_bytes_ += take;
          if (remaining_ != 0) return Result::need_more;
          state_ = State::done;
          continue;
        }
        case State::chunk_size: {
          const std::size_t eol = buf.find("\r\n", pos);
          if (eol == std::string::npos) {
            return buf.size() - pos > 1024 ? Result::error : Result::need_more;
          }
          std::uint64_t size = 0;
          std::size_t i = pos;
          int digits = 0;
          for (; i < eol; ++i) {
            const char c = buf[i];
            int v;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            else break;
            // Fifteen hex digits are 60 bits, so size cannot overflow. "1a" gives 1 * 16 + 10 =
            // 26.
            if (++digits > 15) return Result::error;
            size = size * 16 + static_cast<std::uint64_t>(v);
          }
          // At least one digit is required, and only an extension (";") or padding may follow the
          // digits, so "1a;x=y" is still 26.
          if (digits == 0 || (i < eol && buf[i] != ';' && buf[i] != ' ')) return Result::error;
          pos = eol + 2;
          if (size == 0) {
            state_ = State::trailers;
          } else {
            remaining_ = size;
            state_ = State::chunk_data;
          }
          continue;
        }
        case State::chunk_data: {
          const std::size_t take = std::min<std::uint64_t>(remaining_, buf.size() - pos);
          pos += take;
          remaining_ -= take;
          body_bytes_ += take;
          if (remaining_ != 0) return Result::need_more;
          state_ = State::chunk_crlf;
          continue;
        }
        case State::chunk_crlf: {
          if (buf.size() - pos < 2) return Result::need_more;
          if (buf[pos] != '\r' || buf[pos + 1] != '\n') return Result::error;
          pos += 2;
          state_ = State::chunk_size;
          continue;
        }
        case State::trailers: {
          // Two bytes are needed to tell the bare CRLF that ends a body without trailers from the
          // first trailer line. With trailers, the end is the next blank line, and nothing is
          // consumed until it has arrived.
          if (buf.size() - pos < 2) return Result::need_more;
          if (buf[pos] == '\r' && buf[pos + 1] == '\n') {
            pos += 2;
            state_ = State::done;
            continue;
          }
          const std::size_t end = buf.find("\r\n\r\n", pos);
          if (end == std::string::npos) return Result::need_more;
          pos = end + 4;
          state_ = State::done;
          continue;
        }
        case State::until_eof:
          body_bytes_ += buf.size() - pos;
          pos = buf.size();
          return Result::need_more;
        case State::done:
          return Result::done;
      }
    }
  }

  // The peer closed the stream: that ends a body delimited by EOF, and nothing else.
  bool finish_on_eof() {
    if (state_ == State::until_eof) {
      state_ = State::done;
      return true;
    }
    // False in any other state means the response was cut short.
    return state_ == State::done;
  }

  // Part of a head counts as started through scanned_, although pos has not moved yet.
  bool started() const { return state_ != State::head || scanned_ != 0; }
  int status() const { return status_; }
  bool close() const { return close_; }
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  enum class State { head, body_length, chunk_size, chunk_data, chunk_crlf, trailers, until_eof, done };

  static bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  static bool icontains(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
      if (iequals(hay.substr(i, needle.size()), needle)) return true;
    }
    return false;
  }
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // Gets the head without its final blank line, so the last header line has no CRLF. False means a
  // malformed status line or content-length.
  bool parse_head(std::string_view head) {
    chunked_ = false;
    has_length_ = false;
    std::size_t eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, eol);
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1.") return false;
    // The length check above makes indexes 7 to 11 valid: the minor version, a space and three
    // status digits.
    const bool http10 = status_line[7] == '0';
    if (status_line[8] != ' ') return false;
    int code = 0;
    for (int i = 9; i < 12; ++i) {
      const char c = status_line[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      code = code * 10 + (c - '0');
    }
    status_ = code;
    bool keep_alive_header = false;
    bool close_header = false;
    while (eol != std::string_view::npos) {
      const std::size_t start = eol + 2;
      eol = head.find("\r\n", start);
      const std::string_view line =
          head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "content-length")) {
        std::uint64_t n = 0;
        if (value.empty()) return false;
        for (char c : value) {
          if (c < '0' || c > '9') return false;
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        remaining_ = n;
        has_length_ = true;
      } else if (iequals(name, "transfer-encoding")) {
        if (icontains(value, "chunked")) chunked_ = true;
      } else if (iequals(name, "connection")) {
        if (icontains(value, "close")) close_header = true;
        if (icontains(value, "keep-alive")) keep_alive_header = true;
      }
    }
    // An explicit close wins over keep-alive. Without either header, HTTP/1.0 closes and other
    // minor versions stay open.
    close_ = close_header || (http10 && !keep_alive_header);
    return true;
  }

  State state_ = State::head;
  int status_ = 0;
  bool close_ = false;
  bool chunked_ = false;
  bool has_length_ = false;
  bool head_request_ = false;
  // Bytes still to come of the whole body under content-length, or of the current chunk when
  // chunked.
  std::uint64_t remaining_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::size_t scanned_ = 0;
};

}  // namespace bench
