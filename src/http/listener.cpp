#include "http/listener.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "http/serve_connection.hpp"
#include "http/os_error.hpp"
#include "http/unix_address.hpp"
#include "log/log.hpp"

namespace drovik_tramet_ui::http {

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int held = ::open("/dev/null", fd == STDOUT_FILENO ? O_RDONLY : O_RDWR);
      if (held >= 0 && held != fd) {
        ::dup2(held, fd);
        ::close(held);
      }
    }
  }
}

boost::system::result<int, std::string> bind_listener(const std::string& path) {
  auto address = unix_address(path);
  if (!address) return address.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error_text(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0 ||
      ::listen(fd, -1) != 0) {
    const int error = errno;
    ::close(fd);
    return os_error_text(error);
  }
  return fd;
}

bool is_transient_accept_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
         error == ECONNABORTED || error == EPROTO || error == EPERM;
}

namespace {

// Starts the task that serves `socket` on `loop`, whose end is counted in `ended`.
void start_serving(net::io_context& loop, Socket socket, std::shared_ptr<const Router> router,
                   ConnectionMover* mover, EndedConnections& ended) {
  net::co_spawn(loop, serve_connection(std::move(socket), std::move(router), mover),
                [&ended](std::exception_ptr failure) {
                  ended.add_one();
                  on_connection_end(failure);
                });
}

}  // namespace

// Moves a connection of one loop to a lighter one: its descriptor leaves this loop's reactor and
// is adopted by the other loop, which serves it from its next request on. Nothing of the
// connection is lost on the way: it is moved only with nothing unread.
class WorkerPool::LoopMover final : public ConnectionMover {
 public:
  LoopMover(WorkerPool& pool, std::size_t index) : pool_(pool), index_(index) {}

  bool move(Socket& socket, const std::shared_ptr<const Router>& router) override {
    if (pool_.open(index_) < 2) return false;
    const std::optional<std::size_t> to = pool_.claim_lighter_loop(index_);
    if (!to) return false;
    beast::error_code ec;
    const int fd = socket.release(ec);
    if (ec) {
      pool_.ended(*to).add_one();
      return false;
    }
    // Closed here if the loop stops before it takes the descriptor.
    AcceptedBatch batch;
    batch.add(fd);
    net::io_context& loop = pool_.loop(*to);
    EndedConnections& ended = pool_.ended(*to);
    ConnectionMover* mover = &pool_.mover(*to);
    net::post(loop, [batch = std::move(batch), &loop, &ended, mover, router]() mutable {
      for (const int taken : batch.take()) {
        Socket moved(loop);
        if (moved.adopt(taken)) {
          ::close(taken);
          ended.add_one();
          continue;
        }
        start_serving(loop, std::move(moved), router, mover, ended);
      }
    });
    return true;
  }

 private:
  WorkerPool& pool_;
  std::size_t index_;
};

