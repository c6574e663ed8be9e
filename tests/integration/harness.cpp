/*
 * Forks the programs under test, collects their output in files and exchanges raw HTTP with them
 * over Unix sockets. Service and FakeTramet fill in a ProcessOptions, hand it to Process and block
 * in their constructors until the child is ready, so a test can connect as soon as the object
 * exists. ScriptedBackend plays the other side inside the test process, with an acceptor thread
 * and one thread per connection that watch a shared stop flag. Client owns a single socket, and
 * bytes read too early wait in its pending buffer for the next reader.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace drovik_tramet_ui::testing_support {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A file that does not exist yet reads as an empty string. The waiting loops rely on this, because
// the parent may look before the forked child has created its output files.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // above 0x7F may be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Follows the shell convention: an exit with 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tramet-ui-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer,
  // which afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Process::Process(ProcessOptions options) {
  out_path_ = files_.path() + "/stdout";
  err_path_ = files_.path() + "/stderr";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // From here to execv the code runs in the child. Failures leave through _exit, which skips the
  // exit handlers and stdio buffers copied from the test process: 126 when the directory change
  // fails, 127 when execv does.
  if (pid == 0) {
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    if (options.close_stdout) {
      ::close(STDOUT_FILENO);
    } else if (options.stdout_fd >= 0) {
      ::dup2(options.stdout_fd, STDOUT_FILENO);
    } else {
      ::dup2(out, STDOUT_FILENO);
    }
    ::close(out);
    ::close(err);
    // With standard output closed, this open takes descriptor 1 as the lowest free one. The close
    // after the dup2 frees it again, so the child still starts without standard output.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::close(devnull);
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.nofile_limit > 0) {
      rlimit limit{static_cast<rlim_t>(options.nofile_limit),
                   static_cast<rlim_t>(options.nofile_limit)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::signal(SIGPIPE, SIG_DFL);
    // Ignored signals and the blocked mask survive execv, so both are reset; otherwise the child
    // could inherit a mask that holds back the SIGTERM used to stop it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The pointers refer to strings inside `options`, which stays alive until execv replaces the
    // process. The list must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(options.binary.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(options.binary.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;
}

// stop() also reaps the child, so no zombie is left behind. This runs before files_ is removed,
// since members are destroyed after the destructor body.
Process::~Process() {
  if (running()) stop(SIGKILL, std::chrono::seconds(5));
}

std::string Process::stdout_text() const { return read_file(out_path_); }
std::string Process::stderr_text() const { return read_file(err_path_); }

// Checks without blocking and reaps the child once it has exited. The decoded status is kept
// because a pid can be waited for only once and may be reused afterwards.
bool Process::running() {
  if (status_) return false;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(raw);
    return false;
  }
  return true;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    // The child may have written the text and exited after the search above, so the file is read
    // once more before giving up.
    if (!running()) return stdout_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // running() returns false only once status_ is set, so the dereference is valid here.
  return *status_;
}

int Process::stop(int signal, std::chrono::milliseconds timeout) {
  // The running() test comes first so that no signal goes to a pid that has already been reaped.
  if (running() && signal != 0) ::kill(pid_, signal);
  return wait(timeout);
}

Service::Service() : Service(Options{}) {}

Service::Service(Options options) {
  ProcessOptions p;
  p.binary = options.binary.empty() ? service_binary() : options.binary;
  p.env = {{"DROVIK_SOCKET_DIR", dir_.path()}, {"NO_COLOR", "1"}};
  // Applied after the defaults, so a test can replace or unset even the socket directory and
  // NO_COLOR.
  for (const auto& [k, v] : options.env) p.env[k] = v;
  p.nofile_limit = options.nofile_limit;
  p.close_stdout = options.close_stdout;
  p.stdout_fd = options.stdout_fd;
  process_ = std::make_unique<Process>(std::move(p));
  // 2000 tries with 5 ms pauses allow at least 10 seconds. A throw in this constructor skips
  // ~Service, but process_ is still destroyed, and that kills the child.
  if (options.close_stdout || options.stdout_fd >= 0) {
    // Without a log to watch, wait for the socket to accept.
    for (int i = 0; i < 2000; ++i) {
      Client c(socket_path());
      if (c.connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("service did not bind its socket");
  }
  if (!process_->wait_for_output("Tramet UI: unix:")) {
    throw std::runtime_error("service did not start: " + process_->stdout_text() +
                             process_->stderr_text());
  }
  // The socket is bound just before the serving loop starts; one answered request shows the
  // loop (and with it the signal handlers) is running.
  if (!get(socket_path(), "/health")) throw std::runtime_error("service does not answer");
}

// The service is stopped before its standard error is read, so that reports printed during exit,
// such as leaks, are included. If SIGTERM does not end it in time, the Process destructor kills
// it.
Service::~Service() {
  if (process_->running()) process_->stop(SIGTERM);
  const std::string err = process_->stderr_text();
  if (has_sanitizer_report(err)) ADD_FAILURE() << "sanitizer report from the service:\n" << err;
}

// Matches by substring: names such as AddressSanitizer contain the first text, and
// undefined-behaviour reports contain the second.
bool has_sanitizer_report(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos;
}

std::string Service::socket_path() const { return dir_.path() + "/drovik_tramet/ui.sock"; }
std::string Service::rest_socket_path() const {
  return dir_.path() + "/drovik_tramet/rest.sock";
}

FakeTramet::FakeTramet(const std::string& socket_path, std::vector<std::string> args) {
  ProcessOptions p;
  p.binary = fake_tramet_binary();
  p.args = {"--socket", socket_path, "--threads", "2"};
  // The extra arguments follow the default ones on the command line.
  for (auto& a : args) p.args.push_back(a);
  process_ = std::make_unique<Process>(std::move(p));
  if (!process_->wait_for_output("listening on")) {
    throw std::runtime_error("fake_tramet did not start: " + process_->stderr_text());
  }
}

ScriptedBackend::ScriptedBackend(const std::string& socket_path, Answer answer)
    : path_(socket_path), answer_(std::move(answer)) {
  // Binding needs an existing parent directory and a free path; a socket file left from an earlier
  // run would make bind fail, hence the unlink.
  std::filesystem::create_directories(std::filesystem::path(socket_path).parent_path());
  ::unlink(socket_path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("scripted backend cannot listen");
  }
  // Started last, when the socket listens and all members are constructed, because the thread uses
  // them at once.
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit bounds how long a stop request goes unnoticed. The flag is looked at only
      // when nothing is waiting, so connections already queued are still accepted.
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping_) return;
        continue;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The order matters: the acceptor is joined first so that no more workers can appear, then the
// workers are joined without holding the mutex, because serve() locks it to record its request and
// would deadlock.
ScriptedBackend::~ScriptedBackend() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

// Handles one connection on its own thread. The parser serves only to find where the request ends;
// what is recorded and passed to answer_ is the raw bytes, even if they are malformed or cut
// short.
void ScriptedBackend::serve(int fd) {
  std::string raw;
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  std::size_t parsed = 0;
  char buf[65536];
  while (!parser.is_done() && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    boost::beast::error_code ec;
    // put() returns how much it consumed, and the rest is offered again with the next bytes. If 10
    // bytes arrive and none is consumed, a further 30 make the next call see all 40.
    parsed += parser.put(boost::asio::buffer(raw.data() + parsed, raw.size() - parsed), ec);
    if (ec && ec != http::error::need_more) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(raw);
  }
  const std::string reply = answer_(raw);
  if (reply == kHold) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Further bytes from the peer are discarded; only end of stream or an error counts as
      // closed.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        ++closed_while_held_;
        break;
      }
    }
    ::close(fd);
    return;
  }
  std::size_t done = 0;
  while (done < reply.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. An empty reply skips the loop and just closes.
    const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Returns a copy made under the lock, since workers may append at the same time.
std::vector<std::string> ScriptedBackend::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ScriptedBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool ScriptedBackend::wait_for_closed_while_held(int n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (closed_while_held() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Failure does not throw but leaves fd_ at -1, so callers can probe with connected(), as Service
// does while waiting for its socket.
Client::Client(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps room for the terminating zero: sun_path has 108 bytes on Linux, so the longest accepted
  // path has 107.
  if (socket_path.size() >= sizeof addr.sun_path) {
    close();
    return;
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

Client::~Client() { close(); }

// May be called repeatedly, since fd_ becomes -1 after the first call; the destructor relies on
// that.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // An interrupted call is retried. Other errors end the send silently, and the caller learns
    // the outcome from what it reads next.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Makes at most one recv, so it returns up to 65536 bytes and leaves `pending` as it is.
std::string Client::read_some(std::chrono::milliseconds timeout) {
  std::string out;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string Client::read_all(std::chrono::milliseconds timeout) {
  // Bytes that read_response or closed_by_peer left over come first, which keeps the stream in
  // order.
  std::string out = std::move(pending);
  pending.clear();
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait forever, and the deadline may pass just after the
    // loop test, so at least 1 ms is used.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool Client::wait_until_read_by_peer(std::chrono::milliseconds timeout) {
  // On a Unix stream socket the bytes sent stay charged to the sender until the receiver has
  // read them, so the queue that SIOCOUTQ reports empties exactly when the peer has read all.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int queued = 0;
    // The query fails when the client is not connected, for instance, and that counts as not read.
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool Client::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A Unix socket closed while it still holds unread data is reported as a reset, which also
    // means that the peer has closed.
    if (n < 0) return errno == ECONNRESET;
    // Data that arrives before the close is kept, so read_response or read_all can still return
    // it.
    pending.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

int Response::count(const std::string& name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += iequal(k, name) ? 1 : 0;
  return n;
}

// Feeds `client.pending` to the parser and reads more from the socket when it runs dry. Bytes
// beyond the response stay in the buffer, so a later call on the same connection starts at the
// next one.
std::optional<Response> read_response(Client& client, bool head_request,
                                      std::chrono::milliseconds timeout) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // Raises the header limit to 1048576 bytes, so large headers do not fail the parse.
  parser.header_limit(1 << 20);
  parser.eager(true);
  // An answer to HEAD may announce a Content-Length without sending a body; without this the
  // parser would wait for one.
  if (head_request) parser.skip(true);
  const auto deadline = Clock::now() + timeout;
  std::string& buf = client.pending;
  for (;;) {
    if (!buf.empty()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      // After progress without an error the remaining bytes are parsed first, before waiting on
      // the socket.
      if (used > 0 && !ec) continue;
    }
    char tmp[65536];
    pollfd p{client.fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(client.fd(), tmp, sizeof tmp, 0);
    if (n <= 0) {
      boost::beast::error_code ec;
      // A body without a length ends when the connection closes, and put_eof completes it. A body
      // shorter than its announced length gives an error instead, hence nullopt. put_eof may be
      // called only after some input was parsed.
      if (parser.got_some()) parser.put_eof(ec);
      if (parser.is_done() && !ec) break;
      return std::nullopt;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  Response out;
  auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  for (const auto& f : msg) {
    // Repeated fields stay separate entries, which is what count() depends on.
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = std::move(msg.body());
  return out;
}

std::optional<Response> round_trip(const std::string& socket_path, const std::string& request,
                                 bool head_request) {
  Client c(socket_path);
  if (!c.connected()) return std::nullopt;
  c.send(request);
  return read_response(c, head_request);
}

std::optional<Response> get(const std::string& socket_path, const std::string& target,
                            const std::string& extra_headers) {
  // `extra_headers` is inserted verbatim, so every header in it must end with \r\n, as in "accept:
  // text/html\r\n".
  return round_trip(socket_path, "GET " + target + " HTTP/1.1\r\nhost: x\r\n" + extra_headers +
                                   "connection: close\r\n\r\n");
}

// These paths are fixed at compile time through macros that the build has to supply.
std::string service_binary() { return TRAMET_UI_BINARY; }
std::string linked_templates_binary() { return TRAMET_UI_LINKED_BINARY; }
std::string linked_templates_dir() { return TRAMET_UI_LINKED_TEMPLATE_DIR; }
std::string fake_tramet_binary() { return TRAMET_UI_FAKE_TRAMET; }
std::string source_dir() { return TRAMET_UI_SOURCE_DIR; }

// Counts the entries of the process's /proc fd directory, leaving out "." and "..". The result is
// 0 when the directory cannot be opened, as after the process is gone; for the caller's own pid it
// includes the descriptor opendir uses.
int open_descriptors(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

}  // namespace drovik_tramet_ui::testing_support
