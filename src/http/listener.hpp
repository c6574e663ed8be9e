// The listener: the listening socket, the worker pool the connections are served on, and the
// accepting of connections on the main thread, in batches, with the descriptors kept in order.
#ifndef TRAMET_UI_HTTP_LISTENER_HPP_
#define TRAMET_UI_HTTP_LISTENER_HPP_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/result.hpp>

#include "http/handler.hpp"
#include "http/net.hpp"
#include "http/serve_connection.hpp"
#include "http/socket.hpp"

namespace drovik_tramet_ui::http {

// Returns the number of processors the process may run on (at least 1): the worker pool has
// one thread for each.
std::size_t available_processors();

// Raises the process's soft limit on open descriptors to its hard limit: a busy service may run
// out of descriptors, so it uses every one it is allowed.
void raise_descriptor_limit();

// Holds each of the standard descriptors 0, 1 and 2 that the process was started without with
// /dev/null. Otherwise the first socket opened would take its number, and log lines would go to
// a caller. The log's (1) is opened read-only, so writes to it still fail and are reported on
// standard error. Call before any descriptor is opened.
void hold_standard_descriptors();

// Creates the listening socket (non-blocking, close-on-exec, the system's largest backlog)
// bound at `path`, and returns its descriptor, which the caller then owns. Fails with the
// address's or the operating system's error text.
boost::system::result<int, std::string> bind_listener(const std::string& path);

// True for the accept errors that a busy machine gives now and then and that pass by
// themselves (descriptors or memory used up, a connection aborted before it was taken): the
// listener pauses for `kAcceptPause` and goes on. Every other error ends accepting.
bool is_transient_accept_error(int error);

inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// At most this many connections are accepted before the ones taken so far are handed over, so
// a steady stream of new connections never keeps the first of them waiting.
inline constexpr std::size_t kAcceptBatchLimit = 64;

// Connections one worker loop is dealt before the next loop gets any (see `WorkerPool::next`).
inline constexpr std::size_t kConnectionsPacked = 8;

// Counts the connections of one loop that have ended, for the dealing of new ones. Any thread
// may add to it.
class EndedConnections {
 public:
  void add_one() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> count_{0};
};

// The worker pool: one event loop per thread. A connection's task lives on one loop, so its
// coroutine never hops threads and nothing it owns needs a lock; a heavy connection that moves
// to another loop (`mover`) ends its task on the loop it leaves, and a new task serves it on
// the other. A loop's sockets may be used only on its own thread: its reactor takes no lock
// for them.
class WorkerPool {
 public:
  // Starts `threads` loops (at least one), each running on a thread of its own, that are dealt
  // `packed` connections (at least one) each before the next loop gets any. Throws when a loop
  // or a thread cannot be made; then nothing is left running.
  explicit WorkerPool(std::size_t threads, std::size_t packed = kConnectionsPacked);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return loops_.size(); }
  net::io_context& loop(std::size_t index) { return *loops_[index]; }
  // The index of `loop`, one of this pool's.
  std::size_t index_of(const net::io_context& loop) const;

  // Connections open on loop `index`: dealt or moved there, and not ended. Any thread may ask.
  std::size_t open(std::size_t index) const;
  // The loop with the fewest open connections, the first of equals, if it has at least two
  // fewer than `from`: a connection moved there from `from` leaves the two loops more even.
  // It is counted there as having one more. None otherwise. Any thread may call it.
  std::optional<std::size_t> claim_lighter_loop(std::size_t from);
  // Moves connections of loop `index`, between their requests, to a lighter loop (see
  // `ConnectionMover`); it lives as long as the pool.
  ConnectionMover& mover(std::size_t index);

  // Returns the index of the loop the next connection goes to, and counts it there. New
  // connections are packed: the first loop with fewer than `packed` open connections takes it,
  // and once every loop has that many, the loop with the fewest. A loop with a few connections
  // sleeps between their requests and is woken for each, which costs more than the request; a
  // loop with several finds more of them ready at each wake-up. Under load every loop is used,
  // as evenly as before. With `packed` 1, each connection goes to the loop with the fewest,
  // which suits connections that each keep a processor busy. Not synchronised: call it only
  // from the one thread that accepts connections.
  std::size_t next();

  // Where the connections of loop `index` that have ended are counted.
  EndedConnections& ended(std::size_t index) { return loads_[index].ended; }

  // Stops every loop and joins the threads; called again, does nothing. Work still queued, and
  // tasks still running, are dropped when the pool is destroyed, which closes their sockets
  // without an answer.
  void stop();

 private:
  struct Load {
    // By `next` on the accepting thread, and by `claim_lighter_loop` for a connection moved here.
    std::atomic<std::size_t> dealt{0};
    EndedConnections ended;
  };
  class LoopMover;
  // Before the loops, so that they outlive every task the loops still hold when they are
  // destroyed.
  std::unique_ptr<Load[]> loads_;
  std::vector<std::unique_ptr<LoopMover>> movers_;
  std::size_t packed_;
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Accepted sockets on their way to one worker loop. Whatever the loop never took (it stopped
// first) is closed here, so no descriptor is left behind.
class AcceptedBatch {
 public:
  AcceptedBatch() = default;
  // The source is left empty, ready to collect the next batch.
  AcceptedBatch(AcceptedBatch&& other) noexcept;
  AcceptedBatch& operator=(AcceptedBatch&&) = delete;
  ~AcceptedBatch();

  void add(int fd) { fds_.push_back(fd); }
  bool empty() const { return fds_.empty(); }
  std::size_t size() const { return fds_.size(); }
  // Hands the descriptors over; closing them is then the caller's business.
  std::vector<int> take();

 private:
  std::vector<int> fds_;
};

// Starts the tasks of one batch's connections, already adopted as sockets of `loop`. Called on
// that loop's thread, once for each batch handed over to it. Each connection's task adds one to
// `ended` when it ends.
using StartConnections = std::function<void(net::io_context& loop, std::vector<Socket>& sockets,
                                            EndedConnections& ended)>;

// Starts a `serve_connection` task through `router` for each socket. With `pool`, the pool the
// sockets' loops belong to, a connection whose requests are heavy may move to a lighter loop.
StartConnections serve_through(std::shared_ptr<const Router> router, WorkerPool* pool = nullptr);

// Hands each non-empty batch (one per loop of `pool`, by index) to its loop and leaves the
// batches empty: one cross-thread wake-up per loop and round of accepting, not one per
// connection. The loop adopts the descriptors as its sockets, closes any it cannot adopt, and
// calls `start`. A batch whose loop has stopped is closed when the pool is destroyed.
void hand_over(std::vector<AcceptedBatch>& batches, WorkerPool& pool,
               const std::shared_ptr<const StartConnections>& start);

// Accepts connections on `acceptor` until an error that is not transient, dealing them out to
// the loops of `pool` and handing them over in batches: when nothing more is pending, and after
// every `kAcceptBatchLimit` connections. A transient error is reported as a warning, at most
// once a second, and accepting goes on after `kAcceptPause`. Returns the errno that ended
// accepting (ECANCELED when the acceptor was closed or the wait cancelled). Runs on the thread
// of the acceptor's executor, which is the only thread that may call `pool.next()` meanwhile.
net::awaitable<int> accept_loop(net::local::stream_protocol::acceptor& acceptor, WorkerPool& pool,
                                std::shared_ptr<const StartConnections> start);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_LISTENER_HPP_
