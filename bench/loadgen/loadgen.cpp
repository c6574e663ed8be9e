// loadgen: an HTTP/1.1 load generator for Unix stream sockets.
//
// N connections spread over --threads epoll loops, each connection sending one request at a
// time (keep-alive, or a new connection per request with --new-connection). The run ends at
// --duration seconds or after --requests requests, whichever comes first. Every answer's
// status is checked; latencies are kept in full so the percentiles are exact.
//
// --idle N opens N connections and holds them for a memory measurement driven over stdin
// (see run_idle below).
//
// The last line of the output is "RESULT {json}" for scripts.

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_response.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Turns the command line into Options and then drives either a load run or an idle-connection
// measurement against one Unix socket. In a load run, run_load builds the request bytes once,
// starts one Worker per thread and releases them together. Each Worker keeps its connections
// cycling through start_request, write_more, read_more and answered, with failures coming back
// through a timed retry. The workers share only the Shared block and keep their own figures, which
// run_load merges after joining the threads. The idle mode uses plain blocking sockets instead and
// is paced by its standard input.
struct Options {
  std::string socket_path;
  int connections = 1;
  int threads = 1;
  double duration = 0;        // seconds; 0 = no time bound
  std::uint64_t requests = 0; // 0 = no count bound
  double warmup = 0;          // seconds excluded from the figures
  bool new_connection = false;
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;
  std::string body;
  int expect_status = 200;
  int idle = 0;
  bool quiet = false;
};

[[noreturn]] void usage(int code) {
  std::fputs(
      "Usage: loadgen --socket PATH [options]\n"
      "  --socket PATH          Unix socket of the server\n"
      "  -c, --connections N    concurrent connections (default 1)\n"
      "  -t, --threads N        client threads (default 1)\n"
      "  -d, --duration SEC     stop after SEC seconds (fractions allowed)\n"
      "  -n, --requests N       stop after N requests\n"
      "  --warmup SEC           leave the first SEC seconds out of the figures\n"
      "  --new-connection       one connection per request (sends Connection: close)\n"
      "  -m, --method M         request method (default GET)\n"
      "  -p, --path P           request target (default /)\n"
      "  -H, --header 'N: V'    extra request header, repeatable\n"
      "  --body TEXT            request body\n"
      "  --body-file FILE       request body from a file\n"
      "  --expect-status N      status counted as success (default 200)\n"
      "  --idle N               open N idle connections and hold them (stdin-driven)\n"
      "  -q, --quiet            only the RESULT line\n"
      "Without --duration and --requests the run lasts 10 seconds.\n",
      code == 0 ? stdout : stderr);
  std::exit(code);
}

// Any bad argument ends the process here, so the callers get options that are already checked and
// clamped.
Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the outer loop's i, so the value is not read again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "loadgen: %s needs a value\n", a.c_str());
        usage(2);
      }
      return argv[++i];
    };
    // The whole text must parse: "10s" stops at "s" and is refused, as are an empty value and a
    // negative one. Integer options drop the fraction, so "-c 2.9" means 2.
    auto number = [&](const std::string& v) -> double {
      char* end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || d < 0) {
        std::fprintf(stderr, "loadgen: %s: not a number: %s\n", a.c_str(), v.c_str());
        usage(2);
      }
      return d;
    };
    if (a == "--socket") o.socket_path = value();
    else if (a == "-c" || a == "--connections") o.connections = static_cast<int>(number(value()));
    else if (a == "-t" || a == "--threads") o.threads = static_cast<int>(number(value()));
    else if (a == "-d" || a == "--duration") o.duration = number(value());
    else if (a == "-n" || a == "--requests") o.requests = static_cast<std::uint64_t>(number(value()));
    else if (a == "--warmup") o.warmup = number(value());
    else if (a == "--new-connection") o.new_connection = true;
    else if (a == "-m" || a == "--method") o.method = value();
    else if (a == "-p" || a == "--path") o.path = value();
    else if (a == "-H" || a == "--header") o.headers.push_back(value());
    else if (a == "--body") o.body = value();
    else if (a == "--body-file") {
      const std::string file = value();
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "loadgen: cannot read %s\n", file.c_str());
        std::exit(2);
      }
      o.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (a == "--expect-status") o.expect_status = static_cast<int>(number(value()));
    else if (a == "--idle") o.idle = static_cast<int>(number(value()));
    else if (a == "-q" || a == "--quiet") o.quiet = true;
    else if (a == "-h" || a == "--help") usage(0);
    else {
      std::fprintf(stderr, "loadgen: unknown argument %s\n", a.c_str());
      usage(2);
    }
  }
  if (o.socket_path.empty()) usage(2);
  // Leaves room for the terminating zero that server_address relies on.
  if (o.socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "loadgen: socket path too long\n");
    std::exit(2);
  }
  o.connections = std::max(o.connections, 1);
  // With no more threads than connections, every worker gets at least one connection. This must
  // follow the line above, because clamp needs its upper bound to be at least 1.
  o.threads = std::clamp(o.threads, 1, o.connections);
  if (o.duration == 0 && o.requests == 0) o.duration = 10;
  return o;
}

