// The watch on a caller while its call is forwarded, and the connection's reads that follow it.
//
// A forwarded call can take minutes. When the caller hangs up meanwhile, nobody waits for the
// answer any more, and the connection to the server is closed at once, so the server can stop
// generating it. A caller that only shut its sending side (a half-close) still reads, and is
// not gone.
//
// The plain way to watch is a race: the forward against a read of the caller, with the loser
// cancelled. Per call that costs two more coroutines, a cancellation, posted completions and an
// `epoll_ctl` to take the read back. Here the watch is one wait for the caller's socket to
// become readable, queued on the event loop when the call starts (queuing it re-arms the
// socket's registration, so a hang-up that came with the request is seen as well):
//   - when something happens on the caller's side during the call, it is looked at with `poll`:
//     a hang-up ends the call; anything else (bytes, a half-close) leaves only a wait for the
//     hang-up itself;
//   - when the call ends first, nothing is cancelled: the wait stays queued, and the
//     connection's next read takes it over (`read_some`). It completes when the next request
//     arrives, and the bytes are then taken with one `recv`. So a keep-alive call costs no
//     system call for the watch beyond the `epoll_ctl` the next read would make anyway.
// A caller that already sent more (a pipelined request, or a half-close) can only be watched
// for a hang-up, and that wait is cancelled when the call ends, since it would hold up the next
// read.
//
// That is the watch on a loop whose calls wait through the reactor. On a worker loop, whose
// calls' server connections `PollWaits` waits for, the caller's socket is looked at by the same
// `ppoll` instead (`watch_through_loop_waits`), with the same rules, and nothing is queued.
//
// What it costs, against the plain race side by side (`bench/caller_watch/run`, BENCHMARKS.md,
// 2026-12-17): per keep-alive call the race made one system call more (12 against 11: a read
// of the caller tried at once that finds nothing, and one more `epoll_wait` for the cancelled
// read's posted completion, against the watch's one `epoll_ctl MOD`) and about 10,000 more
// user-space instructions (28,007 against 18,036, callgrind, exact); CPU per call 1.04x and
// 1.09x the watch's in two runs (medians of the per-repetition ratios; on a loaded machine
// within the spread between repetitions, on a quieter one above it in every repetition).
#ifndef TRAMET_UI_HTTP_CALLER_WATCH_HPP_
#define TRAMET_UI_HTTP_CALLER_WATCH_HPP_

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/net.hpp"
#include "http/socket.hpp"

namespace drovik_tramet_ui::http {

class PollWaits;
struct WatchedCaller;

// One per accepted connection, used on its event loop only.
class CallerWatch {
 public:
  // `buffer` is the connection's read buffer: bytes in it are the start of a next request.
  CallerWatch(Socket& socket, const beast::flat_buffer& buffer);
  ~CallerWatch();
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  // Watches the caller until `stop`: `on_gone` is called once, on the event loop, if the
  // caller hangs up meanwhile (or had hung up before).
  void arm(std::function<void()> on_gone);
  // Ends the watch; `on_gone` is never called after it.
  void stop();
  // True once the caller was seen to hang up while watched.
  bool gone() const;

  // Watches the caller during a call whose server connection the loop's waits look after
  // (`loop_waits`): they look at the caller's socket with the server's, so nothing is queued
  // on the loop. Instead of `arm` and `stop`; the state is the watch's, and the next read
  // learns from it whether the socket had anything to read when the call ended.
  WatchedCaller* watch_through_loop_waits();

  // The waits of the connection's event loop (`PollWaits::of`), looked up by the connection's
  // first forwarded call; null when its calls wait through the reactor.
  PollWaits* loop_waits();

  // The connection's next read: of `into`, through the event loop, or behind the wait that a
  // watch left queued. Not a coroutine itself: the usual read is the socket's own.
  net::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(net::mutable_buffer into);

 private:
  // The read behind the wait that a watch left queued.
  net::awaitable<std::tuple<beast::error_code, std::size_t>> read_after_wait(
      net::mutable_buffer into);

  struct ReadableWait;
  struct Shared;
  void wait_for_readable();
  void wait_for_hang_up();
  void caller_went();
  bool hung_up() const;

  Socket& socket_;
  const beast::flat_buffer& buffer_;
  PollWaits* loop_waits_ = nullptr;
  bool loop_waits_known_ = false;
  std::unique_ptr<WatchedCaller> watched_;  // made by the first call watched that way
  // What the waits queued on the socket share with the watch: they may complete after the
  // call, or the connection, has ended, and then find the watch inactive and do nothing. Made
  // by the first call that watches.
  std::shared_ptr<Shared> shared_;
  bool armed_ = false;
  bool hang_up_wait_ = false;
  bool gone_ = false;
};

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_CALLER_WATCH_HPP_
