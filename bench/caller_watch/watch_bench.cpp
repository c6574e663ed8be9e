// The caller watch against a plain race, side by side, in one process.
//
// One event loop on the main thread serves one keep-alive caller connection: it reads each
// request, forwards it to a tiny backend over a fresh Unix socket connection, writes the answer
// back, and reads the next request. Two helper threads play the caller (blocking writes and
// reads on its end of a socket pair) and the backend (a blocking accept loop that answers each
// request), so everything the main thread does, and only that, is the serving side: its CPU time
// (getrusage of the thread) and, under `strace` without -f or callgrind with separate threads,
// its system calls and instructions.
//
// The two ways of watching the caller while a call is forwarded:
//   --mode watch  the service's own `CallerWatch`, through `exchange_unix`; the next request is
//                 read through the watch (`CallerWatch::read_some`);
//   --mode race   what an Asio user writes first: the exchange raced against a read of the
//                 caller with `||` (awaitable operators), the loser cancelled. Bytes the caller
//                 read returns are kept (they are the next request), and a half-close is not a
//                 hang-up; the next request is read with a plain `async_read_some`.
//
//   watch_bench --mode watch|race [--calls N] [--warmup N] [--dir DIR]
//       prints one JSON line: CPU and wall time per measured call
//   watch_bench --mode watch|race --check [--dir DIR]
//       checks that the mode does the watch's job: a hang-up during a call closes the backend
//       connection before the answer, a half-close is not a hang-up, and a request sent during
//       the call is served next
//
// The backend socket is made in DIR (default: a fresh directory under $TMPDIR, removed at the
// end).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/caller_watch.hpp"
#include "http/client.hpp"
#include "http/framing.hpp"
#include "http/read_message.hpp"
#include "http/socket.hpp"

