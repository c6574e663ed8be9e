#include "http/socket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <type_traits>

#include <boost/asio/detail/reactor.hpp>

namespace drovik_tramet_ui::http {
namespace {

beast::error_code last_error() { return {errno, net::error::get_system_category()}; }

// Queues the rest of a transfer behind the work that is ready on the socket's event loop.
net::awaitable<void> give_loop_back(Socket& socket) {
  co_await net::post(socket.get_executor(), net::use_awaitable);
  socket.waited();
}

// Asio's reactor keeps, per descriptor, whether the next read should first try the system call
// (set on every event, cleared when a read finds the end) and has no way to be told. The
// members are private; an explicit instantiation, which checks no access, names them here. A
// Boost whose reactor differs fails to compile here rather than misbehave.
using Reactor = net::detail::epoll_reactor;
static_assert(std::is_same_v<net::detail::reactor, Reactor>,
              "the event loop is expected to run on Asio's epoll reactor");
using DescriptorState = Reactor::descriptor_state;

struct TryFirst {
  using type = bool (DescriptorState::*)[Reactor::max_ops];
  friend type member(TryFirst);
};
struct StateMutex {
  using type = net::detail::conditionally_enabled_mutex DescriptorState::*;
  friend type member(StateMutex);
};
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
template struct Expose<TryFirst, &DescriptorState::try_speculative_>;
template struct Expose<StateMutex, &DescriptorState::mutex_>;

// What is left to send of a gathered send's parts. `send_some` is a plain function kept out of
// line, so that its array of vectors never lands in the frame of the coroutine that waits (a
// frame past 1,020 bytes misses Asio's frame cache, and is allocated on every send).
class Unsent {
 public:
  explicit Unsent(std::span<const net::const_buffer> parts) : parts_(parts) { skip_empty(); }
  bool empty() const { return first_ == parts_.size(); }

  // One non-blocking `sendmsg` of what is left, at most 64 parts of it: returns the bytes the
  // socket took (and no longer left), or -1 with `errno` set.
  [[gnu::noinline]] ssize_t send_some(int fd) {
    std::array<iovec, 64> vectors;  // only the first `count` are filled, and only they are sent
    std::size_t count = 0;
    for (std::size_t i = first_; i < parts_.size() && count < vectors.size(); ++i) {
      const std::size_t skip = i == first_ ? offset_ : 0;
      if (parts_[i].size() == skip) continue;
      vectors[count].iov_base = const_cast<char*>(static_cast<const char*>(parts_[i].data()) + skip);
      vectors[count].iov_len = parts_[i].size() - skip;
      ++count;
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) taken(static_cast<std::size_t>(n));
    return n;
  }

 private:
  void taken(std::size_t sent) {
    while (first_ < parts_.size() && sent >= parts_[first_].size() - offset_) {
      sent -= parts_[first_].size() - offset_;
      offset_ = 0;
      ++first_;
    }
    offset_ += sent;
    skip_empty();
  }
  // Empty parts are passed over, so that `empty` is true once every byte is sent.
  void skip_empty() {
    while (first_ < parts_.size() && parts_[first_].size() == offset_) {
      offset_ = 0;
      ++first_;
    }
  }

  std::span<const net::const_buffer> parts_;
  std::size_t first_ = 0;   // the first part not wholly sent
  std::size_t offset_ = 0;  // bytes of it already sent
};

}  // namespace

boost::system::error_code Socket::adopt(int fd) {
  boost::system::error_code ec;
  assign(net::local::stream_protocol(), fd, ec);
  if (ec) return ec;
  // Asio keeps what it knows of a descriptor in these flags: assigning marks it as possibly
  // shared and not yet non-blocking, which neither is here.
  namespace ops = net::detail::socket_ops;
  auto& state = impl_.get_implementation().state_;
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  return ec;
}

void Socket::nothing_to_read_yet() noexcept {
  DescriptorState* state = impl_.get_implementation().reactor_data_;
  if (state == nullptr) return;
  net::detail::conditionally_enabled_mutex::scoped_lock lock(state->*member(StateMutex{}));
  (state->*member(TryFirst{}))[Reactor::read_op] = false;
}

bool Socket::turn_over() noexcept {
  if (moved_since_wait_ < kTurnBytes) return false;
  moved_since_wait_ = 0;
  return true;
}

net::awaitable<beast::error_code> send_all(Socket& socket,
                                           std::span<const net::const_buffer> parts) {
  Unsent unsent(parts);
  while (!unsent.empty()) {
    if (socket.turn_over()) co_await give_loop_back(socket);
    const ssize_t n = unsent.send_some(socket.native_handle());
    if (n >= 0) {
      socket.spent(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return last_error();
    auto [ec] = co_await socket.async_wait(Socket::wait_write, use_tuple);
    socket.waited();
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

net::awaitable<std::tuple<beast::error_code, std::size_t>> receive_some(Socket& socket,
                                                                         net::mutable_buffer into) {
  if (socket.turn_over()) co_await give_loop_back(socket);
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      socket.spent(static_cast<std::size_t>(n));
      co_return std::tuple{beast::error_code{}, static_cast<std::size_t>(n)};
    }
    if (n == 0) co_return std::tuple{beast::error_code{net::error::eof}, std::size_t{0}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::tuple{last_error(), std::size_t{0}};
    auto [ec] = co_await socket.async_wait(Socket::wait_read, use_tuple);
    socket.waited();
    if (ec) co_return std::tuple{ec, std::size_t{0}};
  }
}

}  // namespace drovik_tramet_ui::http
