#include "http/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "http/field_values.hpp"
#include "http/framing.hpp"
#include "http/read_message.hpp"
#include "http/os_error.hpp"
#include "http/poll_waits.hpp"
#include "http/unix_address.hpp"

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = beast::http;

// The answer head may be large but not unbounded; its body is unbounded.
constexpr std::size_t kAnswerHeadLimit = 1 << 20;

// Calls in flight on one loop below which a new call's server connection is waited for with
// `ppoll`; on a loop with more, it is registered with the loop's epoll set. Sixteen covers the
// eight connections a loop is dealt before the next gets any (listener.hpp) and the busy
// loops of a small machine, where every turn looks anyway; past it, a look that sleeps over
// every waiting connection costs more than registering them.
constexpr std::size_t kPolledCallsPerLoop = 16;

constexpr std::string_view kClosedEarly = "connection closed before message completed";
constexpr std::string_view kCanceled = "operation was canceled";
constexpr std::string_view kBrokenBody = "error reading a body from connection";

Failure os_failure(int error) { return {os_error_text(error)}; }

// The fields of an answer that speak only of the connection it came on, which an intermediary
// must not pass on: those the answer's `connection` field names, and the ones that always are.
// `transfer-encoding` is among them, since the answer is relayed with its body decoded, and
// `trailer`, since trailers are discarded.
class HopByHop {
 public:
  explicit HopByHop(const bhttp::fields& answer) {
    for_each_value(answer, bhttp::field::connection, [&](std::string_view value) {
      for_each_token(value, [&](std::string_view token) { named_.push_back(token); });
    });
  }

  bool contains(std::string_view name) const {
    return always(bhttp::string_to_field(name)) || named(name);
  }

  // The same for a field of the answer, by the code Beast gave its name: every name that is
  // always hop-by-hop has one, so only the names the `connection` field lists are compared
  // as text.
  bool contains(const bhttp::fields::value_type& field) const {
    return always(field.name()) || named(field.name_string());
  }

 private:
  static bool always(bhttp::field code) {
    switch (code) {
      case bhttp::field::connection:
      case bhttp::field::keep_alive:
      case bhttp::field::proxy_connection:
      case bhttp::field::te:
      case bhttp::field::transfer_encoding:
      case bhttp::field::upgrade:
      case bhttp::field::trailer:
        return true;
      default:
        return false;
    }
  }

  bool named(std::string_view name) const {
    for (std::string_view token : named_) {
      if (iequals(name, token)) return true;
    }
    return false;
  }

  std::vector<std::string_view> named_;  // into the answer's fields
};

// True when the fields can be relayed as they are: no name occurs twice (in any case), so the
// order of arrival is map order, and none is hop-by-hop. The few fields of a usual answer are
// compared with each other; past `kCompared`, each name is looked up in the fields' index.
bool relayable_as_is(const bhttp::fields& fields, const HopByHop& hop_by_hop) {
  constexpr std::size_t kCompared = 16;
  // Two names are the same when Beast gave both the same code, or neither a code and they
  // compare equal as text: a known name always has its code.
  std::array<const bhttp::fields::value_type*, kCompared> seen;
  std::size_t count = 0;
  for (const auto& field : fields) {
    if (hop_by_hop.contains(field)) return false;
    if (count < kCompared) {
      for (std::size_t i = 0; i < count; ++i) {
        if (seen[i]->name() != field.name()) continue;
        if (field.name() != bhttp::field::unknown ||
            iequals(seen[i]->name_string(), field.name_string())) {
          return false;
        }
      }
      seen[count++] = &field;
      continue;
    }
    const std::string_view name = field.name_string();
    const auto range = fields.equal_range(name);
    if (range.first != range.second && std::next(range.first) != range.second) return false;
  }
  return true;
}

