// The Unix stream sockets of the service (accepted callers and connections to the server), and
// transfers on them that go to the kernel at once instead of through the event loop.
//
// An asynchronous operation whose result is already there (a send the socket takes, a read of
// bytes already waiting) still completes through the event loop: one more turn, with an
// `epoll_wait` of its own, per operation. The functions here make the system call directly and
// wait on the event loop only when the socket cannot take or give anything yet.
//
// Going to the kernel at once must not let one connection keep its event loop: a server that
// always has the next bytes of a long answer waiting, or a caller that reads as fast as it is
// sent to, would otherwise be served to the end while every other connection of that loop
// waits. So each socket counts the bytes it moved since it last waited; past `kTurnBytes` the
// transfer gives the loop back once (a post to the end of its queue, behind whatever is ready)
// before it goes on. Calls smaller than that never pay for it.
#ifndef TRAMET_UI_HTTP_SOCKET_HPP_
#define TRAMET_UI_HTTP_SOCKET_HPP_

#include <cstddef>
#include <span>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "http/net.hpp"

namespace drovik_tramet_ui::http {

// Bytes a socket moves at once before it lets the other work of its event loop run.
inline constexpr std::size_t kTurnBytes = 128 * 1024;

class Socket : public net::local::stream_protocol::socket {
 public:
  using net::local::stream_protocol::socket::basic_stream_socket;

  // Takes over `fd`, which must be non-blocking and held by nobody else: fresh from `accept4` or
  // `socket`, never duplicated. Asio is told both, so it neither sets the non-blocking mode
  // again (an ioctl on the first operation) nor removes the descriptor from its epoll set before
  // closing it (closing the only descriptor of a socket removes it from every epoll set).
  // On failure `fd` is still the caller's.
  boost::system::error_code adopt(int fd);

  // Lets the next read of this socket be queued on the event loop at once, instead of first
  // trying a `recv` that would find nothing: for a socket that has nothing to read now and
  // whose every arrival from now on raises an event the loop has not collected yet. That holds
  // for a socket adopted before it was connected, as long as its loop has not run since
  // (`loop_ran`): a turn of the loop may have reported an arrival and, with no read queued,
  // kept nothing of it but the note that the next read should try first, which this would
  // undo. It holds as well for a caller that `PollWaits` found quiet in the look that is still
  // resuming its call.
  void nothing_to_read_yet() noexcept;
  // True once a transfer on this socket has waited on its event loop or given it back.
  bool loop_ran() const noexcept { return loop_ran_; }

  // Counts `moved` bytes against this socket's turn on its event loop.
  void spent(std::size_t moved) noexcept { moved_since_wait_ += moved; }
  // True when the turn is used up (it then starts again): the transfer gives the loop back
  // before it moves more.
  bool turn_over() noexcept;
  // True when the turn is used up, without starting it again.
  bool turn_used_up() const noexcept { return moved_since_wait_ >= kTurnBytes; }
  // A wait on the event loop let everything else run: the turn starts again.
  void waited() noexcept {
    moved_since_wait_ = 0;
    loop_ran_ = true;
  }

 private:
  std::size_t moved_since_wait_ = 0;
  bool loop_ran_ = false;
};

// What is left to send of a gathered send's parts, which must outlive it. `send_some` is a
// plain function out of line, so that its array of vectors never lands in the frame of the
// coroutine that waits (a frame past 1,020 bytes misses Asio's frame cache, and is allocated
// on every send).
class GatheredSend {
 public:
  explicit GatheredSend(std::span<const net::const_buffer> parts) : parts_(parts) { skip_empty(); }
  bool empty() const { return first_ == parts_.size(); }

  // One non-blocking `sendmsg` of what is left, at most 64 parts of it, retried when a signal
  // interrupts it: the bytes the socket took (and no longer left), `net::error::would_block`
  // when it takes nothing now, or the error. A peer that has gone yields the error, never
  // SIGPIPE.
  std::tuple<beast::error_code, std::size_t> send_some(int fd);

 private:
  void taken(std::size_t sent);
  // Empty parts are passed over, so that `empty` is true once every byte is sent.
  void skip_empty();

  std::span<const net::const_buffer> parts_;
  std::size_t first_ = 0;   // the first part not wholly sent
  std::size_t offset_ = 0;  // bytes of it already sent
};

// One non-blocking `recv` of at most `into.size()` (more than zero) bytes, retried when a signal
// interrupts it: the bytes read, the end of the stream as `net::error::eof`,
// `net::error::would_block` when nothing is there yet, or the error.
std::tuple<beast::error_code, std::size_t> recv_some(int fd, net::mutable_buffer into);

// Sends every byte of `parts`: with `sendmsg` while the socket takes them, waiting for room
// only when it does not. A peer that has gone yields the error, never SIGPIPE.
net::awaitable<beast::error_code> send_all(Socket& socket, std::span<const net::const_buffer> parts);

// The same in two steps, so that a send the socket takes at once costs no coroutine:
// `send_at_once` sends what the socket takes now, without waiting, and stops early when the
// socket's turn is used up; it yields the error, or none (then `unsent` tells whether anything
// is left). `send_rest` sends what is left, waiting for room or giving the loop back as needed.
beast::error_code send_at_once(Socket& socket, GatheredSend& unsent);
net::awaitable<beast::error_code> send_rest(Socket& socket, GatheredSend& unsent);

// Receives at most `into.size()` (more than zero) bytes: with `recv` at once, waiting for the
// socket to become readable only when nothing is there yet. The end of the stream is
// `net::error::eof`.
net::awaitable<std::tuple<beast::error_code, std::size_t>> receive_some(Socket& socket,
                                                                         net::mutable_buffer into);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_SOCKET_HPP_