namespace {

using namespace drovik_tramet_ui;
using namespace drovik_tramet_ui::http;
namespace bhttp = beast::http;

enum class Mode { watch, race };

// What the caller does; `load` is the measured run, the others are the checks.
enum class Scenario { load, hang_up, half_close, request_during_call };

constexpr std::string_view kRequest = "GET /v1/models HTTP/1.1\r\nhost: bench\r\n\r\n";
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 27\r\n\r\n"
    "{\"object\":\"list\",\"data\":[]}";
constexpr std::size_t kBufferLimit = 64 * 1024;
// The date of every answer: the same text for both modes, so neither pays for a clock.
constexpr std::string_view kDate = "Thu, 17 Dec 2026 20:00:00 GMT";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "watch_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// The helper threads: blocking I/O on plain descriptors.

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `pending` until it holds a head; false at the end of the stream (or an error)
// before one.
bool read_head(int fd, std::string& pending) {
  char chunk[4096];
  while (pending.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one whole answer (head and `content-length` body) off the front of `pending`.
std::optional<std::string> read_answer(int fd, std::string& pending) {
  if (!read_head(fd, pending)) return std::nullopt;
  const std::size_t head_end = pending.find("\r\n\r\n") + 4;
  std::string head = pending.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) fail("an answer without content-length");
  const std::size_t length = std::stoul(head.substr(at + 17));
  char chunk[4096];
  while (pending.size() < head_end + length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
  std::string answer = pending.substr(0, head_end + length);
  pending.erase(0, head_end + length);
  return answer;
}

// True when the peer ends the stream (or resets it) before sending anything.
bool ends_without_bytes(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0;
  }
}

// What the helpers of one run share, and what they saw.
struct Helpers {
  Scenario scenario = Scenario::load;
  std::size_t calls = 0;  // requests the caller sends (load)
  int listen_fd = -1;
  int caller_fd = -1;
  // The checks: the backend has the first request; the caller has done what the check is about.
  std::binary_semaphore backend_has_request{0};
  std::binary_semaphore caller_acted{0};
  // Seen by the helpers.
  std::size_t answers_read = 0;
  bool caller_saw_end = false;
  bool backend_saw_close_before_answer = false;
};

void run_backend(Helpers& h) {
  for (std::size_t connection = 0;; ++connection) {
    const int fd = ::accept4(h.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut: the run is over
    }
    std::string pending;
    if (read_head(fd, pending)) {
      bool answer = true;
      if (h.scenario != Scenario::load && connection == 0) {
        h.backend_has_request.release();
        h.caller_acted.acquire();
        if (h.scenario == Scenario::hang_up) {
          // The caller is gone: the serving side should close this connection without waiting
          // for the answer.
          h.backend_saw_close_before_answer = ends_without_bytes(fd);
          answer = false;
        }
      }
      if (answer && write_all(fd, kAnswer)) {
        // The serving side closes once it has the answer (it sends no `Connection: close`).
        ends_without_bytes(fd);
      }
    }
    ::close(fd);
  }
}

void run_caller(Helpers& h) {
  const int fd = h.caller_fd;
  std::string pending;
  switch (h.scenario) {
    case Scenario::load:
      for (std::size_t i = 0; i < h.calls; ++i) {
        if (!write_all(fd, kRequest) || !read_answer(fd, pending)) fail("the load run broke off");
        ++h.answers_read;
      }
      ::shutdown(fd, SHUT_WR);
      break;
    case Scenario::hang_up:
      write_all(fd, kRequest);
      h.backend_has_request.acquire();
      ::close(fd);
      h.caller_acted.release();
      return;
    case Scenario::half_close:
      write_all(fd, kRequest);
      h.backend_has_request.acquire();
      ::shutdown(fd, SHUT_WR);
      h.caller_acted.release();
      if (read_answer(fd, pending)) ++h.answers_read;
      break;
    case Scenario::request_during_call:
      write_all(fd, kRequest);
      h.backend_has_request.acquire();
      write_all(fd, kRequest);
      h.caller_acted.release();
      for (int i = 0; i < 2 && read_answer(fd, pending); ++i) ++h.answers_read;
      ::shutdown(fd, SHUT_WR);
      break;
  }
  // What comes after the last answer: the serving side ends the connection.
  h.caller_saw_end = pending.empty() && ends_without_bytes(fd);
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// The serving side.

// The plain watch: reads of the caller until the call ends (this is then cancelled) or the
// caller hangs up (this then returns, which ends the call). Bytes read are the start of the next
// request and stay in `buffer`; after the end of the stream (a half-close) only a hang-up is
// left to tell, and it is waited for.
net::awaitable<void> watch_caller(Socket& caller, beast::flat_buffer& buffer) {
  const auto state = co_await net::this_coro::cancellation_state;
  auto cancelled = [&] { return state.cancelled() != net::cancellation_type::none; };
  while (buffer.size() < buffer.max_size()) {
    const std::size_t room = std::min<std::size_t>(4096, buffer.max_size() - buffer.size());
    auto [ec, n] = co_await caller.async_read_some(buffer.prepare(room), use_tuple);
    buffer.commit(n);
    // A cancelled read may still have taken bytes: they are kept above, and nothing more is
    // started once the call has ended.
    if (cancelled()) co_return;
    if (ec == net::error::eof) break;
    if (ec) co_return;  // the connection broke
  }
  co_await caller.async_wait(Socket::wait_error, use_tuple);
}

// The forwarded exchange raced against the plain watch. `gone` tells that the watch won.
net::awaitable<ExchangeResult> exchange_raced(std::string_view path, OutgoingRequest& request,
                                              Socket& caller, beast::flat_buffer& buffer,
                                              bool& gone) {
  using namespace net::experimental::awaitable_operators;
  auto connected = co_await connect_unix(path);
  if (!connected) co_return connected.error();
  Socket socket = std::move(*connected);
  auto outcome = co_await (exchange(socket, request) || watch_caller(caller, buffer));
  if (outcome.index() == 1) {
    gone = true;
    co_return Failure{"the caller hung up"};
  }
  co_return std::move(std::get<0>(outcome));
}

// The next request, read the plain way.
struct PlainReads {
  Socket& socket;
  auto read_some(net::mutable_buffer into) { return socket.async_read_some(into, use_tuple); }
};

double thread_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Served {
  std::size_t calls = 0;
  bool gone = false;
  bool failed = false;
  double cpu_us = 0;   // over the measured calls
  double wall_us = 0;
};

// Serves the connection until the caller ends it; the CPU and wall time of the calls after the
// first `warmup` are taken once `warmup + measured` calls are answered, so that measuring adds
// no system call to the calls measured.
net::awaitable<void> serve(Socket& caller, std::string path, Mode mode, std::size_t warmup,
                           std::size_t measured, Served& served) {
  beast::flat_buffer buffer(kBufferLimit);
  buffer.reserve(4096);
  CallerWatch watch(caller, buffer);
  PlainReads plain{caller};
  std::string head;
  std::vector<net::const_buffer> parts;
  double cpu_start = thread_cpu_us();
  auto wall_start = std::chrono::steady_clock::now();
  for (std::size_t call = 0;; ++call) {
    if (call == warmup) {
      cpu_start = thread_cpu_us();
      wall_start = std::chrono::steady_clock::now();
    }
    bhttp::request_parser<PayloadBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(kBufferLimit));
    // (Each co_await in a statement of its own: GCC 12 mishandles the temporaries of one inside
    // a conditional expression.)
    beast::error_code ec;
    if (mode == Mode::watch) {
      ec = co_await read_message(watch, buffer, parser, ReadUntil::header);
    } else {
      ec = co_await read_message(plain, buffer, parser, ReadUntil::header);
    }
    if (ec) break;  // the caller ended the connection

    OutgoingRequest request{parser.get().method(), parser.get().target(), 11};
    bool race_gone = false;
    std::optional<ExchangeResult> result;
    if (mode == Mode::watch) {
      result.emplace(co_await exchange_unix(path, request, &watch));
    } else {
      result.emplace(co_await exchange_raced(path, request, caller, buffer, race_gone));
    }
    if (watch.gone() || race_gone) {
      served.gone = true;
      break;
    }
    if (!*result) {
      served.failed = true;
      std::fprintf(stderr, "watch_bench: the exchange failed: %s\n",
                   result->error().description.c_str());
      break;
    }
    const Response& answer = **result;
    write_response_head(head, answer, true, 11, kDate);
    parts.clear();
    parts.push_back(net::buffer(head));
    answer.body().append_parts(parts);
    if (co_await send_all(caller, parts)) break;
    ++served.calls;
    if (served.calls == warmup + measured) {
      served.cpu_us = thread_cpu_us() - cpu_start;
      served.wall_us = std::chrono::duration<double, std::micro>(
                           std::chrono::steady_clock::now() - wall_start)
                           .count();
    }
  }
}

struct Options {
  Mode mode = Mode::watch;
  std::size_t calls = 20000;
  std::size_t warmup = 500;
  bool check = false;
  std::string dir;
};

Options parse(int argc, char** argv) {
  Options o;
  bool mode_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--mode") {
      const std::string m = value();
      if (m == "watch") {
        o.mode = Mode::watch;
      } else if (m == "race") {
        o.mode = Mode::race;
      } else {
        fail("--mode is watch or race");
      }
      mode_given = true;
    } else if (arg == "--calls") {
      o.calls = std::stoul(value());
    } else if (arg == "--warmup") {
      o.warmup = std::stoul(value());
    } else if (arg == "--dir") {
      o.dir = value();
    } else if (arg == "--check") {
      o.check = true;
    } else {
      fail("usage: watch_bench --mode watch|race [--calls N] [--warmup N] [--dir DIR] [--check]");
    }
  }
  if (!mode_given) fail("--mode watch|race is needed");
  if (!o.check && o.calls == 0) fail("--calls must be at least 1");
  return o;
}