// The head of the final answer as it is relayed: its status, reason and fields without the
// hop-by-hop ones, in map order. A plain function, so that what it works with is not kept in
// the frame of the exchange (a frame past 1,020 bytes misses Asio's frame cache).
Response relayed_head(bhttp::response<PayloadBody>& answer, bool head_request) {
  Response res;
  // The answer to HEAD has no body to measure: only the server's own length is known.
  if (head_request && !has_field(answer, bhttp::field::content_length)) {
    res.length_known = false;
  }
  const HopByHop hop_by_hop(answer);
  if (relayable_as_is(answer, hop_by_hop)) {
    // The head is taken over as it is, without a copy (names are lower-cased as the head is
    // written out).
    res.base() = std::move(answer.base());
  } else {
    res.result(answer.result_int());
    res.reason(answer.reason());
    copy_in_map_order(answer.base(), res.base(),
                      [&](std::string_view name) { return !hop_by_hop.contains(name); });
  }
  return res;
}

// The connection to the server as a socket registered with the event loop.
class RegisteredConnection {
 public:
  explicit RegisteredConnection(Socket& socket) : socket_(socket) {}

  beast::error_code send_at_once(GatheredSend& unsent) { return http::send_at_once(socket_, unsent); }
  net::awaitable<beast::error_code> send_rest(GatheredSend& unsent) {
    return http::send_rest(socket_, unsent);
  }

  // The answer cannot be there yet. Its first read goes to the event loop at once, without a
  // `recv` that would find nothing; and when the loop has not run since the socket was
  // adopted, it is queued without asking the loop to look at the socket again either.
  void request_sent() {
    if (!socket_.loop_ran()) socket_.nothing_to_read_yet();
  }

  // The first read through the event loop, since the answer is awaited; the rest with `recv`
  // at once (see socket.hpp).
  net::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(net::mutable_buffer into) {
    if (awaited_) return receive_some(socket_, into);
    awaited_ = true;
    socket_.waited();
    return socket_.async_read_some(into, use_tuple);
  }

 private:
  Socket& socket_;
  bool awaited_ = false;
};

// The connection to the server as a descriptor of its own, never registered with the event
// loop: waited for through the loop's `PollWaits`. Like a `Socket`, it gives the loop back
// after `kTurnBytes` moved without a wait.
class PolledConnection {
 public:
  PolledConnection(PollWaits& waits, int fd, WatchedCaller* caller)
      : waits_(waits), fd_(fd), caller_(caller) {}
  ~PolledConnection() {
    waits_.cancel(fd_);
    ::close(fd_);
  }
  PolledConnection(const PolledConnection&) = delete;
  PolledConnection& operator=(const PolledConnection&) = delete;

  int fd() const { return fd_; }

  // Waits for `events` on the descriptor; false when the wait was cancelled or the caller hung
  // up meanwhile. The server is then told at once: its reads and writes on the connection fail.
  net::awaitable<bool> wait_for(short events) {
    auto [ec, revents] = co_await start_wait(events);
    co_return came_through(ec);
  }

  // Sends what the connection takes now, without waiting (see `http::send_at_once`).
  beast::error_code send_at_once(GatheredSend& unsent) {
    while (!unsent.empty() && moved_ < kTurnBytes) {
      const auto [ec, n] = unsent.send_some(fd_);
      if (ec == net::error::would_block) break;
      if (ec) return ec;
      moved_ += n;
    }
    return {};
  }

  // Sends what is left, waiting for room or giving the loop back as needed.
  net::awaitable<beast::error_code> send_rest(GatheredSend& unsent) {
    for (;;) {
      if (moved_ >= kTurnBytes) co_await give_loop_back();
      if (const beast::error_code ec = send_at_once(unsent)) co_return ec;
      if (unsent.empty()) co_return beast::error_code{};
      if (moved_ >= kTurnBytes) continue;
      if (!co_await wait_for(POLLOUT)) co_return net::error::operation_aborted;
    }
  }

  // The answer cannot be there yet: its first read waits before it tries.
  void request_sent() { wait_first_ = true; }

