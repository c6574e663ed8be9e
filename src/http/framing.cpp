#include "http/framing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "http/field_values.hpp"
#include "http/preset_answer.hpp"

namespace drovik_tramet_ui::http {

namespace bhttp = boost::beast::http;

namespace {

// The decimal digits of a number, written once.
class Decimal {
 public:
  explicit Decimal(std::uint64_t n)
      : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, n).ptr - digits_)) {}
  std::string_view text() const { return {digits_, size_}; }

 private:
  char digits_[20];  // 2^64 - 1 has 20 digits
  std::size_t size_;
};

}  // namespace

bhttp::status status_for_head_error(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return bhttp::status::request_header_fields_too_large;
  }
  return bhttp::status::bad_request;
}

std::optional<bhttp::status> framing_problem(const bhttp::request_header<>& head) {
  if (head.version() != 10 && head.version() != 11) {
    return bhttp::status::http_version_not_supported;
  }
  auto range = head.equal_range(bhttp::field::transfer_encoding);
  if (range.first == range.second) return std::nullopt;
  if (head.version() < 11) return bhttp::status::bad_request;
  if (head.find(bhttp::field::content_length) != head.end()) return bhttp::status::bad_request;
  int chunked = 0;
  bool last_chunked = false;
  bool other = false;
  for (auto it = range.first; it != range.second; ++it) {
    for_each_token(it->value(), [&](std::string_view t) {
      last_chunked = iequals(t, "chunked");
      if (last_chunked) {
        ++chunked;
      } else {
        other = true;
      }
    });
  }
  if (chunked != 1 || !last_chunked) return bhttp::status::bad_request;
  if (other) return bhttp::status::not_implemented;
  return std::nullopt;
}

std::size_t empty_line_prefix(std::string_view bytes) {
  std::size_t n = 0;
  for (;;) {
    if (bytes.substr(n).starts_with("\r\n")) {
      n += 2;
    } else if (bytes.substr(n).starts_with('\n')) {
      n += 1;
    } else {
      return n;
    }
  }
}

namespace {

// tchar of RFC 9110: the characters of a method.
constexpr bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The characters the parser takes in a request target: visible ASCII and any octet above it.
constexpr bool is_target_char(unsigned char c) { return (c > 0x20 && c < 0x7F) || c >= 0x80; }

// The same classes as tables, so that a method or a target is passed over a byte per lookup.
template <bool (*In)(unsigned char)>
constexpr std::array<bool, 256> class_table() {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = In(static_cast<unsigned char>(c));
  return table;
}
constexpr auto kTokenChars = class_table<is_token_char>();
constexpr auto kTargetChars = class_table<is_target_char>();

// The end of the run of bytes of `head` from `at` that are in `table`.
std::size_t skip_class(std::string_view head, std::size_t at, const std::array<bool, 256>& table) {
  while (at < head.size() && table[static_cast<unsigned char>(head[at])]) ++at;
  return at;
}

}  // namespace

RequestLineCheck::Verdict RequestLineCheck::check(std::string_view head) {
  constexpr std::string_view kVersion = "HTTP/D.D";
  while (seen_ < head.size()) {
    switch (state_) {
      case State::method: {
        const std::size_t end = skip_class(head, seen_, kTokenChars);
        part_size_ += end - seen_;
        seen_ = end;
        if (seen_ == head.size()) return Verdict::more;
        const char c = head[seen_];
        // A CR first may still become an empty line; wait for the byte behind it.
        if (c == '\r' && seen_ == 0 && head.size() == 1) return Verdict::more;
        if (c != ' ' || part_size_ == 0) return Verdict::bad_method;
        state_ = State::target;
        part_size_ = 0;
        ++seen_;
        break;
      }
      case State::target: {
        const std::size_t end = skip_class(head, seen_, kTargetChars);
        part_size_ += end - seen_;
        seen_ = end;
        if (seen_ == head.size()) return Verdict::more;
        if (head[seen_] != ' ' || part_size_ == 0) return Verdict::bad_target;
        state_ = State::version;
        part_size_ = 0;
        ++seen_;
        break;
      }
      case State::version:
        // The whole version and its line end at once when they are all there and right, as
        // they nearly always are; anything else is taken a byte at a time below.
        if (part_size_ == 0 && head.size() - seen_ >= kVersion.size() + 2) {
          const std::string_view rest = head.substr(seen_, kVersion.size() + 2);
          const auto digit = [](char c) { return c >= '0' && c <= '9'; };
          if (rest.starts_with("HTTP/") && digit(rest[5]) && rest[6] == '.' && digit(rest[7]) &&
              rest.ends_with("\r\n")) {
            seen_ += rest.size();
            state_ = State::done;
            break;
          }
        }
        for (; seen_ < head.size() && part_size_ < kVersion.size(); ++seen_, ++part_size_) {
          const auto c = static_cast<unsigned char>(head[seen_]);
          const char want = kVersion[part_size_];
          const bool ok = want == 'D' ? (c >= '0' && c <= '9') : c == static_cast<unsigned char>(want);
          if (!ok) return Verdict::bad_version;
        }
        if (part_size_ == kVersion.size()) state_ = State::cr;
        break;
      case State::cr:
        if (head[seen_] != '\r') return Verdict::bad_version;
        state_ = State::lf;
        ++seen_;
        break;
      case State::lf:
        if (head[seen_] != '\n') return Verdict::bad_version;
        state_ = State::done;
        ++seen_;
        break;
      case State::done:
        return Verdict::complete;
    }
  }
  return state_ == State::done ? Verdict::complete : Verdict::more;
}