// Builds the exact bytes that every connection sends, so nothing is formatted while the clock
// runs. Extra headers go in as given, and one that starts with "host:" in any case replaces the
// default Host line.
std::string build_request(const Options& o) {
  std::string r = o.method + " " + o.path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& h : o.headers) {
    if (h.size() >= 5 && strncasecmp(h.c_str(), "host:", 5) == 0) has_host = true;
  }
  if (!has_host) r += "Host: localhost\r\n";
  for (const auto& h : o.headers) r += h + "\r\n";
  // These methods get a Content-Length even when the body is empty, which tells the server that it
  // is zero bytes long.
  if (!o.body.empty() || o.method == "POST" || o.method == "PUT" || o.method == "PATCH") {
    r += "Content-Length: " + std::to_string(o.body.size()) + "\r\n";
  }
  if (o.new_connection) r += "Connection: close\r\n";
  r += "\r\n";
  r += o.body;
  return r;
}

// Raises the soft limit up to wanted but never past the hard limit. Falling short only prints a
// warning, and the run goes on with the descriptors it can get.
void raise_fd_limit(std::size_t wanted) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t target = rl.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                     : std::min<rlim_t>(rl.rlim_max, wanted);
  if (rl.rlim_cur < target) {
    rl.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Reads the limit back, because setrlimit may have failed and its result is not checked.
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
    std::fprintf(stderr, "loadgen: warning: open-file limit %llu is below the %zu needed\n",
                 static_cast<unsigned long long>(rl.rlim_cur), wanted);
  }
}

sockaddr_un server_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies no terminator: the zeroed struct supplies it, provided the path is shorter than
  // sun_path, as parse_args ensures.
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// ---------------------------------------------------------------------------------------------
// Load run

struct Conn {
  // Below zero means not connected. A request can still be in flight then, waiting for a
  // connection to be made.
  int fd = -1;
  bool busy = false;       // a request is in flight
  bool reused = false;     // the connection already carried an answer
  std::size_t written = 0;
  std::string in;
  // Start of the bytes in `in` that the parser has not consumed yet.
  std::size_t in_pos = 0;
  bench::ResponseParser parser;
  // Set once per request and kept when connecting is retried or the request is sent again, so the
  // latency includes those delays.
  Clock::time_point started;
  Clock::time_point retry_at;
  bool waiting_retry = false;
};

// Written by one worker's thread alone and read by run_load after the join, so it needs no
// locking.
struct ThreadStats {
  std::vector<std::uint64_t> latencies_ns;  // answers after the warm-up
  std::uint64_t ok = 0;                     // answers with the expected status, after warm-up
  std::uint64_t all_answers = 0;            // every complete answer, warm-up included
  std::uint64_t bad_status = 0;
  std::uint64_t io_errors = 0;
  std::uint64_t connect_errors = 0;
  std::uint64_t connects = 0;
  std::uint64_t server_closes = 0;          // keep-alive connections the server ended
  std::uint64_t body_bytes = 0;
  int first_bad_status = 0;
  Clock::time_point last_answer{};
};

