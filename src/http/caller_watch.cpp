#include "http/caller_watch.hpp"

#include <poll.h>

#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

#include "http/poll_waits.hpp"

namespace drovik_tramet_ui::http {

// A wait for readability that the connection's next read has taken over.
struct CallerWatch::ReadableWait {
  // The next read, once it waits. (Set with `emplace`: Boost 1.81's move assignment of a
  // completion handler recurses.)
  std::optional<net::any_completion_handler<void(beast::error_code)>> resume;
};

// The waits own what they hold and the watch only points at them, so a connection torn down
// with a wait still queued leaves no cycle behind.
struct CallerWatch::Shared {
  CallerWatch* watch = nullptr;     // while a call is watched
  ReadableWait* readable = nullptr;  // the wait for readability still queued, if any
  unsigned epoch = 0;               // advanced when the waits on the socket are cancelled
  std::function<void()> on_gone;
};

CallerWatch::CallerWatch(Socket& socket, const beast::flat_buffer& buffer)
    : socket_(socket), buffer_(buffer) {}

PollWaits* CallerWatch::loop_waits() {
  if (!loop_waits_known_) {
    loop_waits_ = PollWaits::of(socket_.get_executor());
    loop_waits_known_ = true;
  }
  return loop_waits_;
}

CallerWatch::~CallerWatch() {
  if (armed_) stop();
  if (shared_) shared_->watch = nullptr;
}

bool CallerWatch::gone() const { return gone_ || (watched_ && watched_->gone); }

WatchedCaller* CallerWatch::watch_through_loop_waits() {
  if (!watched_) watched_ = std::make_unique<WatchedCaller>();
  *watched_ = WatchedCaller{};
  watched_->fd = socket_.native_handle();
  return watched_.get();
}

void CallerWatch::arm(std::function<void()> on_gone) {
  if (!shared_) shared_ = std::make_shared<Shared>();
  shared_->on_gone = std::move(on_gone);
  shared_->watch = this;
  armed_ = true;
  if (buffer_.size() > 0) {
    // More bytes are here already (a pipelined request): only a hang-up tells.
    wait_for_hang_up();
  } else if (shared_->readable == nullptr) {
    wait_for_readable();
  }
  // Otherwise the wait that an earlier call left is still queued: nothing has happened on the
  // socket since, and it serves this call as well.
}

void CallerWatch::stop() {
  armed_ = false;
  shared_->watch = nullptr;
  shared_->on_gone = nullptr;
  if (hang_up_wait_) {
    // A wait for a hang-up would keep every later read of this socket from being tried at once
    // (the event loop queues reads behind it), so it goes; cancelling ends a wait for
    // readability too. A wait for readability alone stays: the next read takes it over.
    hang_up_wait_ = false;
    beast::error_code ignored;
    socket_.cancel(ignored);
    ++shared_->epoch;
    shared_->readable = nullptr;
  }
}

net::awaitable<std::tuple<beast::error_code, std::size_t>> CallerWatch::read_after_wait(
    net::mutable_buffer into) {
  // A read queued behind the wait would complete one turn of the loop later: the wait is
  // awaited instead, and then the bytes are taken at once.
  ReadableWait* wait = shared_->readable;
  auto [ec] = co_await net::async_initiate<decltype(use_tuple), void(beast::error_code)>(
      [wait](auto handler) { wait->resume.emplace(std::move(handler)); }, use_tuple);
  if (ec) co_return std::tuple{ec, std::size_t{0}};
  co_return co_await receive_some(socket_, into);
}

net::awaitable<std::tuple<beast::error_code, std::size_t>> CallerWatch::read_some(
    net::mutable_buffer into) {
  if (shared_ && shared_->readable) return read_after_wait(into);
  if (watched_ && watched_->quiet) {
    // The look that ended the call found nothing to read and no half-close, and the reactor
    // has not run since: every byte from now on raises an event, so the read is queued at
    // once, without a `recv` that would find nothing.
    if (watched_->quiet_at == loop_waits_->resuming()) socket_.nothing_to_read_yet();
    watched_->quiet = false;
  }
  // The read completes through the event loop, whatever it finds: the socket's turn starts
  // again now, as it would once the read is done.
  socket_.waited();
  return socket_.async_read_some(into, use_tuple);
}

void CallerWatch::wait_for_readable() {
  auto wait = std::make_unique<ReadableWait>();
  shared_->readable = wait.get();
  socket_.async_wait(Socket::wait_read, [shared = shared_, epoch = shared_->epoch,
                                         wait = std::move(wait)](const beast::error_code& ec) {
    if (shared->epoch != epoch || shared->readable != wait.get()) return;  // cancelled
    shared->readable = nullptr;
    if (wait->resume) {
      // The call is over and the connection waits for its next request.
      net::any_completion_handler<void(beast::error_code)> resume(std::move(*wait->resume));
      wait->resume.reset();
      std::move(resume)(ec);
      return;
    }
    CallerWatch* watch = shared->watch;
    if (ec || watch == nullptr) return;
    // Something changed on the caller's side during the call; only a hang-up ends it.
    if (watch->hung_up()) {
      watch->caller_went();
    } else {
      watch->wait_for_hang_up();
    }
  });
}

void CallerWatch::wait_for_hang_up() {
  hang_up_wait_ = true;
  socket_.async_wait(Socket::wait_error, [shared = shared_, epoch = shared_->epoch](
                                             const beast::error_code& ec) {
    if (shared->epoch != epoch || ec || shared->watch == nullptr) return;
    shared->watch->caller_went();
  });
}

void CallerWatch::caller_went() {
  gone_ = true;
  shared_->watch = nullptr;
  std::function<void()> on_gone = std::move(shared_->on_gone);
  shared_->on_gone = nullptr;
  if (on_gone) on_gone();
}

// True when both directions of the connection are shut, or it is broken.
bool CallerWatch::hung_up() const {
  pollfd state{socket_.native_handle(), 0, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace drovik_tramet_ui::http