struct RunResult {
  Served served;
  std::size_t answers_read = 0;
  bool caller_saw_end = false;
  bool backend_saw_close_before_answer = false;
};

// One connection served from start to end, with the helpers playing `scenario`.
RunResult run(const Options& o, const std::string& path, Scenario scenario) {
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) fail("the socket path is too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd, 64) != 0) {
    fail("cannot listen on " + path + ": " + std::strerror(errno));
  }
  // The serving end is non-blocking, as an accepted connection is.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair failed");
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);

  Helpers h;
  h.scenario = scenario;
  h.calls = o.warmup + o.calls;
  h.listen_fd = listen_fd;
  h.caller_fd = pair[1];
  std::thread backend([&] { run_backend(h); });
  std::thread caller_thread([&] { run_caller(h); });

  RunResult r;
  {
    // As the service's worker loops: one thread, and the sockets used on it only.
    net::io_context loop(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
    Socket caller(loop);
    if (caller.adopt(pair[0])) fail("cannot adopt the serving end");
    const std::size_t warmup = scenario == Scenario::load ? o.warmup : 0;
    net::co_spawn(loop, serve(caller, path, o.mode, warmup, o.calls, r.served),
                  [](std::exception_ptr e) {
                    if (e) std::rethrow_exception(e);
                  });
    loop.run();
  }  // the serving end is closed here, which the caller sees as the end
  caller_thread.join();
  ::shutdown(listen_fd, SHUT_RDWR);  // ends the backend's accept
  backend.join();
  ::close(listen_fd);
  ::unlink(path.c_str());
  r.answers_read = h.answers_read;
  r.caller_saw_end = h.caller_saw_end;
  r.backend_saw_close_before_answer = h.backend_saw_close_before_answer;
  return r;
}