WorkerPool::WorkerPool(std::size_t threads, std::size_t packed)
    : packed_(std::max<std::size_t>(packed, 1)) {
  if (threads == 0) threads = 1;
  loads_ = std::make_unique<Load[]>(threads);
  for (std::size_t i = 0; i < threads; ++i) movers_.push_back(std::make_unique<LoopMover>(*this, i));
  for (std::size_t i = 0; i < threads; ++i) {
    // One thread runs each loop, and every socket of a loop is used on that thread only:
    // the reactor needs no lock per descriptor operation. The loop's own queue stays locked,
    // since connections are handed over to it from the accepting thread.
    loops_.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    guards_.emplace_back(loops_.back()->get_executor());
    // A loop creates its reactor (and the descriptors it needs) on first use. Make that
    // happen now, so it cannot fail later on a worker thread when descriptors have run out.
    Socket warm_up(*loops_.back());
  }
  try {
    for (auto& loop : loops_) {
      threads_.emplace_back([context = loop.get()] { context->run(); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop(); }

std::size_t WorkerPool::open(std::size_t index) const {
  // The ended count first: it never passes the dealt count read after it.
  const std::size_t ended = loads_[index].ended.count();
  return loads_[index].dealt.load(std::memory_order_relaxed) - ended;
}

std::size_t WorkerPool::index_of(const net::io_context& loop) const {
  std::size_t index = 0;
  while (loops_[index].get() != &loop) ++index;
  return index;
}

std::optional<std::size_t> WorkerPool::claim_lighter_loop(std::size_t from) {
  std::size_t lightest = from;
  std::size_t fewest = open(from);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const std::size_t now_open = open(i);
    if (now_open < fewest) {
      fewest = now_open;
      lightest = i;
    }
  }
  if (lightest == from || fewest + 2 > open(from)) return std::nullopt;
  loads_[lightest].dealt.fetch_add(1, std::memory_order_relaxed);
  return lightest;
}

ConnectionMover& WorkerPool::mover(std::size_t index) { return *movers_[index]; }

std::size_t WorkerPool::next() {
  std::size_t chosen = 0;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const std::size_t now_open = open(i);
    if (now_open < packed_) {
      chosen = i;
      break;
    }
    if (now_open < fewest) {
      fewest = now_open;
      chosen = i;
    }
  }
  loads_[chosen].dealt.fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

void WorkerPool::stop() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

AcceptedBatch::AcceptedBatch(AcceptedBatch&& other) noexcept
    : fds_(std::exchange(other.fds_, {})) {}

AcceptedBatch::~AcceptedBatch() {
  for (const int fd : fds_) ::close(fd);
}

std::vector<int> AcceptedBatch::take() { return std::exchange(fds_, {}); }

StartConnections serve_through(std::shared_ptr<const Router> router, WorkerPool* pool) {
  return [router = std::move(router), pool](net::io_context& loop, std::vector<Socket>& sockets,
                                            EndedConnections& ended) {
    ConnectionMover* const mover = pool != nullptr ? &pool->mover(pool->index_of(loop)) : nullptr;
    for (Socket& socket : sockets) start_serving(loop, std::move(socket), router, mover, ended);
  };
}

void hand_over(std::vector<AcceptedBatch>& batches, WorkerPool& pool,
               const std::shared_ptr<const StartConnections>& start) {
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (batches[i].empty()) continue;
    net::io_context& loop = pool.loop(i);
    EndedConnections& ended = pool.ended(i);
    net::post(loop, [batch = std::move(batches[i]), &loop, &ended, start]() mutable {
      std::vector<Socket> sockets;
      sockets.reserve(batch.size());
      for (const int fd : batch.take()) {
        Socket& socket = sockets.emplace_back(loop);
        if (socket.adopt(fd)) {
          ::close(fd);
          sockets.pop_back();
          ended.add_one();
        }
      }
      (*start)(loop, sockets, ended);
    });
  }
}

net::awaitable<int> accept_loop(net::local::stream_protocol::acceptor& acceptor, WorkerPool& pool,
                                std::shared_ptr<const StartConnections> start) {
  net::steady_timer pause(co_await net::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  std::vector<AcceptedBatch> batches(pool.size());
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(net::socket_base::wait_read, use_tuple);
    if (wait_ec) co_return wait_ec.value();
    std::size_t taken = 0;
    for (;;) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        batches[pool.next()].add(fd);
        if (++taken % kAcceptBatchLimit == 0) hand_over(batches, pool, start);
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      hand_over(batches, pool, start);
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (!is_transient_accept_error(error)) co_return error;
      const auto now = std::chrono::steady_clock::now();
      if (!last_warning || now - *last_warning >= std::chrono::seconds(1)) {
        last_warning = now;
        TRAMET_WARN(log::kTargetMain, "Accepting a connection failed, retrying shortly: ",
                    os_error_text(error));
      }
      // The pause is short and not cancelled: a signal during it is seen when it ends.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(
          net::bind_cancellation_slot(net::cancellation_slot(), use_tuple));
      break;
    }
  }
}

}  // namespace drovik_tramet_ui::http