  net::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(net::mutable_buffer into) {
    if (moved_ >= kTurnBytes) co_await give_loop_back();
    for (;;) {
      if (wait_first_) {
        // The wait of `wait_for`, without its coroutine frame.
        wait_first_ = false;
        auto [wait_ec, revents] = co_await start_wait(POLLIN);
        if (!came_through(wait_ec)) {
          co_return std::tuple{beast::error_code{net::error::operation_aborted}, std::size_t{0}};
        }
      }
      const auto [ec, n] = recv_some(fd_, into);
      if (ec != net::error::would_block) {
        moved_ += n;
        co_return std::tuple{ec, n};
      }
      wait_first_ = true;
    }
  }

 private:
  // The two halves of `wait_for`: the wait, which lets the loop run (so the turn starts
  // again), and what its outcome means.
  net::awaitable<std::tuple<beast::error_code, short>> start_wait(short events) {
    moved_ = 0;
    return waits_.wait(fd_, events, caller_);
  }
  bool came_through(const beast::error_code& ec) {
    if (ec == net::error::connection_aborted) ::shutdown(fd_, SHUT_RDWR);
    return !ec;
  }

  net::awaitable<void> give_loop_back() {
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    moved_ = 0;
  }

  PollWaits& waits_;
  int fd_;
  WatchedCaller* caller_;  // null when nobody is watched
  std::size_t moved_ = 0;  // bytes moved since the last wait
  bool wait_first_ = false;
};

// A new non-blocking, close-on-exec Unix stream socket.
boost::system::result<int, Failure> new_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_failure(errno);
  return fd;
}

// Starts connecting `fd`: true when connected, false when still in progress.
boost::system::result<bool, Failure> start_connect(int fd, const UnixAddress& address) {
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno != EINPROGRESS) return os_failure(errno);
  return false;
}

// The outcome of a connect that was in progress, once the socket is writable.
std::optional<Failure> connect_outcome(int fd) {
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return os_failure(errno);
  if (pending != 0) return os_failure(pending);
  return std::nullopt;
}

// Sends `request` and reads the answer into `answer` over either kind of connection (see
// `exchange`).
template <typename Connection>
net::awaitable<std::optional<Failure>> exchange_over(Connection& server, OutgoingRequest& request,
                                                     Response& answer) {
  {
    // The request, head and body, goes out in one gathered send; one the connection takes at
    // once costs no coroutine.
    boost::container::small_vector<net::const_buffer, 4> parts;
    parts.emplace_back(net::buffer(request.head));
    request.body.append_parts(parts);
    GatheredSend unsent(parts);
    beast::error_code write_ec = server.send_at_once(unsent);
    if (!write_ec && !unsent.empty()) write_ec = co_await server.send_rest(unsent);
    if (write_ec) {
      if (write_ec == net::error::broken_pipe || write_ec == net::error::connection_reset) {
        co_return Failure{std::string(kCanceled)};
      }
      co_return Failure{write_ec.message()};
    }
  }
  server.request_sent();

  const bool head = request.head_method;
  beast::flat_buffer buffer(kAnswerHeadLimit);
  for (;;) {
    bhttp::response_parser<PayloadBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(kAnswerHeadLimit));
    parser.body_limit(boost::none);
    if (head) parser.skip(true);

    beast::error_code ec = co_await read_message(server, buffer, parser, ReadUntil::header);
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
    if (has_field(parser.get(), bhttp::field::transfer_encoding) &&
        !is_exactly_chunked(parser.get())) {
      co_return Failure{"unsupported transfer coding in the answer"};
    }

    // The head's fields are taken before the body is read: trailers are discarded, never
    // merged into the relayed headers.
    answer = relayed_head(parser.get(), head);

    // A body that came with the head is parsed without another coroutine.
    HeadProgress past_head(false);
    std::optional<beast::error_code> body_ec =
        parse_buffered(buffer, parser, ReadUntil::message, past_head);
    if (!body_ec) body_ec = co_await read_message(server, buffer, parser, ReadUntil::message);
    if (*body_ec) co_return Failure{std::string(kBrokenBody)};
    answer.body() = std::move(parser.get().body());
    co_return std::nullopt;
  }
}

// Closes the watch on the caller when the exchange ends, however it ends.
struct StopWatching {
  CallerWatch& caller;
  ~StopWatching() { caller.stop(); }
};

