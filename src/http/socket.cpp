/*
 * Moves bytes by calling the kernel directly and suspends a coroutine only when the socket is full
 * or empty, or has used up its turn. On the sending side, send_all wraps the parts in a
 * GatheredSend, whose position in them carries the progress from one attempt to the next, and
 * send_rest alternates send_at_once with waits. Receiving needs no such state, as one successful
 * recv ends the call. Both directions add to the same byte count in the Socket, and each wait or
 * post clears it. A would_block result is turned into a wait.
 */
#include "http/socket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "http/asio_internals.hpp"

namespace drovik_tramet_ui::http {
namespace {

// Reads errno, so it must run before another call can change it.
beast::error_code last_error() { return {errno, net::error::get_system_category()}; }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Queues the rest of a transfer behind the work that is ready on the socket's event loop.
net::awaitable<void> give_loop_back(Socket& socket) {
  co_await net::post(socket.get_executor(), net::use_awaitable);
  socket.waited();
}

}  // namespace

boost::system::error_code Socket::adopt(int fd) {
  boost::system::error_code ec;
  assign(net::local::stream_protocol(), fd, ec);
  if (ec) return ec;
  // Asio keeps what it knows of a descriptor in these flags: assigning marks it as possibly
  // shared and not yet non-blocking, which neither is here.
  namespace ops = net::detail::socket_ops;
  // The rest of the state is kept: only the duplicate mark is cleared and the non-blocking mark
  // added.
  auto& state = impl_.get_implementation().state_;
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  return ec;
}

void Socket::nothing_to_read_yet() noexcept {
  skip_first_read_attempt(impl_.get_implementation().reactor_data_);
}

bool Socket::turn_over() noexcept {
  if (moved_since_wait_ < kTurnBytes) return false;
  moved_since_wait_ = 0;
  return true;
}

std::tuple<beast::error_code, std::size_t> GatheredSend::send_some(int fd) {
  std::array<iovec, 64> vectors;  // only the first `count` are filled, and only they are sent
  std::size_t count = 0;
  for (std::size_t i = first_; i < parts_.size() && count < vectors.size(); ++i) {
    // The offset belongs to the first unfinished part alone; later parts go out from their start.
    const std::size_t skip = i == first_ ? offset_ : 0;
    if (parts_[i].size() == skip) continue;
    vectors[count].iov_base = const_cast<char*>(static_cast<const char*>(parts_[i].data()) + skip);
    vectors[count].iov_len = parts_[i].size() - skip;
    ++count;
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return {would_block() ? beast::error_code{net::error::would_block} : last_error(), 0};
  }
  taken(static_cast<std::size_t>(n));
  return {beast::error_code{}, static_cast<std::size_t>(n)};
}

std::tuple<beast::error_code, std::size_t> recv_some(int fd, net::mutable_buffer into) {
  ssize_t n;
  do {
    n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {beast::error_code{}, static_cast<std::size_t>(n)};
  // Zero means end of stream only because the buffer has room: recv into an empty one would also
  // return zero.
  if (n == 0) return {net::error::eof, 0};
  return {would_block() ? beast::error_code{net::error::would_block} : last_error(), 0};
}

// With parts of 10 and 20 bytes, sent = 15 finishes the first and leaves first_ = 1, offset_ = 5.
void GatheredSend::taken(std::size_t sent) {
  while (first_ < parts_.size() && sent >= parts_[first_].size() - offset_) {
    sent -= parts_[first_].size() - offset_;
    offset_ = 0;
    ++first_;
  }
  offset_ += sent;
  skip_empty();
}

void GatheredSend::skip_empty() {
  while (first_ < parts_.size() && parts_[first_].size() == offset_) {
    offset_ = 0;
    ++first_;
  }
}

beast::error_code send_at_once(Socket& socket, GatheredSend& unsent) {
  // The turn is checked between calls, not within one: two sends of 100,000 bytes both go out,
  // since the first stays below 131,072.
  while (!unsent.empty() && !socket.turn_used_up()) {
    const auto [ec, n] = unsent.send_some(socket.native_handle());
    // A full socket is not an error here: the bytes stay in unsent, where the caller finds them.
    if (ec == net::error::would_block) break;
    if (ec) return ec;
    socket.spent(n);
  }
  return {};
}

net::awaitable<beast::error_code> send_rest(Socket& socket, GatheredSend& unsent) {
  for (;;) {
    if (socket.turn_over()) co_await give_loop_back(socket);
    if (const beast::error_code ec = send_at_once(socket, unsent)) co_return ec;
    if (unsent.empty()) co_return beast::error_code{};
    // The socket may still have room, so post at the top of the loop instead of waiting for it.
    if (socket.turn_used_up()) continue;
    auto [wait_ec] = co_await socket.async_wait(Socket::wait_write, use_tuple);
    socket.waited();
    if (wait_ec) co_return wait_ec;
  }
}

net::awaitable<beast::error_code> send_all(Socket& socket,
                                           std::span<const net::const_buffer> parts) {
  // Lives in this coroutine's frame, which outlasts the awaited send_rest that refers to it.
  GatheredSend unsent(parts);
  co_return co_await send_rest(socket, unsent);
}

net::awaitable<std::tuple<beast::error_code, std::size_t>> receive_some(Socket& socket,
                                                                         net::mutable_buffer into) {
  // Checked only on entry, because the loop below repeats only after a wait, which has reset the
  // count.
  if (socket.turn_over()) co_await give_loop_back(socket);
  for (;;) {
    const auto [ec, n] = recv_some(socket.native_handle(), into);
    if (ec != net::error::would_block) {
      socket.spent(n);
      co_return std::tuple{ec, n};
    }
    auto [wait_ec] = co_await socket.async_wait(Socket::wait_read, use_tuple);
    socket.waited();
    if (wait_ec) co_return std::tuple{wait_ec, std::size_t{0}};
  }
}

}  // namespace drovik_tramet_ui::http
