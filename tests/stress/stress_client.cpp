// stress_client: the client side of the load-and-fault suite (tests/stress/run drives it).
//
// Every mode talks raw HTTP/1.1 over the service's Unix socket, checks each answer byte for
// byte where the answer is known, and prints one line "RESULT {json}" at the end.
//
//   idle   --count N                 open N connections, hold them until a line on stdin
//   probe  --count K                 K fresh GET /health, latencies
//   slow   --count N --seconds T     N clients sending one byte a second for T s, probing
//                                    /health from a fresh connection meanwhile
//   mixed  --connections C --seconds T --static-file F [--upload-bytes B] [--allow-502]
//                                    keep-alive load: health, static, proxied, uploads
//   abort  --count N                 clients that disconnect mid-upload, mid-answer and
//                                    while their call waits at the backend
//   hang   --count N                 N proxied calls the backend holds; after a line on
//                                    stdin, reports how each connection ended
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Compared as a whole by probe_once and mode_mixed, so a changed field, field order or version in
// the service turns every health answer into a bad one.
const std::string kHealth = R"({"service":"drovik_tramet_ui","status":"ok","version":"0.1.0"})";

struct Options {
  std::string mode;
  std::string socket;
  int count = 100;
  int connections = 16;
  double seconds = 10;
  std::string static_file;
  // Zero turns uploads off in mode_mixed, and their share of the requests goes to plain proxied
  // calls.
  std::size_t upload_bytes = 2'097'152;
  bool allow_502 = false;
  int timeout_s = 30;
};

// Writes to stderr, so that stdout carries nothing but the lines the driver reads.
[[noreturn]] void usage() {
  std::fputs("usage: stress_client MODE --socket PATH [--count N] [--connections C] "
             "[--seconds T] [--static-file F] [--upload-bytes B] [--allow-502] "
             "[--timeout S]\n  modes: idle probe slow mixed abort hang\n",
             stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current option by advancing the loop's own index. With "--count
    // 5" at index 2 it returns argv[3] and leaves i at 3, and the loop then moves on to 4. An
    // option at the very end without its value leads to usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--socket") o.socket = value();
    else if (a == "--count") o.count = std::stoi(value());
    else if (a == "--connections") o.connections = std::stoi(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--static-file") o.static_file = value();
    else if (a == "--upload-bytes") o.upload_bytes = std::stoul(value());
    else if (a == "--allow-502") o.allow_502 = true;
    else if (a == "--timeout") o.timeout_s = std::stoi(value());
    else usage();
  }
  // The socket is the one option without a default that every mode needs.
  if (o.socket.empty()) usage();
  return o;
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. The idle, slow and
// hang modes hold one descriptor per client. A failure here is not reported; it shows later as
// failed connects.
void raise_nofile() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most size minus one bytes are copied, so the last byte of the zeroed address stays NUL and
  // ends the path.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may take only part of the bytes, so this goes on from where the last send
// stopped. An interrupted call is repeated. False means the peer is gone or the socket failed,
// possibly after some bytes went out.
bool send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  // Set when the service announces that it will close; mode_mixed then drops the connection
  // instead of reusing it.
  bool close = false;
};

// The numeric value appears in mode_mixed's samples, where "no answer (2)" is a timeout, so
// reordering these changes what the output means.
enum class ReadOutcome { ok, closed, timeout, malformed };

// Reads one response framed by content-length (the service always sends one) from `fd`,
// keeping surplus bytes in `pending`.
ReadOutcome read_answer(int fd, std::string& pending, Answer& out, std::chrono::seconds timeout,
                        bool head_only = false) {
  // One deadline covers the whole answer, interim heads included, so a peer that trickles bytes
  // cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  // Waits for the socket within the time left and appends one chunk to pending. An interrupted
  // poll returns ok without adding anything, which is harmless because both callers test pending
  // again in a loop.
  auto fill = [&]() -> ReadOutcome {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than a full millisecond left already counts as a timeout.
    // It also keeps a negative value from poll, which would wait without end.
    if (left.count() <= 0) return ReadOutcome::timeout;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) return ReadOutcome::timeout;
    if (r < 0) return errno == EINTR ? ReadOutcome::ok : ReadOutcome::closed;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return ReadOutcome::closed;
    pending.append(buf, static_cast<std::size_t>(n));
    return ReadOutcome::ok;
  };
  for (;;) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (auto r = fill(); r != ReadOutcome::ok) return r;
    }
    // The head keeps its closing blank line, so even the last header is followed by CRLF and the
    // searches below find it wherever it stands.
    out.head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    // Nine characters of "HTTP/1.1 " and three status digits make 12, the least a usable status
    // line can have.
    if (out.head.size() < 12 || out.head.compare(0, 9, "HTTP/1.1 ") != 0) return ReadOutcome::malformed;
    out.status = std::atoi(out.head.c_str() + 9);
    // A 1xx answer has no body and is followed by the final one, whose head may already be in
    // pending.
    if (out.status >= 100 && out.status < 200) continue;  // interim
    break;
  }
  // Header names are case-insensitive, so the search runs on a lowered copy while out.head keeps
  // the original spelling.
  std::string lower = out.head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.close = lower.find("\r\nconnection: close\r\n") != std::string::npos;
  const auto cl = lower.find("\r\ncontent-length: ");
  if (cl == std::string::npos) return ReadOutcome::malformed;
  // 18 is the length of the search text: 2 for CRLF, 14 for the name, 2 for the colon and space.
  // The number ends at the following CR.
  const std::size_t length = std::strtoull(lower.c_str() + cl + 18, nullptr, 10);
  // An answer to HEAD announces a length without sending a body; waiting for it would only run
  // into the deadline.
  if (head_only) return ReadOutcome::ok;
  while (pending.size() < length) {
    if (auto r = fill(); r != ReadOutcome::ok) return r;
  }
  out.body = pending.substr(0, length);
  // Bytes past this body belong to the next answer on the same connection and stay in pending for
  // the next call.
  pending.erase(0, length);
  return ReadOutcome::ok;
}