// run_load fills in the plain fields before it stores go with release order, and the workers read
// the times only after loading go with acquire order. After that only issued changes.
struct Shared {
  const Options* options = nullptr;
  std::string request;
  sockaddr_un addr{};
  Clock::time_point start;
  Clock::time_point measure_from;
  Clock::time_point deadline;
  bool has_deadline = false;
  // Tickets handed out under --requests. It runs past the limit, because refused attempts count
  // too.
  std::atomic<std::uint64_t> issued{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
};

// One thread's event loop with its share of the connections. conns_ gets its full size in the
// constructor and must not be resized, because epoll holds pointers to its elements.
class Worker {
 public:
  Worker(Shared& shared, int connections) : s_(shared), conns_(static_cast<std::size_t>(connections)) {
    stats_.latencies_ns.reserve(1 << 16);
  }

  void run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    // Reported after the epoll instance exists, so that setup falls outside the measured time.
    s_.ready.fetch_add(1);
    while (!s_.go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (auto& c : conns_) start_request(c);
    std::vector<epoll_event> events(256);
    for (;;) {
      const auto now = Clock::now();
      // Requests still in flight at the deadline are dropped and count neither as answers nor as
      // errors.
      if (s_.has_deadline && now >= s_.deadline) break;
      // No request in flight and no retry pending means that no tickets are left or the time is
      // up.
      if (active_ == 0 && retries_ == 0) break;
      int timeout = 20;
      if (retries_ != 0) timeout = 1;
      if (s_.has_deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(s_.deadline - now).count();
        // duration_cast rounds down, so one is added to avoid waking just before the deadline: 3.7
        // ms left becomes 3, then 4. With 500 ms left the wait is still capped at 20 ms, or at 1
        // ms while a retry is pending.
        timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, timeout));
      }
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        std::perror("loadgen: epoll_wait");
        std::exit(1);
      }
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
        // An event may refer to a connection that was closed after it was queued.
        if (c.fd < 0) continue;
        const std::uint32_t ev = events[static_cast<std::size_t>(i)].events;
        if (ev & EPOLLOUT) write_more(c);
        // fd is checked again because write_more may have failed and closed the connection.
        if (c.fd >= 0 && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) read_more(c);
      }
      if (retries_ != 0) {
        const auto t = Clock::now();
        for (auto& c : conns_) {
          if (c.waiting_retry && t >= c.retry_at) {
            c.waiting_retry = false;
            --retries_;
            start_request(c);
          }
        }
      }
    }
    for (auto& c : conns_) close_conn(c);
    close(ep_);
  }

  ThreadStats& stats() { return stats_; }

 private:
  // Under a count bound, each call that gets past the deadline check uses up a ticket, so call it
  // only when a request will really be started. With --requests 3 the counter returns 0, 1 and 2
  // for the allowed ones, and 3 is refused. Relaxed order is enough, as the counter guards no
  // other data.
  bool may_issue() {
    if (s_.has_deadline && Clock::now() >= s_.deadline) return false;
    if (s_.options->requests != 0) {
      return s_.issued.fetch_add(1, std::memory_order_relaxed) < s_.options->requests;
    }
    return true;
  }

  // Resets only what belongs to the connection. busy, written and the parser belong to the request
  // and are left to the caller, which lets a request outlive its connection. Closing the
  // descriptor also takes it out of epoll.
  void close_conn(Conn& c) {
    if (c.fd >= 0) {
      close(c.fd);
      c.fd = -1;
    }
    c.reused = false;
    c.in.clear();
    c.in_pos = 0;
  }

  void schedule_retry(Conn& c) {
    c.waiting_retry = true;
    c.retry_at = Clock::now() + std::chrono::milliseconds(2);
    // retries_ must match the number of connections with waiting_retry set, because it keeps the
    // loop alive and shortens its wait.
    ++retries_;
  }

  // Opens the connection if needed; false when it has to be tried again later.
  bool ensure_connected(Conn& c) {
    if (c.fd >= 0) return true;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++stats_.connect_errors;
      return false;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&s_.addr), sizeof s_.addr) != 0 &&
        errno != EINPROGRESS) {
      // EAGAIN: the listen backlog is full. Anything else is a failure worth counting.
      if (errno != EAGAIN) ++stats_.connect_errors;
      close(fd);
      return false;
    }
    epoll_event ev{};
    // Both directions are registered once and edge-triggered, so an event is not repeated for data
    // left behind. That is why write_more and read_more go on until EAGAIN.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    c.fd = fd;
    c.reused = false;
    ++stats_.connects;
    return true;
  }

  void start_request(Conn& c) {
    // A busy connection arrives here to retry a connect or to resend, and it keeps its ticket, its
    // start time and its place in active_.
    if (!c.busy) {
      if (!may_issue()) {
        // Nothing more may be sent, so the connection is closed. As active_ was not raised, the
        // loop can come to its end.
        if (c.fd >= 0) close_conn(c);
        return;
      }
      c.busy = true;
      ++active_;
      c.started = Clock::now();
      c.parser.reset(s_.options->method == "HEAD");
      c.written = 0;
    }
    if (!ensure_connected(c)) {
      // busy stays set, so the retry does not take a second ticket for the same request.
      schedule_retry(c);
      return;
    }
    write_more(c);
  }

  void write_more(Conn& c) {
    // EPOLLOUT also arrives when there is nothing to send, for example after the request has gone
    // out in full.
    if (!c.busy || c.written >= s_.request.size()) return;
    while (c.written < s_.request.size()) {
      const ssize_t n = send(c.fd, s_.request.data() + c.written, s_.request.size() - c.written,
                             MSG_NOSIGNAL);
      if (n > 0) {
        c.written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        // The rest goes out on the next EPOLLOUT, continuing from written.
        return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        fail(c);
        return;
      }
    }
  }

  // Drains the socket and feeds the parser. It must return as soon as the connection is closed or
  // replaced, because a new socket has its own epoll registration and brings its own events.
  void read_more(Conn& c) {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (!c.busy) {
          // Bytes nobody asked for: the connection is out of step.
          ++stats_.io_errors;
          close_conn(c);
          return;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        for (;;) {
          const auto r = c.parser.feed(c.in, c.in_pos);
          if (r == bench::ResponseParser::Result::error) {
            fail(c);
            return;
          }
          if (r == bench::ResponseParser::Result::need_more) {
            // Body bytes are consumed as they come, so a long body does not pile up here. A
            // partial head or chunk line is kept, because the parser will read it again.
            if (c.in_pos == c.in.size()) {
              c.in.clear();
              c.in_pos = 0;
            }
            break;
          }
          if (!answered(c)) return;
          // Bytes left over after an answer are fed to the parser for the request that answered
          // has just started.
          if (!c.busy || c.in_pos >= c.in.size()) break;
        }
      } else if (n == 0) {
        // Checked first, because for a body with no stated length the end of the stream is the
        // normal end of the answer.
        if (c.busy && c.parser.finish_on_eof()) {
          answered(c, /*closed=*/true);
          return;
        }
        if (c.busy && c.reused && !c.parser.started()) {
          // The server ended an idle keep-alive connection just as the request went out;
          // nothing was answered, so send it again on a fresh connection.
          ++stats_.server_closes;
          close_conn(c);
          // start_request skips its setup for a busy connection, so the send position and the
          // parser are rewound here. close_conn has cleared reused, so if the fresh connection
          // ends in the same way, the request fails instead of being sent again.
          c.written = 0;
          c.parser.reset(s_.options->method == "HEAD");
          start_request(c);
          return;
        }
        if (c.busy) {
          fail(c);
        } else {
          ++stats_.server_closes;
          close_conn(c);
        }
        return;
      } else if (errno == EAGAIN) {
        return;
      } else if (errno == EINTR) {
        continue;
      } else {
        if (c.busy) fail(c);
        else close_conn(c);
        return;
      }
    }
  }

  // One complete answer. Returns false when the connection was closed or handed on.
  bool answered(Conn& c, bool closed = false) {
    const auto now = Clock::now();
    // Must be cleared before start_request below, which would otherwise take the call for a retry
    // of the same request.
    c.busy = false;
    --active_;
    ++stats_.all_answers;
    stats_.body_bytes += c.parser.body_bytes();
    const bool good = c.parser.status() == s_.options->expect_status;
    // The time of the answer decides, so a request sent during the warm-up but answered after it
    // is counted in full.
    if (now >= s_.measure_from) {
      if (good) {
        ++stats_.ok;
        stats_.latencies_ns.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.started).count()));
        stats_.last_answer = now;
      } else {
        ++stats_.bad_status;
        if (stats_.first_bad_status == 0) stats_.first_bad_status = c.parser.status();
      }
    }
    const bool must_close = closed || c.parser.close() || s_.options->new_connection;
    if (must_close) {
      // Counts only closes announced by the response itself. With --new-connection closing is
      // expected, and an end of stream that completed the body is not counted.
      if (!closed && !s_.options->new_connection) ++stats_.server_closes;
      close_conn(c);
      start_request(c);
      return false;
    }
    c.reused = true;
    if (c.in_pos >= c.in.size()) {
      c.in.clear();
      c.in_pos = 0;
    }
    start_request(c);
    // False when start_request closed the connection for lack of a ticket or its send failed.
    return c.fd >= 0;
  }

  // Gives up the request in flight, and its ticket is spent. As busy is now clear, the retry asks
  // may_issue for a new one, so failed requests use up part of --requests.
  void fail(Conn& c) {
    if (c.busy) {
      c.busy = false;
      --active_;
      if (Clock::now() >= s_.measure_from) ++stats_.io_errors;
    }
    close_conn(c);
    // Back off a little so that a dead server does not turn into a busy loop.
    if (may_issue_later()) {
      schedule_retry(c);
    }
  }

  bool may_issue_later() const { return !(s_.has_deadline && Clock::now() >= s_.deadline); }

  Shared& s_;
  std::vector<Conn> conns_;
  ThreadStats stats_;
  int ep_ = -1;
  int active_ = 0;
  int retries_ = 0;
};

