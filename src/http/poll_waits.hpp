// Waits for sockets kept out of the event loop's epoll set: the connections to the server, one
// per forwarded call, and with each the socket of the call's caller.
//
// Registering a socket with the loop's epoll set, and taking it out again when it is closed,
// is the dearest part of a short call's event handling. So these sockets are waited for here,
// inside the loop's own run:
//   - a wait queues one look at all the waits, after the handlers that are ready and before
//     the reactor's next turn;
//   - the look is one `ppoll` over the waiting sockets and the reactor's own epoll descriptor,
//     which becomes readable as soon as anything else happens on the loop (a caller's bytes, a
//     timer, work handed over from another thread), so no other connection waits for an
//     answer. It sleeps only when nothing but the reactor's turn is queued; otherwise it only
//     looks, and looks again after everything queued by then;
//   - the calls whose sockets are ready are resumed at once, from the look;
//   - the caller of a call is looked at in the same `ppoll`: a hang-up ends the call's wait,
//     and a look that finds nothing to read on the caller's socket lets its next read be
//     queued without a `recv` that would find nothing (`WatchedCaller`).
// So a keep-alive call costs the loop one `ppoll` where it cost an `epoll_ctl` to register the
// server connection, an `epoll_ctl` to watch the caller and an `epoll_wait` (9 system calls a
// call instead of 11, as few as a bare proxy makes). Only a loop run by one thread can be
// looked after this way (`of` yields null for others, whose calls wait through the reactor).
#ifndef TRAMET_UI_HTTP_POLL_WAITS_HPP_
#define TRAMET_UI_HTTP_POLL_WAITS_HPP_

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/asio_internals.hpp"
#include "http/net.hpp"

namespace drovik_tramet_ui::http {

// The caller of a call whose waits are looked after here: its socket is looked at with the
// call's own, so that the caller is watched without anything queued on the loop for it.
struct WatchedCaller {
  int fd = -1;
  // Seen during the call: bytes to read or a half-close (then only a hang-up is looked for),
  // and a hang-up, which ends the call's wait.
  bool readable = false;
  bool gone = false;
  // The look that completed the call's last wait found nothing to read and no half-close.
  bool quiet = false;
  std::uint64_t quiet_at = 0;  // that look (see `PollWaits::resuming`)
};

// One per event loop (an Asio service), used on the loop's thread only.
class PollWaits : public net::execution_context::service {
 public:
  using key_type = PollWaits;
  static inline net::execution_context::id id;

  explicit PollWaits(net::execution_context& context);
  ~PollWaits() override;

  // The waits of the loop behind `executor`, made on first use; null when that loop may be
  // run by several threads.
  static PollWaits* of(const net::any_io_executor& executor);

  // Waits until `fd` has any of `events` (POLLIN, POLLOUT) or is broken or hung up; yields the
  // events seen, or `operation_aborted` when `cancel` ended the wait. One wait per descriptor.
  // With a `caller`, the caller's socket is looked at too: a hang-up ends the wait with
  // `connection_aborted`.
  net::awaitable<std::tuple<beast::error_code, short>> wait(int fd, short events,
                                                            WatchedCaller* caller = nullptr);

  // The look whose ready waits are being resumed now, or 0 between looks. A caller found
  // quiet by the look that is still resuming has had nothing collected by the reactor since.
  std::uint64_t resuming() const { return resuming_; }

  // Ends the wait for `fd`, if there is one, with `operation_aborted` (through the loop).
  void cancel(int fd);

  // The number of waits in progress.
  std::size_t waiting() const { return waits_.size(); }

  // Counts a forwarded call of the loop, whichever way it waits, while it is in flight.
  class CallInFlight {
   public:
    explicit CallInFlight(PollWaits& waits) : waits_(waits) { ++waits_.calls_in_flight_; }
    ~CallInFlight() { --waits_.calls_in_flight_; }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

   private:
    PollWaits& waits_;
  };
  std::size_t calls_in_flight() const { return calls_in_flight_; }

 private:
  // The handler of a coroutine that awaits `wait`, the only one there is, kept as it is:
  // erasing its type would allocate for every wait.
  using Resume = net::detail::as_tuple_handler<
      net::detail::awaitable_handler<net::any_io_executor, std::tuple<beast::error_code, short>>>;
  struct Wait {
    int fd = -1;
    short events = 0;
    WatchedCaller* caller = nullptr;
    std::optional<Resume> resume;
    // What a look found, for the resumption that follows it.
    beast::error_code result;
    short seen = 0;
  };
  struct Look;

  void shutdown() override;
  // One `ppoll` over the waits and the reactor's descriptor; resumes the ready waits.
  void look();
  void queue_look(bool before_reactor_turn);

  Scheduler& scheduler_;
  std::optional<net::any_io_executor> executor_;  // for completions through the loop
  int reactor_fd_;
  bool usable_;
  std::unique_ptr<Look> look_;
  std::vector<std::unique_ptr<Wait>> waits_;  // in the order of `polled_`
  std::vector<std::unique_ptr<Wait>> spare_;  // kept for the next waits
  std::vector<std::unique_ptr<Wait>> ready_;  // taken out by a look, being resumed
  std::vector<pollfd> polled_;  // two per wait (its socket, and its caller's or -1), then the reactor's
  std::uint64_t looks_ = 0;
  std::size_t calls_in_flight_ = 0;
  std::uint64_t resuming_ = 0;
};

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_POLL_WAITS_HPP_