// Has no lock of its own: an instance belongs to one thread at a time, or is guarded by its owner
// as in Totals.
struct Latencies {
  std::vector<double> ms;
  void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  // Sorts the samples in place and picks by rank, without interpolating. With 10 samples, p50
  // gives index 5, the sixth smallest. The min keeps p = 100 inside the vector.
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const std::size_t i = std::min(ms.size() - 1, static_cast<std::size_t>(p / 100.0 * ms.size()));
    return ms[i];
  }
  // Yields members without the surrounding braces, so that callers can place them inside their own
  // object. Without samples every figure is 0.
  std::string json(const std::string& prefix) {
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(3);
    o << '"' << prefix << "_count\":" << ms.size() << ",\"" << prefix << "_p50_ms\":" << pct(50)
      << ",\"" << prefix << "_p99_ms\":" << pct(99) << ",\"" << prefix
      << "_max_ms\":" << (ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
    return o.str();
  }
};

// One fresh connection, GET /health, the exact body checked.
bool probe_once(const std::string& socket, Latencies& lat, std::chrono::seconds timeout) {
  // Started before the connect, so the latency includes the time the service takes to accept as
  // well as to answer.
  const auto t0 = Clock::now();
  const int fd = connect_to(socket);
  if (fd < 0) return false;
  std::string pending;
  Answer a;
  const bool ok = send_all(fd, "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n") &&
                  read_answer(fd, pending, a, timeout) == ReadOutcome::ok && a.status == 200 &&
                  a.body == kHealth;
  ::close(fd);
  // Only a correct answer leaves a sample, which lets mode_probe report the sample count as its
  // number of good probes.
  if (ok) lat.add(Clock::now() - t0);
  return ok;
}