// The exchange of `exchange_unix` over a connection that the loop's `PollWaits` waits for.
net::awaitable<std::optional<Failure>> exchange_polled(PollWaits& waits,
                                                       std::string_view socket_path,
                                                       OutgoingRequest& request,
                                                       CallerWatch* caller, Response& answer) {
  const PollWaits::CallInFlight in_flight(waits);
  auto address = unix_address(socket_path);
  if (!address) co_return Failure{address.error()};
  auto fd = new_socket();
  if (!fd) co_return fd.error();
  // The caller is watched by every wait of the exchange.
  PolledConnection server(waits, *fd,
                          caller != nullptr ? caller->watch_through_loop_waits() : nullptr);
  auto connected = start_connect(server.fd(), *address);
  if (!connected) co_return connected.error();
  if (!*connected) {
    if (!co_await server.wait_for(POLLOUT)) co_return Failure{std::string(kCanceled)};
    if (auto failure = connect_outcome(server.fd())) co_return *failure;
  }
  co_return co_await exchange_over(server, request, answer);
}

// The exchange of `exchange_unix` over a connection registered with the event loop.
net::awaitable<std::optional<Failure>> exchange_registered(std::string_view socket_path,
                                                           OutgoingRequest& request,
                                                           CallerWatch* caller, PollWaits* waits,
                                                           Response& answer) {
  std::optional<PollWaits::CallInFlight> in_flight;
  if (waits != nullptr) in_flight.emplace(*waits);
  auto connected = co_await connect_unix(socket_path);
  if (!connected) co_return connected.error();
  Socket socket = std::move(*connected);
  if (caller == nullptr) co_return co_await exchange(socket, request, answer);

  // Closing the socket ends whatever the exchange waits for, with an error.
  caller->arm([&socket] {
    beast::error_code ignored;
    socket.close(ignored);
  });
  StopWatching stop{*caller};
  co_return co_await exchange(socket, request, answer);
}

}  // namespace

net::awaitable<boost::system::result<Socket, Failure>> connect_unix(std::string_view path) {
  auto address = unix_address(path);
  if (!address) co_return Failure{address.error()};
  auto fd = new_socket();
  if (!fd) co_return fd.error();
  // Registered before it connects, so that every byte the server sends raises an event.
  Socket socket(co_await net::this_coro::executor);
  if (const beast::error_code ec = socket.adopt(*fd)) {
    ::close(*fd);
    co_return Failure{ec.message()};
  }
  auto connected = start_connect(*fd, *address);
  if (!connected) co_return connected.error();
  if (!*connected) {
    auto [wait_ec] = co_await socket.async_wait(Socket::wait_write, use_tuple);
    socket.waited();
    if (wait_ec) co_return Failure{wait_ec.message()};
    if (auto failure = connect_outcome(*fd)) co_return *failure;
  }
  co_return std::move(socket);
}

net::awaitable<std::optional<Failure>> exchange(Socket& socket, OutgoingRequest& request,
                                                Response& answer) {
  RegisteredConnection server(socket);
  co_return co_await exchange_over(server, request, answer);
}

net::awaitable<std::optional<Failure>> exchange_unix(std::string_view socket_path,
                                                     OutgoingRequest& request, CallerWatch* caller,
                                                     Response& answer) {
  // A loop run by one thread waits for the connection without registering it, while it has
  // few calls in flight. A loop with many registers them: every look polls every waiting
  // connection, and a look that sleeps queues the loop on each of them, which past a few
  // dozen costs more than registering each connection once. This function only chooses, and
  // is no coroutine: each way is a coroutine of its own, so that neither frame holds the
  // other's locals (a frame past 1,020 bytes misses Asio's frame cache).
  PollWaits* const waits = caller != nullptr ? caller->loop_waits() : nullptr;
  if (waits != nullptr && waits->calls_in_flight() < kPolledCallsPerLoop) {
    return exchange_polled(*waits, socket_path, request, caller, answer);
  }
  return exchange_registered(socket_path, request, caller, waits, answer);
}

}  // namespace drovik_tramet_ui::http