// Expects sorted input. With five samples and p = 0.50 the rank is 2.5 + 0.999999 cut to 3, the
// middle value. Adding a little less than 1 rounds up but leaves a whole rank as it is: 0.50 of
// four samples stays 2.
double percentile(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest-rank: the smallest value with at least p of the samples at or below it.
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]);
}

int run_load(const Options& o) {
  // The extra 64 leaves room for the epoll descriptors and the standard streams.
  raise_fd_limit(static_cast<std::size_t>(o.connections) + 64);
  Shared shared;
  shared.options = &o;
  shared.request = build_request(o);
  shared.addr = server_address(o.socket_path);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    // The first threads take the remainder: 10 connections on 4 threads are shared out as 3, 3, 2
    // and 2.
    const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, share));
  }
  std::vector<std::thread> threads;
  // The lambda refers to the element of workers, so that vector must not change while the threads
  // run.
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  while (shared.ready.load() != o.threads) std::this_thread::yield();
  // The clock starts once every worker is ready, so creating the threads is not part of the run.
  shared.start = Clock::now();
  shared.measure_from = shared.start + std::chrono::microseconds(static_cast<long long>(o.warmup * 1e6));
  if (o.duration > 0) {
    shared.has_deadline = true;
    // The duration is counted from the end of the warm-up: --warmup 2 --duration 10 stops 12
    // seconds after the start.
    shared.deadline = shared.measure_from + std::chrono::microseconds(static_cast<long long>(o.duration * 1e6));
  }
  shared.go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  const auto end = Clock::now();

  ThreadStats total;
  for (auto& w : workers) {
    auto& s = w->stats();
    total.latencies_ns.insert(total.latencies_ns.end(), s.latencies_ns.begin(), s.latencies_ns.end());
    total.ok += s.ok;
    total.all_answers += s.all_answers;
    total.bad_status += s.bad_status;
    total.io_errors += s.io_errors;
    total.connect_errors += s.connect_errors;
    total.connects += s.connects;
    total.server_closes += s.server_closes;
    total.body_bytes += s.body_bytes;
    if (total.first_bad_status == 0) total.first_bad_status = s.first_bad_status;
    total.last_answer = std::max(total.last_answer, s.last_answer);
  }
  // percentile and the maximum below both need the merged list in order.
  std::sort(total.latencies_ns.begin(), total.latencies_ns.end());
  // A run bounded by count ends with its last answer; one bounded by time at the deadline.
  auto measured_end = shared.has_deadline ? std::min(end, shared.deadline) : end;
  // last_answer holds only successful answers after the warm-up. If there were none, the time at
  // which the threads ended stands.
  if (!shared.has_deadline && total.last_answer > shared.measure_from) measured_end = total.last_answer;
  // The floor avoids dividing by zero or by a negative time when a run bounded by count ends
  // within the warm-up.
  const double seconds =
      std::max(1e-9, std::chrono::duration<double>(measured_end - shared.measure_from).count());
  const double rps = static_cast<double>(total.ok) / seconds;
  const auto& lat = total.latencies_ns;
  const double p50 = percentile(lat, 0.50) / 1e3, p90 = percentile(lat, 0.90) / 1e3,
               p99 = percentile(lat, 0.99) / 1e3, maxv = lat.empty() ? 0 : static_cast<double>(lat.back()) / 1e3;
  double mean = 0;
  for (auto v : lat) mean += static_cast<double>(v);
  // Latencies are kept in nanoseconds, and dividing by 1e3 gives the microseconds that are
  // printed.
  if (!lat.empty()) mean = mean / static_cast<double>(lat.size()) / 1e3;
  const std::uint64_t errors = total.bad_status + total.io_errors + total.connect_errors;

  if (!o.quiet) {
    std::printf("loadgen: unix:%s  %s %s  %d connection%s, %s, %d thread%s\n", o.socket_path.c_str(),
                o.method.c_str(), o.path.c_str(), o.connections, o.connections == 1 ? "" : "s",
                o.new_connection ? "new connection per request" : "keep-alive", o.threads,
                o.threads == 1 ? "" : "s");
    std::printf("  %llu answers in %.2f s = %.1f req/s   errors %llu (status %llu, io %llu, connect %llu)\n",
                static_cast<unsigned long long>(total.ok), seconds, rps,
                static_cast<unsigned long long>(errors), static_cast<unsigned long long>(total.bad_status),
                static_cast<unsigned long long>(total.io_errors),
                static_cast<unsigned long long>(total.connect_errors));
    if (total.bad_status != 0) std::printf("  first unexpected status: %d\n", total.first_bad_status);
    std::printf("  latency  p50 %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us  mean %.1f us\n", p50, p90,
                p99, maxv, mean);
  }
  std::printf(
      "RESULT {\"requests\":%llu,\"seconds\":%.6f,\"rps\":%.3f,\"p50_us\":%.3f,\"p90_us\":%.3f,"
      "\"p99_us\":%.3f,\"max_us\":%.3f,\"mean_us\":%.3f,\"errors\":%llu,\"bad_status\":%llu,"
      "\"io_errors\":%llu,\"connect_errors\":%llu,\"first_bad_status\":%d,\"all_answers\":%llu,"
      "\"connects\":%llu,\"server_closes\":%llu,\"body_bytes\":%llu,\"connections\":%d,"
      "\"threads\":%d,\"new_connection\":%s}\n",
      static_cast<unsigned long long>(total.ok), seconds, rps, p50, p90, p99, maxv, mean,
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(total.bad_status),
      static_cast<unsigned long long>(total.io_errors),
      static_cast<unsigned long long>(total.connect_errors), total.first_bad_status,
      static_cast<unsigned long long>(total.all_answers), static_cast<unsigned long long>(total.connects),
      static_cast<unsigned long long>(total.server_closes),
      static_cast<unsigned long long>(total.body_bytes), o.connections, o.threads,
      o.new_connection ? "true" : "false");
  std::fflush(stdout);
  // One successful answer is enough for exit status 0, even if there were errors, so scripts have
  // to read the error counts.
  return total.ok == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Idle connections