int check(const Options& o, const std::string& path) {
  struct Case {
    const char* name;
    Scenario scenario;
    bool gone;                   // the serving side calls the caller gone
    bool backend_closed_early;   // and closed the backend connection before the answer
    std::size_t answers;         // answers the caller read
    bool caller_saw_end;         // the connection ended after the last answer
  };
  const Case cases[] = {
      {"a hang-up during the call closes the backend connection", Scenario::hang_up, true, true, 0,
       false},
      {"a half-close is not a hang-up", Scenario::half_close, false, false, 1, true},
      {"a request sent during the call is served next", Scenario::request_during_call, false,
       false, 2, true},
  };
  int failures = 0;
  for (const Case& c : cases) {
    const RunResult r = run(o, path, c.scenario);
    const bool ok = r.served.gone == c.gone && !r.served.failed &&
                    r.backend_saw_close_before_answer == c.backend_closed_early &&
                    r.answers_read == c.answers && r.caller_saw_end == c.caller_saw_end;
    std::printf("%s: %s: %s\n", o.mode == Mode::watch ? "watch" : "race", c.name,
                ok ? "ok" : "FAILED");
    if (!ok) {
      std::printf("  gone %d failed %d backend closed early %d answers %zu end %d\n",
                  r.served.gone, r.served.failed, r.backend_saw_close_before_answer,
                  r.answers_read, r.caller_saw_end);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::string made_dir;
  if (o.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/watch_bench.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp failed");
    o.dir = made_dir = templ;
  }
  const std::string path = o.dir + "/backend.sock";
  int rc = 0;
  if (o.check) {
    rc = check(o, path);
  } else {
    const RunResult r = run(o, path, Scenario::load);
    if (r.served.failed || r.served.gone || r.served.calls != o.warmup + o.calls) {
      fail("the run did not serve every call");
    }
    std::printf(
        "{\"mode\": \"%s\", \"calls\": %zu, \"warmup\": %zu, \"cpu_us_per_call\": %.4f, "
        "\"wall_us_per_call\": %.4f}\n",
        o.mode == Mode::watch ? "watch" : "race", o.calls, o.warmup,
        r.served.cpu_us / static_cast<double>(o.calls),
        r.served.wall_us / static_cast<double>(o.calls));
  }
  if (!made_dir.empty()) ::rmdir(made_dir.c_str());
  return rc;
}