bool has_obs_fold(std::string_view head) {
  // A folded line is a CRLF followed by a space or a tab: only the bytes around each LF
  // matter, and memchr finds those.
  const char* const begin = head.data();
  const char* const end = begin + head.size();
  for (const char* at = begin; at < end;) {
    const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (lf == nullptr) return false;
    if (lf > begin && lf[-1] == '\r' && lf + 1 < end && (lf[1] == ' ' || lf[1] == '\t')) return true;
    at = lf + 1;
  }
  return false;
}

bool has_unclosed_quote_in_line(std::string_view data) {
  if (data.starts_with("\r\n")) data.remove_prefix(2);
  const auto eol = data.find("\r\n");
  if (eol == std::string_view::npos) return false;
  bool quoted = false;
  for (std::size_t i = 0; i < eol; ++i) {
    if (quoted && data[i] == '\\') {
      ++i;
    } else if (data[i] == '"') {
      quoted = !quoted;
    }
  }
  return quoted;
}

Response layer_answer(bhttp::status status) {
  Response res{status, 11};
  res.set("content-length", "0");
  return res;
}

bool may_carry_length(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

void finish_response(Response& res, bhttp::verb method) {
  if (res.preset != nullptr) {
    // The preset's fields were finished when it was made, as for a GET.
    if (method == bhttp::verb::head) res.body().clear();
    return;
  }
  if (!may_carry_length(res.result_int())) {
    // Such an answer has no content, whatever a server relayed said about its length.
    res.erase(bhttp::field::content_length);
    res.body().clear();
  } else if (res.length_known && !has_field(res, bhttp::field::content_length)) {
    Decimal length(res.body().size());
    res.set(bhttp::field::content_length, length.text());
  }
  if (method == bhttp::verb::head) res.body().clear();
}

namespace {

constexpr std::size_t kUsualHeadSize = 256;

void append_status_line(std::string& out, const Response& res) {
  out.append("HTTP/1.1 ");
  out.append(Decimal(res.result_int()).text());
  out.push_back(' ');
  out.append(std::string_view(res.reason()));
  out.append("\r\n");
}

// Appends the fields of `res` but `connection`; returns true when a `date` is among them.
bool append_fields(std::string& out, const Response& res) {
  bool has_date = false;
  for (const auto& field : res) {
    if (field.name() == bhttp::field::connection) continue;
    has_date = has_date || field.name() == bhttp::field::date;
    // Names go out in lower case, as every answer of this service writes them; a relayed
    // answer keeps the server's spelling until here. The line is written in place, in the
    // room made for it at once.
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    const std::size_t at = out.size();
    out.resize(at + name.size() + value.size() + 4);
    char* to = std::transform(name.begin(), name.end(), out.data() + at, ascii_lower);
    *to++ = ':';
    *to++ = ' ';
    to = std::copy(value.begin(), value.end(), to);
    *to++ = '\r';
    *to = '\n';
  }
  return has_date;
}

}  // namespace

bool write_status_and_fields(std::string& out, const Response& res) {
  out.clear();
  append_status_line(out, res);
  return append_fields(out, res);
}

void write_response_head(std::string& out, const Response& res, bool keep_alive,
                         unsigned request_version, std::string_view date) {
  out.clear();
  // Room for a usual head at once, instead of growing twice on a connection's first answer.
  if (out.capacity() < kUsualHeadSize) out.reserve(kUsualHeadSize);
  bool has_date = false;
  if (res.preset != nullptr) {
    out.append(res.preset->head());
    has_date = res.preset->has_date();
  } else {
    append_status_line(out, res);
  }
  has_date = append_fields(out, res) || has_date;
  if (!keep_alive) {
    out.append("connection: close\r\n");
  } else if (request_version == 10) {
    out.append("connection: keep-alive\r\n");
  }
  if (!has_date) {
    out.append("date: ");
    out.append(date);
    out.append("\r\n");
  }
  out.append("\r\n");
}

void start_request_head(std::string& out, std::string_view method, std::string_view target) {
  out.clear();
  out.append(method);
  out.push_back(' ');
  out.append(target);
  out.append(" HTTP/1.1\r\n");
}

void RequestHeadFields::insert(std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // Without the whitespace around the value, as Beast's fields store it (a parsed value has
  // none already).
  out.append(trim_ows(value));
  out.append("\r\n");
}

void end_request_head(std::string& out, std::optional<std::size_t> content_length) {
  if (content_length) {
    out.append("content-length: ");
    out.append(Decimal(*content_length).text());
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace drovik_tramet_ui::http