//
// Protocol with the caller: loadgen opens N connections and prints "IDLE connected N"; on a
// line from stdin it sends one request on every connection, reads every answer and prints
// "IDLE answered OK ERRORS"; it then holds the connections until stdin ends and prints a
// RESULT line.

bool read_line(std::string& line) {
  // Reads one byte at a time from the descriptor, so that nothing after the newline is taken. At
  // the end of input or on a read error, a last line without a newline still counts as a line.
  line.clear();
  char ch;
  for (;;) {
    const ssize_t n = read(0, &ch, 1);
    if (n <= 0) return !line.empty();
    if (ch == '\n') return true;
    line.push_back(ch);
  }
}

int run_idle(const Options& o) {
  raise_fd_limit(static_cast<std::size_t>(o.idle) + 64);
  const sockaddr_un addr = server_address(o.socket_path);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(o.idle));
  std::uint64_t connect_errors = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < o.idle; ++i) {
    // Unlike in the load run, these sockets block, so the calls below can be made in turn without
    // an event loop.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++connect_errors;
      std::fprintf(stderr, "loadgen: socket: %s (after %d connections)\n", std::strerror(errno), i);
      // A failed socket call would most likely fail again, so opening stops here. A failed connect
      // only skips that one connection.
      break;
    }
    // A blocking connect waits while the server's backlog is full.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ++connect_errors;
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  const double connect_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("IDLE connected %zu\n", fds.size());
  // The caller waits for this line, and output to a pipe would otherwise stay in the buffer.
  std::fflush(stdout);

  std::string line;
  std::uint64_t ok = 0, errors = 0;
  // If stdin ends without a line, no request is sent and the RESULT line reports zero for both ok
  // and errors.
  if (read_line(line)) {
    const std::string request = build_request(o);
    // Sends on every connection before reading any answer, so the server has all the requests
    // pending together.
    for (int fd : fds) {
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ++errors;
      }
    }
    std::string in;
    for (int fd : fds) {
      // A fresh parser, an emptied buffer and pos at 0 belong together, because pos is an offset
      // into that buffer.
      bench::ResponseParser parser;
      parser.reset(o.method == "HEAD");
      in.clear();
      std::size_t pos = 0;
      char buf[16 * 1024];
      bool done = false;
      while (!done) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          // An end of stream counts as an answer only if it completes the response and the status
          // is the expected one.
          if (n == 0 && parser.finish_on_eof()) done = parser.status() == o.expect_status;
          break;
        }
        in.append(buf, static_cast<std::size_t>(n));
        const auto r = parser.feed(in, pos);
        if (r == bench::ResponseParser::Result::error) break;
        if (r == bench::ResponseParser::Result::done) {
          done = parser.status() == o.expect_status;
          break;
        }
      }
      if (done) ++ok;
      else ++errors;
    }
    std::printf("IDLE answered %llu %llu\n", static_cast<unsigned long long>(ok),
                static_cast<unsigned long long>(errors));
    std::fflush(stdout);
    char ch;
    // Holds the connections open, ignoring further input, until the caller closes stdin.
    while (read(0, &ch, 1) > 0) {
    }
  }
  for (int fd : fds) close(fd);
  std::printf("RESULT {\"idle\":%zu,\"connect_errors\":%llu,\"connect_seconds\":%.6f,\"ok\":%llu,\"errors\":%llu}\n",
              fds.size(), static_cast<unsigned long long>(connect_errors), connect_seconds,
              static_cast<unsigned long long>(ok), static_cast<unsigned long long>(errors));
  std::fflush(stdout);
  // Depends only on whether any connection was opened. Failed answers show up in the RESULT line
  // alone.
  return fds.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a closed pipe, standard output included, would kill the process
  // instead of returning an error.
  signal(SIGPIPE, SIG_IGN);
  const Options o = parse_args(argc, argv);
  if (o.idle > 0) return run_idle(o);
  return run_load(o);
}
