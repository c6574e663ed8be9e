// Process entry: start-up, the serving loop on the main thread, and shutdown.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/create_router.hpp"
#include "api/route_table.hpp"
#include "api/ui_state.hpp"
#include "http/net.hpp"
#include "http/serve_connection.hpp"
#include "http/unix_socket.hpp"
#include "log/log.hpp"
#include "routes/identity.hpp"
#include "socket_paths.hpp"
#include "templates/template_set.hpp"
#include "text.hpp"

namespace drovik_tramet_ui {
namespace {

using http::os_error_text;
using log::kTargetMain;

constexpr int kFatalStatus = 101;
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// How start-up or the serving loop ended.
struct Outcome {
  int status = 0;        // 0, 1 or 101
  std::string message;  // "Error: " text for 1, the fatal message for 101
};

Outcome error_outcome(std::string text) { return {1, std::move(text)}; }
Outcome fatal_outcome(std::string text) { return {kFatalStatus, std::move(text)}; }

std::size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// A busy service may run out of descriptors; let it use every one it is allowed.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Creates the listening socket (non-blocking, close-on-exec) bound at `path`.
boost::system::result<int, std::string> bind_listener(const std::string& path) {
  auto address = http::unix_address(path);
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

// The worker pool: one event loop per thread, one thread per processor. Each connection lives
// on one loop from accept to close, so its coroutine never hops threads and nothing it owns
// needs a lock; new connections are dealt out in turn.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      loops_.push_back(std::make_unique<net::io_context>(1));
      guards_.emplace_back(loops_.back()->get_executor());
      // A loop creates its reactor (and the descriptors it needs) on first use. Make that
      // happen now, so it cannot fail later on a worker thread when descriptors have run out.
      http::Socket warm_up(*loops_.back());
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
  ~WorkerPool() { stop(); }

  std::size_t size() const { return loops_.size(); }
  net::io_context& loop(std::size_t index) { return *loops_[index]; }

  // The loop the next connection goes to: dealt out in turn.
  std::size_t next() {
    const std::size_t index = next_;
    next_ = (next_ + 1) % loops_.size();
    return index;
  }

  // Stops every loop and joins the threads. Tasks still running are dropped at their next
  // pause when the loops are destroyed, which closes their sockets without an answer.
  void stop() {
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

// Accepted sockets on their way to one worker loop. Whatever the loop never took (it stopped
// first) is closed here, so no descriptor is left behind.
class AcceptedBatch {
 public:
  AcceptedBatch() = default;
  AcceptedBatch(AcceptedBatch&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}
  AcceptedBatch& operator=(AcceptedBatch&&) = delete;
  ~AcceptedBatch() {
    for (const int fd : fds_) ::close(fd);
  }

  void add(int fd) { fds_.push_back(fd); }
  bool empty() const { return fds_.empty(); }
  std::vector<int> take() { return std::exchange(fds_, {}); }

 private:
  std::vector<int> fds_;
};

// At most this many connections are accepted before the ones taken so far are handed over, so
// a steady stream of new connections never keeps the first of them waiting.
constexpr std::size_t kAcceptBatchLimit = 64;

// Hands each non-empty batch to its worker loop: one cross-thread wake-up per loop and round of
// accepting, not one per connection. The loop registers the sockets and starts their tasks.
void hand_over(std::vector<AcceptedBatch>& batches, WorkerPool& pool,
               const std::shared_ptr<const http::Router>& router) {
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (batches[i].empty()) continue;
    net::io_context& loop = pool.loop(i);
    net::post(loop, [batch = std::move(batches[i]), &loop, router]() mutable {
      for (const int fd : batch.take()) {
        http::Socket socket(loop);
        if (socket.adopt(fd)) {
          ::close(fd);
          continue;
        }
        net::co_spawn(loop, http::serve_connection(std::move(socket), router),
                      http::on_connection_end);
      }
    });
  }
}

// Accepts until a non-transient error, starting one task per connection on the pool.
// Returns the errno that ended accepting.
net::awaitable<int> accept_loop(net::local::stream_protocol::acceptor& acceptor,
                                WorkerPool& pool,
                                std::shared_ptr<const http::Router> router) {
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
        if (++taken % kAcceptBatchLimit == 0) hand_over(batches, pool, router);
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      hand_over(batches, pool, router);
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (!is_transient_accept_error(error)) co_return error;
      const auto now = std::chrono::steady_clock::now();
      if (!last_warning || now - *last_warning >= std::chrono::seconds(1)) {
        last_warning = now;
        TRAMET_WARN(kTargetMain, "Accepting a connection failed, retrying shortly: ",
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

// Installs the SIGINT and SIGTERM handlers and waits for the first of the two signals.
// Returns the signal number, or -1 / -2 when installing the SIGINT / SIGTERM handler failed.
net::awaitable<int> wait_for_signal(net::signal_set& signals) {
  beast::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return -1;
  signals.add(SIGTERM, ec);
  if (ec) co_return -2;
  for (;;) {
    auto [wait_ec, number] = co_await signals.async_wait(use_tuple);
    if (wait_ec) continue;
    if (number == SIGINT) {
      TRAMET_INFO(kTargetMain, "Received SIGINT, shutting down...");
    } else {
      TRAMET_INFO(kTargetMain, "Received SIGTERM, shutting down...");
    }
    co_return number;
  }
}

Outcome start_and_serve(net::io_context& main_context, WorkerPool& pool,
                        net::signal_set& signals) {
  if (std::string error = log::install(); !error.empty()) return error_outcome(error);
  TRAMET_INFO(kTargetMain, "Starting Drovik Tramet UI");

  auto loaded = templates::load_templates(TRAMET_UI_TEMPLATE_DIR);
  if (loaded.error) return fatal_outcome("Failed to load templates: " + *loaded.error);
  auto template_set = std::make_shared<const templates::TemplateSet>(std::move(loaded.templates));
  TRAMET_INFO(kTargetMain, "Loaded ", template_set->size(), " templates");

  auto rest_path = std::make_shared<const std::string>(utf8_lossy(server_rest_socket_path()));
  api::UiState state{std::move(template_set), std::move(rest_path)};
  api::RouteTable table = api::create_router(std::move(state));
  table.add_route("/health", api::MethodTable().get(api::plain(&routes::health_handler)));
  table.add_route("/.well-known/drovikservice.json",
                  api::MethodTable().get(api::plain(&routes::discovery_handler)));
  auto shared_table = std::make_shared<const api::RouteTable>(std::move(table));

  const std::string socket_path = ui_socket_path();
  const std::filesystem::path parent = std::filesystem::path(socket_path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return error_outcome(os_error_text(ec.value()));
  }
  (void)::unlink(socket_path.c_str());
  auto listener = bind_listener(socket_path);
  if (!listener) return error_outcome(listener.error());
  net::local::stream_protocol::acceptor acceptor(main_context);
  beast::error_code assign_ec;
  acceptor.assign(net::local::stream_protocol(), *listener, assign_ec);
  if (assign_ec) {
    ::close(*listener);
    return error_outcome(http::error_text(assign_ec));
  }
  TRAMET_INFO(kTargetMain, "Tramet UI: unix:", utf8_lossy(socket_path));

  using net::experimental::awaitable_operators::operator||;
  std::optional<std::variant<int, int>> ended;
  net::co_spawn(main_context,
                accept_loop(acceptor, pool, shared_table) || wait_for_signal(signals),
                [&](std::exception_ptr failure, std::variant<int, int> result) {
                  if (!failure) ended = result;
                });
  main_context.run();

  if (!ended) return error_outcome("the serving loop ended unexpectedly");
  if (ended->index() == 0) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return error_outcome(os_error_text(std::get<0>(*ended)));
  }
  const int signal = std::get<1>(*ended);
  if (signal == -1) return fatal_outcome("failed to install Ctrl+C handler");
  if (signal == -2) return fatal_outcome("failed to install SIGTERM handler");
  TRAMET_INFO(kTargetMain, "Shutting down, cleaning up socket...");
  (void)::unlink(socket_path.c_str());
  beast::error_code ignored;
  acceptor.close(ignored);
  return {};
}

int run() {
  raise_descriptor_limit();
  std::optional<WorkerPool> pool;
  try {
    pool.emplace(processors());
  } catch (const std::exception&) {
    std::fputs("drovik_tramet_ui: fatal: Failed building the Runtime\n", stderr);
    return kFatalStatus;
  }
  // The main loop and the signal set open descriptors of their own (epoll, the signal pipe).
  std::optional<net::io_context> main_context;
  std::optional<net::signal_set> signals;
  try {
    main_context.emplace(1);
    signals.emplace(*main_context);
  } catch (const std::exception&) {
    std::fputs("drovik_tramet_ui: fatal: Failed building the Runtime\n", stderr);
    return kFatalStatus;
  }

  const Outcome outcome = start_and_serve(*main_context, *pool, *signals);

  // Connection tasks still running are dropped at their next pause; their sockets close as the
  // pool goes away, without an answer.
  pool->stop();
  pool.reset();

  // The handlers stay in place until the process ends: block both signals before the signal
  // set restores their default action on its way out.
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &both, nullptr);

  if (outcome.status == 1) {
    std::fprintf(stderr, "Error: %s\n", outcome.message.c_str());
  } else if (outcome.status == kFatalStatus) {
    std::fprintf(stderr, "drovik_tramet_ui: fatal: %s\n", outcome.message.c_str());
  }
  return outcome.status;
}

}  // namespace
}  // namespace drovik_tramet_ui

int main() {
  // Writing to a connection whose peer has gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor the process was started without would be handed to the first
  // socket opened, and log lines would go to it. Hold each one with /dev/null instead; the
  // log's is opened read-only, so its writes still fail and are reported on standard error.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int held = ::open("/dev/null", fd == STDOUT_FILENO ? O_RDONLY : O_RDWR);
      if (held >= 0 && held != fd) {
        ::dup2(held, fd);
        ::close(held);
      }
    }
  }
  return drovik_tramet_ui::run();
}
