#include "api/rest_proxy_handler.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/net.hpp"
#include "http/read_message.hpp"
#include "log/log.hpp"

namespace drovik_tramet_ui::api {
namespace {

namespace bhttp = beast::http;
using Socket = net::local::stream_protocol::socket;
using Outcome = boost::system::result<Response, Failure>;

constexpr std::array<std::string_view, 6> kForwardedHeaders = {
    "accept", "content-type", "authorization", "x-drovik-claims", "x-drovik-context",
    "x-forwarded-prefix"};

// The answer head may be large but not unbounded; its body is unbounded.
constexpr std::size_t kAnswerHeadLimit = 1 << 20;

constexpr std::string_view kClosedEarly = "connection closed before message completed";
constexpr std::string_view kCanceled = "operation was canceled";
constexpr std::string_view kBrokenBody = "error reading a body from connection";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

Failure os_failure(int error) {
  return {std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"};
}

// Connects a new non-blocking, close-on-exec Unix stream socket to `path`.
net::awaitable<boost::system::result<Socket, Failure>> connect_unix(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    co_return Failure{"paths must not contain interior null bytes"};
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) co_return Failure{"path must be shorter than SUN_LEN"};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return os_failure(errno);
  Socket socket(co_await net::this_coro::executor);
  beast::error_code ec;
  socket.assign(net::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Failure{ec.message()};
  }
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) co_return os_failure(errno);
    auto [wait_ec] = co_await socket.async_wait(Socket::wait_write, use_tuple);
    if (wait_ec) co_return Failure{wait_ec.message()};
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) co_return os_failure(errno);
    if (pending != 0) co_return os_failure(pending);
  }
  co_return std::move(socket);
}

// Appends every value of `name` from `from` to `to` under the lower-case name.
void copy_all_values(const bhttp::fields& from, std::string_view name, bhttp::fields& to,
                     const std::string& lower_name) {
  auto range = from.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) to.insert(lower_name, it->value());
}

// Walks `from` in map order: each name at its first appearance, with all its values in order.
template <typename Keep>
void copy_in_map_order(const bhttp::fields& from, bhttp::fields& to, Keep keep) {
  std::vector<std::string> done;
  for (const auto& field : from) {
    const std::string_view name = field.name_string();
    if (!keep(name)) continue;
    std::string lower_name = lower(name);
    bool seen = false;
    for (const std::string& d : done) {
      if (d == lower_name) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    copy_all_values(from, name, to, lower_name);
    done.push_back(std::move(lower_name));
  }
}

// True when the transfer codings of `fields` are exactly one "chunked".
bool is_exactly_chunked(const bhttp::fields& fields) {
  int codings = 0;
  bool chunked = false;
  auto range = fields.equal_range(bhttp::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) {
        ++codings;
        chunked = iequals(token, "chunked");
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

bool is_forwarded_header(std::string_view name) {
  for (std::string_view allowed : kForwardedHeaders) {
    if (iequals(name, allowed)) return true;
  }
  return false;
}

std::string origin_form(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos && target.find_first_of("/?") > scheme_end) {
      target.remove_prefix(scheme_end + 3);
      const auto path_start = target.find_first_of("/?");
      target = path_start == std::string_view::npos ? std::string_view{}
                                                    : target.substr(path_start);
    }
  }
  if (target.empty() || target.front() == '?') return "/" + std::string(target);
  return std::string(target);
}

net::awaitable<Outcome> forward_to_server(std::string_view socket_path, bhttp::verb method,
                                          std::string_view method_text, std::string_view target,
                                          const bhttp::fields& headers, std::string body) {
  auto connected = co_await connect_unix(socket_path);
  if (!connected) co_return connected.error();
  Socket socket = std::move(*connected);

  bhttp::request<bhttp::string_body> req;
  if (method == bhttp::verb::unknown) {
    req.method_string(method_text);
  } else {
    req.method(method);
  }
  req.target(origin_form(target));
  req.version(11);
  copy_in_map_order(headers, req.base(), is_forwarded_header);
  if (!body.empty()) req.insert("content-length", std::to_string(body.size()));
  req.body() = std::move(body);

  auto [write_ec, written] = co_await bhttp::async_write(socket, req, use_tuple);
  if (write_ec) {
    if (write_ec == net::error::broken_pipe || write_ec == net::error::connection_reset) {
      co_return Failure{std::string(kCanceled)};
    }
    co_return Failure{write_ec.message()};
  }

  beast::flat_buffer buffer(kAnswerHeadLimit);
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kAnswerHeadLimit));
    parser.body_limit(boost::none);
    if (method == bhttp::verb::head) parser.skip(true);

    beast::error_code ec =
        co_await http::read_message(socket, buffer, parser, http::ReadUntil::header);
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          ec == net::error::connection_reset || ec == net::error::eof) {
        co_return Failure{std::string(kClosedEarly)};
      }
      co_return Failure{ec.message()};
    }
    const unsigned status = parser.get().result_int();
    // Interim answers are read past; only the final one is relayed. A switch of protocols, or
    // a status that is no status at all, cannot be relayed as a final answer.
    if (status >= 100 && status < 200 && status != 101) continue;
    if (status < 200) {
      co_return Failure{"invalid status " + std::to_string(status) + " in the answer"};
    }
    // Only the chunked coding can be undone here; an answer in any other coding would reach
    // the caller with two framings at once.
    if (parser.get().find(bhttp::field::transfer_encoding) != parser.get().end() &&
        !is_exactly_chunked(parser.get())) {
      co_return Failure{"unsupported transfer coding in the answer"};
    }

    // The head's fields are taken before the body is read: trailers are discarded, never
    // merged into the relayed headers.
    Response res;
    res.result(status);
    res.reason(parser.get().reason());
    const bool was_chunked = parser.chunked();
    copy_in_map_order(parser.get().base(), res.base(), [&](std::string_view name) {
      return !(was_chunked && iequals(name, "transfer-encoding"));
    });

    ec = co_await http::read_message(socket, buffer, parser, http::ReadUntil::message);
    if (ec) co_return Failure{std::string(kBrokenBody)};
    auto& answer = parser.get();
    res.body() = std::move(answer.body());
    co_return res;
  }
}

net::awaitable<Response> rest_proxy_handler(UiState state, Request& request) {
  using net::experimental::awaitable_operators::operator||;

  // Only the head's fields are forwarded: trailers of a chunked body never reach the server.
  bhttp::fields forwarded;
  copy_in_map_order(request.headers, forwarded, is_forwarded_header);

  auto body = co_await read_body_argument(request);
  if (!body) co_return std::move(body.error());

  auto raced = co_await (forward_to_server(*state.rest_socket_path, request.method,
                                           request.method_text, request.target, forwarded,
                                           std::move(*body)) ||
                         request.body.until_caller_gone());
  if (raced.index() == 1) {
    // Nobody waits for this answer any more; the backend connection is already closed.
    co_return Response{bhttp::status::bad_gateway, 11};
  }
  Outcome outcome = std::move(std::get<0>(raced));
  if (outcome) co_return std::move(*outcome);
  const std::string& description = outcome.error().description;
  TRAMET_WARN(log::kTargetApi, "REST proxy error: ", description);
  co_return make_response(bhttp::status::bad_gateway, kTextPlain, "Upstream error: " + description);
}

}  // namespace drovik_tramet_ui::api