// Opens the connections, announces them with an OPEN line and holds them silently until the driver
// writes a line, so the driver can look at the service in between.
int mode_idle(const Options& o) {
  std::vector<int> fds;
  int failed = 0;
  for (int i = 0; i < o.count; ++i) {
    const int fd = connect_to(o.socket);
    if (fd < 0) {
      ++failed;
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("OPEN %zu %d\n", fds.size(), failed);
  // Stdout is block-buffered when it is a pipe; without the flush the driver would wait for OPEN
  // while this process waits for the driver.
  std::fflush(stdout);
  std::string line;
  // End of input releases the wait just as a line does.
  std::getline(std::cin, line);
  // How many the service still holds open: none may have been closed by it.
  int closed_by_service = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    // No request was sent, so no answer is due. Readiness or a hang-up found by this non-blocking
    // poll is taken as a close by the service.
    if (::poll(&p, 1, 0) > 0) ++closed_by_service;
  }
  for (int fd : fds) ::close(fd);
  std::printf("RESULT {\"opened\":%zu,\"failed\":%d,\"closed_by_service\":%d}\n", fds.size(), failed,
              closed_by_service);
  return 0;
}

// Probes run one after another, so the latencies are those of a single client. The exit status is
// 0 even with bad probes; the RESULT line carries the verdict.
int mode_probe(const Options& o) {
  Latencies lat;
  int bad = 0;
  for (int i = 0; i < o.count; ++i) bad += probe_once(o.socket, lat, std::chrono::seconds(o.timeout_s)) ? 0 : 1;
  std::printf("RESULT {\"ok\":%zu,\"bad\":%d,%s}\n", lat.ms.size(), bad, lat.json("health").c_str());
  return 0;
}

// The main thread feeds all slow clients while a second thread probes, showing whether half-sent
// heads hold up other callers.
int mode_slow(const Options& o) {
  // A head that takes longer than the run to arrive: one byte a second.
  std::string head = "GET /health HTTP/1.1\r\nx-slow: ";
  while (head.size() < static_cast<std::size_t>(o.seconds) + 64) head.push_back('s');
  std::vector<int> fds;
  int failed = 0;
  for (int i = 0; i < o.count; ++i) {
    const int fd = connect_to(o.socket);
    if (fd < 0) ++failed;
    else fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  Latencies lat;
  int probe_bad = 0;
  // lat and probe_bad are plain variables that only this thread touches until it is joined; the
  // main thread reads them after the join. Only the stop flag is shared while both run, hence the
  // atomic.
  std::thread prober([&] {
    while (!stop) {
      probe_bad += probe_once(o.socket, lat, std::chrono::seconds(o.timeout_s)) ? 0 : 1;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = Clock::now();
  // One offset serves all clients, as each gets the same byte in the same tick. It stays inside
  // the head: a 10 s run pads the head to 74 bytes and sends about 10 of them, so the head never
  // completes.
  std::size_t sent = 0;
  int send_failures = 0;
  while (Clock::now() - start < std::chrono::duration<double>(o.seconds)) {
    const auto tick = Clock::now();
    for (int fd : fds) {
      // MSG_DONTWAIT keeps one blocked socket from delaying the rest. Failures are counted per
      // send, so a connection that was closed adds one in every later tick.
      if (::send(fd, head.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) ++send_failures;
    }
    ++sent;
    // Sleeping until a point measured from the start of the tick keeps the sending time from being
    // added to the second.
    std::this_thread::sleep_until(tick + 1s);
  }
  stop = true;
  prober.join();
  int closed_by_service = 0;
  for (int fd : fds) {
    // The request was never completed, so anything to read here, an early answer or an end of
    // stream, counts as the service giving up on the client.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++closed_by_service;
    ::close(fd);
  }
  std::printf(
      "RESULT {\"slow_clients\":%zu,\"connect_failed\":%d,\"bytes_each\":%zu,\"send_failures\":%d,"
      "\"closed_by_service\":%d,\"probe_bad\":%d,%s}\n",
      fds.size(), failed, sent, send_failures, closed_by_service, probe_bad, lat.json("health").c_str());
  return 0;
}

// A file that cannot be read gives an empty string, which mode_mixed treats as an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The request the backend receives for a forwarded call, as its echo mode returns it.
std::string forwarded_form(const std::string& method, const std::string& target, const std::string& context,
                           const std::string& body, bool typed) {
  // The comparison is byte for byte, so the header order matters and a relayed host or cookie
  // header would make the answer wrong. A content-length line is expected only with a body.
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  if (typed) r += "content-type: application/octet-stream\r\n";
  r += "x-drovik-context: " + context + "\r\n";
  if (!body.empty()) r += "content-length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

// Workers bump the atomics freely and take m for everything below it; the main thread reads all of
// it after joining them. The reconnects counter includes each worker's first connect.
struct Totals {
  std::atomic<std::uint64_t> sent{0}, ok{0}, wrong{0}, lost{0}, unavailable{0}, reconnects{0};
  std::mutex m;
  std::map<std::string, std::uint64_t> by_kind;
  std::vector<std::string> samples;  // the first few wrong answers
  Latencies lat;
  // Seconds since start of the first and last unavailable answer, and of the first ok after it.
  double first_502 = -1, last_502 = -1;
};

int mode_mixed(const Options& o) {
  const std::string static_body = read_file(o.static_file);
  if (static_body.empty()) {
    std::fprintf(stderr, "stress_client: cannot read %s\n", o.static_file.c_str());
    return 2;
  }
  Totals t;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  auto worker = [&](int id) {
    // The seed depends on the worker's number alone (0 gives 1, 1 gives 7920), so each worker
    // draws the same sequence of request kinds in every run.
    std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 1);
    int fd = -1;
    std::string pending;
    std::uint64_t seq = 0;
    std::map<std::string, std::uint64_t> kinds;
    Latencies lat;
    // The limit is checked between requests. One already under way is still awaited, so a run can
    // last longer than asked.
    while (Clock::now() < until) {
      if (fd < 0) {
        fd = connect_to(o.socket);
        // Bytes left from the previous connection would otherwise be read as the start of the next
        // answer.
        pending.clear();
        if (fd < 0) {
          // A failed connect counts as lost but not as sent, so lost can exceed the number of
          // requests that went unanswered. The pause keeps the loop from spinning while the
          // service is down.
          ++t.lost;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        ++t.reconnects;
      }
      // Unique within the run: worker 3's second request is "3-2". It goes into the target, the
      // context header and the upload, so an answer delivered to the wrong connection cannot
      // match.
      const std::string ctx = std::to_string(id) + "-" + std::to_string(++seq);
      // Of 100 rolls, 35 are health, 20 static, 37 proxied and 8 uploads; with uploads off,
      // proxied gets 45.
      const unsigned roll = rng() % 100;
      std::string request, expect, kind;
      bool proxied = false;
      if (roll < 35) {
        kind = "health";
        request = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
        expect = kHealth;
      } else if (roll < 55) {
        kind = "static";
        request = "GET /static/js/connection-status.js HTTP/1.1\r\nhost: x\r\n\r\n";
        expect = static_body;
      } else if (roll < 92 || o.upload_bytes == 0) {
        kind = "proxied";
        proxied = true;
        const std::string target = "/v1/models?fake=echo&id=" + ctx;
        request = "GET " + target + " HTTP/1.1\r\nhost: x\r\nx-drovik-context: " + ctx +
                  "\r\ncookie: secret\r\n\r\n";
        // The cookie sent above is missing here on purpose: an echo that shows it would count as
        // wrong.
        expect = forwarded_form("GET", target, ctx, "", false);
      } else {
        kind = "upload";
        proxied = true;
        const std::string target = "/v1/embeddings?fake=echo&id=" + ctx;
        std::string body(o.upload_bytes, '\0');
        // The letters are shifted by sequence and worker, so bodies differ from request to request
        // and a misplaced block of bytes is likely to show.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i + seq + id) % 26);
        // Both lengths are cut to the body, so its size stays exactly upload_bytes: with 2 bytes,
        // "3-2" is written as "3-".
        body.replace(0, std::min(ctx.size(), body.size()), ctx.substr(0, body.size()));
        request = "POST " + target + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/octet-stream\r\n"
                  "x-drovik-context: " + ctx + "\r\ncontent-length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
        expect = forwarded_form("POST", target, ctx, body, true);
      }
      ++kinds[kind];
      ++t.sent;
      const auto t0 = Clock::now();
      Answer a;
      ReadOutcome r = send_all(fd, request) ? read_answer(fd, pending, a, std::chrono::seconds(o.timeout_s))
                                            : ReadOutcome::closed;
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      if (r != ReadOutcome::ok) {
        ++t.lost;
        std::lock_guard<std::mutex> lock(t.m);
        if (t.samples.size() < 5) t.samples.push_back(kind + ": no answer (" + std::to_string(static_cast<int>(r)) + ")");
        ::close(fd);
        // After a missing or partial answer the position in the stream is unknown, and a late
        // answer would be taken for the next request's. Only a new connection is usable.
        fd = -1;
        continue;
      }
      if (a.status == 200 && a.body == expect) {
        ++t.ok;
        lat.add(Clock::now() - t0);
      } else if (o.allow_502 && proxied && a.status == 502 && a.body.rfind("Upstream error: ", 0) == 0) {
        // Tolerated only with the flag, for a proxied kind and with the expected text; any other
        // 502 falls through to wrong.
        ++t.unavailable;
        std::lock_guard<std::mutex> lock(t.m);
        // Workers reach this lock in no particular order, so both ends are kept as a minimum and a
        // maximum. -1 means none was seen.
        if (t.first_502 < 0 || at < t.first_502) t.first_502 = at;
        t.last_502 = std::max(t.last_502, at);
      } else {
        ++t.wrong;
        std::lock_guard<std::mutex> lock(t.m);
        if (t.samples.size() < 5) {
          t.samples.push_back(kind + ": status " + std::to_string(a.status) + " body " +
                              a.body.substr(0, 120));
        }
      }
      if (a.close) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    // Each worker merges its own counts and latencies once at its end, which keeps the lock out of
    // the path of good answers.
    std::lock_guard<std::mutex> lock(t.m);
    for (auto& [k, v] : kinds) t.by_kind[k] += v;
    t.lat.ms.insert(t.lat.ms.end(), lat.ms.begin(), lat.ms.end());
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < o.connections; ++i) threads.emplace_back(worker, i);
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::ostringstream kinds;
  // Each entry brings its own leading comma, which is why the format below has none before the
  // kinds.
  for (auto& [k, v] : t.by_kind) kinds << ",\"" << k << "\":" << v;
  for (const auto& s : t.samples) std::fprintf(stderr, "stress_client: wrong answer: %s\n", s.c_str());
  std::printf(
      "RESULT {\"seconds\":%.1f,\"connections\":%d,\"sent\":%lu,\"ok\":%lu,\"wrong\":%lu,\"lost\":%lu,"
      "\"unavailable\":%lu,\"first_502_s\":%.2f,\"last_502_s\":%.2f,\"connects\":%lu,\"rps\":%.0f%s,%s}\n",
      elapsed, o.connections, static_cast<unsigned long>(t.sent.load()), static_cast<unsigned long>(t.ok.load()),
      static_cast<unsigned long>(t.wrong.load()), static_cast<unsigned long>(t.lost.load()),
      static_cast<unsigned long>(t.unavailable.load()), t.first_502, t.last_502,
      static_cast<unsigned long>(t.reconnects.load()), static_cast<double>(t.sent.load()) / elapsed,
      kinds.str().c_str(), t.lat.json("ok").c_str());
  return 0;
}

// Cycles through four ways of leaving early: a count of 100 gives 25 uploads, 50 cut answers and
// 25 waiting calls if all connect. The figures count attempts; what the service makes of them is
// not checked here.
int mode_abort(const Options& o) {
  int mid_upload = 0, mid_answer = 0, while_waiting = 0, failed_connect = 0;
  const std::string upload_head =
      "POST /v1/embeddings?fake=echo HTTP/1.1\r\nhost: x\r\ncontent-length: 2097152\r\n\r\n";
  // 1,048,576 of the 2,097,152 bytes announced, so the service is still owed data when the socket
  // closes.
  const std::string half(1 << 20, 'u');
  for (int i = 0; i < o.count; ++i) {
    const int kind = i % 4;
    const int fd = connect_to(o.socket);
    if (fd < 0) {
      ++failed_connect;
      continue;
    }
    if (kind == 0) {
      // Half of a 2 MiB upload, then gone.
      send_all(fd, upload_head);
      send_all(fd, half);
      ++mid_upload;
    } else if (kind == 1) {
      // A large relayed answer, a few bytes of it read.
      send_all(fd, "GET /v1/models?size=4000000 HTTP/1.1\r\nhost: x\r\n\r\n");
      char buf[512];
      pollfd p{fd, POLLIN, 0};
      // Waiting for the first bytes makes sure the answer has begun before the close. After 10 s
      // the client leaves anyway and is counted all the same.
      if (::poll(&p, 1, 10'000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
      ++mid_answer;
    } else if (kind == 2) {
      // The static script, a few bytes read.
      send_all(fd, "GET /static/js/connection-status.js HTTP/1.1\r\nhost: x\r\n\r\n");
      char buf[64];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
      ++mid_answer;
    } else {
      // A call still waiting at the backend.
      send_all(fd, "GET /v1/models?delay_ms=200 HTTP/1.1\r\nhost: x\r\n\r\n");
      // The close below follows at once, without waiting out the 200 ms delay the request asks
      // for.
      ++while_waiting;
    }
    ::close(fd);
  }
  std::printf("RESULT {\"mid_upload\":%d,\"mid_answer\":%d,\"while_waiting\":%d,\"failed_connect\":%d}\n",
              mid_upload, mid_answer, while_waiting, failed_connect);
  return 0;
}

// Leaves calls pending with a 600,000 ms delay, ten minutes, so an answer during the test does not
// come from the delay running out. The driver acts on the service between SENT and its line on
// stdin.
int mode_hang(const Options& o) {
  std::vector<int> fds;
  for (int i = 0; i < o.count; ++i) {
    const int fd = connect_to(o.socket);
    if (fd < 0) continue;
    send_all(fd, "GET /v1/models?delay_ms=600000 HTTP/1.1\r\nhost: x\r\n\r\n");
    fds.push_back(fd);
  }
  std::printf("SENT %zu\n", fds.size());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  int closed_silent = 0, answered = 0, still_open = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    // Each connection gets up to 2 s of its own, one after another, so many open ones add up.
    // Those already closed return at once.
    if (::poll(&p, 1, 2000) <= 0) {
      ++still_open;
    } else {
      char buf[256];
      // Data means an answer arrived; end of stream and a reset both count as closed without one.
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) ++answered;
      else ++closed_silent;
    }
    ::close(fd);
  }
  std::printf("RESULT {\"calls\":%zu,\"closed_without_answer\":%d,\"answered\":%d,\"still_open\":%d}\n",
              fds.size(), closed_silent, answered, still_open);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Has to come before any mode opens its connections.
  raise_nofile();
  const Options o = parse(argc, argv);
  if (o.mode == "idle") return mode_idle(o);
  if (o.mode == "probe") return mode_probe(o);
  if (o.mode == "slow") return mode_slow(o);
  if (o.mode == "mixed") return mode_mixed(o);
  if (o.mode == "abort") return mode_abort(o);
  if (o.mode == "hang") return mode_hang(o);
  // Reached only with an unknown mode; usage does not return.
  usage();
}
