// floor_proxy: the least a forwarding proxy over Unix sockets can do per call, as a reference
// for the service's REST forwarding.
//
// It forwards every request it gets the way the service does: a fresh connection to the
// backend per call, the request line, the allow-listed headers with lower-case names and a
// content-length for a non-empty body, nothing else added; then it reads the backend's answer
// to the end of its framing (content-length, chunked, or no body) and relays its bytes
// unchanged. Worker threads each run an epoll loop over the one listening socket
// (EPOLLEXCLUSIVE) and serve the connections they accept.
//
// What makes a call cheap, each switchable so that its worth can be measured:
//   --no-early-send   A non-blocking connect to a Unix socket completes at once when the
//                     listener's queue has room (and fails with EAGAIN when it has none), and the
//                     bytes wait in the socket until the backend accepts it. So the request is
//                     sent right after connect. Off: the socket is registered with epoll, the
//                     request sent when it reports writable, and the answer awaited there.
//   --no-ppoll        The calls started in one round of events wait for their answers in one
//                     ppoll over their backend sockets and the worker's own epoll descriptor,
//                     which becomes readable as soon as other work is ready, so no other
//                     connection waits; backend sockets never enter the epoll set. Off: each
//                     backend socket is registered with epoll and its answer read from there.
//   --no-gather       The request's head and body go out in one sendmsg, and so does the answer.
//                     Off: head and body are sent one after the other.
//   --read-to-close   Shut the sending side once the request is out, so that the backend closes
//                     after its answer, and read until it does, instead of stopping at the end of
//                     the answer's framing. (Asking with "connection: close" would put that into
//                     the relayed answer.)

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "unix_listener.hpp"

namespace {

struct Options {
  std::string socket_path;
  std::string backend_path;
  unsigned threads = 0;
  bool early_send = true;
  bool ppoll_wait = true;
  bool gather = true;
  bool read_to_close = false;
};

Options g_opt;
sockaddr_un g_backend{};

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kAllowed[] = {"accept",          "content-type",     "authorization",
                                         "x-drovik-claims", "x-drovik-context", "x-forwarded-prefix"};

// A growable byte buffer that, unlike std::string::resize, does not zero what it reserves.
class Bytes {
 public:
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  std::size_t size() const { return len_; }
  std::string_view view() const { return {p_.get(), len_}; }
  // Room for at least n more bytes at the end.
  char* room(std::size_t n) {
    if (cap_ - len_ < n) {
      const std::size_t cap = std::max(cap_ * 2, len_ + n);
      std::unique_ptr<char[]> q(new char[cap]);
      if (len_) std::memcpy(q.get(), p_.get(), len_);
      p_ = std::move(q);
      cap_ = cap;
    }
    return p_.get() + len_;
  }
  void grow(std::size_t n) { len_ += n; }
  void append(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void consume(std::size_t n) {
    if (n < len_) std::memmove(p_.get(), p_.get() + n, len_ - n);
    len_ = n < len_ ? len_ - n : 0;
  }
  void clear() { len_ = 0; }

 private:
  std::unique_ptr<char[]> p_;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

enum class Kind { listener, client, backend };

// What an epoll event points at.
struct Tagged {
  Kind kind;
};

struct Client;

// One forwarded call: the backend connection, the request to send and the answer as it comes.
struct Call : Tagged {
  Call() : Tagged{Kind::backend} {}
  Client* client = nullptr;
  int fd = -1;
  std::string head;          // forwarded request head
  std::size_t sent = 0;      // bytes of head + body sent so far
  bool registered = false;   // the socket is in the worker's epoll set
  bool head_request = false;  // the answer has no body
  Bytes answer;
  std::size_t answer_head = 0;  // length of the answer's head once complete, else 0
};

struct Client : Tagged {
  Client() : Tagged{Kind::client} {}
  int fd = -1;
  Bytes in;                  // received, the current request first
  std::size_t body_off = 0;  // the current request's body within `in`
  std::size_t body_len = 0;
  std::size_t request_len = 0;  // head and body of the current request
  bool close_after = false;
  Call* call = nullptr;
  Bytes out;  // an answer (or what is left of it) waiting for the socket
  std::size_t out_pos = 0;
  bool want_out = false;  // registered for EPOLLOUT
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool contains_token(std::string_view value, std::string_view token) {
  std::string v(value);
  for (auto& c : v) c = lower(c);
  return v.find(token) != std::string::npos;
}

// Calls f(name, value) for each field of a head (which ends with its blank line's first CRLF or
// with both), starting after the line that ends at `eol`, until f returns true.
template <class F>
void for_each_field(std::string_view head, std::size_t eol, F f) {
  std::size_t pos = eol;
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string_view line = head.substr(start, pos == std::string_view::npos ? head.npos : pos - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (f(line.substr(0, colon), trim(line.substr(colon + 1)))) return;
  }
}

// Where a chunked body that starts at `pos` ends (one past its last byte), or 0 when incomplete.
std::size_t chunked_end(std::string_view s, std::size_t pos) {
  for (;;) {
    const std::size_t eol = s.find("\r\n", pos);
    if (eol == std::string_view::npos) return 0;
    std::size_t size = 0;
    std::size_t i = pos;
    for (; i < eol; ++i) {
      const char c = lower(s[i]);
      if (c >= '0' && c <= '9') size = size * 16 + static_cast<std::size_t>(c - '0');
      else if (c >= 'a' && c <= 'f') size = size * 16 + static_cast<std::size_t>(c - 'a' + 10);
      else break;
    }
    if (i == pos) return std::string_view::npos;  // malformed
    pos = eol + 2;
    if (size == 0) {
      // Trailers, if any, end with an empty line.
      if (s.substr(pos, 2) == "\r\n") return pos + 2;
      const std::size_t end = s.find("\r\n\r\n", pos);
      return end == std::string_view::npos ? 0 : end + 4;
    }
    if (s.size() < pos + size + 2) return 0;
    pos += size + 2;
  }
}

// Whether the answer in `c` is complete. Sets `bad` when it cannot be framed.
bool answer_complete(Call& c, bool& bad) {
  const std::string_view s = c.answer.view();
  if (c.answer_head == 0) {
    const std::size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    c.answer_head = end + 4;
  }
  const std::string_view head = s.substr(0, c.answer_head);
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
    bad = true;
    return false;
  }
  const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
  if (c.head_request || (status >= 100 && status < 200) || status == 204 || status == 304) return true;
  // No framing: the answer ends when the backend closes.
  bool complete = false;
  for_each_field(head, head.find("\r\n"), [&](std::string_view name, std::string_view value) {
    if (ieq(name, "transfer-encoding") && contains_token(value, "chunked")) {
      const std::size_t end = chunked_end(s, c.answer_head);
      if (end == std::string_view::npos) bad = true;
      complete = end != 0 && end != std::string_view::npos;
      return true;
    }
    if (ieq(name, "content-length")) {
      complete = s.size() >= c.answer_head + std::strtoull(std::string(value).c_str(), nullptr, 10);
      return true;
    }
    return false;
  });
  return complete;
}

class Worker {
 public:
  explicit Worker(int listen_fd) : listen_fd_(listen_fd) {}
  void run();

 private:
  void on_accept();
  void on_client(Client* cl, std::uint32_t events);
  void on_backend(Call* c, std::uint32_t events);
  void start_next(Client* cl);
  void start_call(Client* cl, std::string head);
  bool send_request(Call* c);
  void read_answer(Call* c);
  void end_call(Call* c, bool ok);
  void answer_error(Client* cl, std::string_view text);
  void flush_client(Client* cl);
  void drop_client(Client* cl);
  void wait_backend(Call* c, std::uint32_t events);
  void drain_waiting();

  int listen_fd_;
  int ep_ = -1;
  Tagged listener_tag_{Kind::listener};
  std::vector<Call*> waiting_;  // calls waiting in ppoll, not in the epoll set
  std::vector<pollfd> pfds_;
};

void Worker::run() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = &listener_tag_;
  if (ep_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &lev) != 0) {
    std::perror("floor_proxy: epoll");
    std::exit(1);
  }
  std::vector<epoll_event> events(512);
  for (;;) {
    const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), waiting_.empty() ? -1 : 0);
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      auto* tagged = static_cast<Tagged*>(ev.data.ptr);
      switch (tagged->kind) {
        case Kind::listener: on_accept(); break;
        case Kind::client: on_client(static_cast<Client*>(tagged), ev.events); break;
        case Kind::backend: on_backend(static_cast<Call*>(tagged), ev.events); break;
      }
    }
    drain_waiting();
  }
}

void Worker::on_accept() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto* cl = new Client;
    cl->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = static_cast<Tagged*>(cl);
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
}

void Worker::on_client(Client* cl, std::uint32_t events) {
  if ((events & EPOLLOUT) && cl->out.size() > 0) {
    flush_client(cl);
    return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  const ssize_t r = recv(cl->fd, cl->in.room(kReadChunk), kReadChunk, 0);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (r <= 0) {
    drop_client(cl);  // the caller left (or failed); a call in flight goes with it
    return;
  }
  cl->in.grow(static_cast<std::size_t>(r));
  if (cl->call == nullptr && cl->out.size() == 0) start_next(cl);
}

// Starts the call for the request at the front of the client's buffer, once it is complete.
void Worker::start_next(Client* cl) {
  const std::string_view s = cl->in.view();
  const std::size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (s.size() > kHeadLimit) answer_error(cl, "request head too large");
    return;
  }
  const std::string_view head = s.substr(0, end + 2);
  // Request line: METHOD SP target SP version.
  const std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    cl->close_after = true;
    answer_error(cl, "malformed request line");
    return;
  }
  std::string fwd;
  fwd.reserve(head.size() + 32);
  fwd.append(line.substr(0, sp2));
  fwd.append(" HTTP/1.1\r\n");
  bool close_after = line.substr(sp2 + 1) == "HTTP/1.0";
  std::size_t body_len = 0;
  bool chunked = false;
  for_each_field(head, eol, [&](std::string_view name, std::string_view value) {
    if (ieq(name, "content-length")) {
      body_len = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (ieq(name, "connection")) {
      if (contains_token(value, "close")) close_after = true;
      if (contains_token(value, "keep-alive")) close_after = false;
    } else if (ieq(name, "transfer-encoding")) {
      chunked = true;
      return true;
    } else {
      for (const std::string_view allowed : kAllowed) {
        if (!ieq(name, allowed)) continue;
        fwd.append(allowed);
        fwd.append(": ");
        fwd.append(value);
        fwd.append("\r\n");
        break;
      }
    }
    return false;
  });
  if (chunked) {
    cl->close_after = true;
    answer_error(cl, "chunked requests are not forwarded");
    return;
  }
  if (s.size() < end + 4 + body_len) return;  // the body is still coming
  if (body_len) {
    fwd.append("content-length: ");
    fwd.append(std::to_string(body_len));
    fwd.append("\r\n");
  }
  fwd.append("\r\n");
  cl->close_after = close_after;
  cl->body_off = end + 4;
  cl->body_len = body_len;
  cl->request_len = end + 4 + body_len;
  start_call(cl, std::move(fwd));
}

void Worker::start_call(Client* cl, std::string head) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    answer_error(cl, std::strerror(errno));
    return;
  }
  auto* c = new Call;
  c->client = cl;
  c->fd = fd;
  c->head_request = head.compare(0, 5, "HEAD ") == 0;
  c->head = std::move(head);
  cl->call = c;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&g_backend), sizeof g_backend) != 0 &&
      errno != EINPROGRESS) {
    // EAGAIN: the backend's listen queue is full. Nothing is retried.
    const std::string text = std::strerror(errno);
    end_call(c, false);
    answer_error(cl, text);
    return;
  }
  if (!g_opt.early_send) {
    wait_backend(c, EPOLLOUT);
    return;
  }
  if (send_request(c)) wait_backend(c, EPOLLIN);
}

// Sends what is left of the request; true when all of it is out, false when the call waits for
// the socket to take more (or has ended).
bool Worker::send_request(Call* c) {
  Client* cl = c->client;
  const std::size_t total = c->head.size() + cl->body_len;
  while (c->sent < total) {
    iovec iov[2];
    int n = 0;
    if (c->sent < c->head.size()) {
      iov[n++] = {c->head.data() + c->sent, c->head.size() - c->sent};
      if (g_opt.gather && cl->body_len) iov[n++] = {cl->in.data() + cl->body_off, cl->body_len};
    } else {
      const std::size_t done = c->sent - c->head.size();
      iov[n++] = {cl->in.data() + cl->body_off + done, cl->body_len - done};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    const ssize_t r = sendmsg(c->fd, &msg, MSG_NOSIGNAL);
    if (r >= 0) {
      c->sent += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      wait_backend(c, EPOLLOUT);
      return false;
    }
    const std::string text = std::strerror(errno);
    end_call(c, false);
    answer_error(cl, text);
    return false;
  }
  if (g_opt.read_to_close) shutdown(c->fd, SHUT_WR);
  return true;
}

// Makes the call wait for its backend socket: in the ppoll set, or in the epoll set when ppoll is
// off or the socket is already registered.
void Worker::wait_backend(Call* c, std::uint32_t events) {
  if (g_opt.ppoll_wait && !c->registered && (g_opt.early_send || events == EPOLLIN)) {
    if (std::find(waiting_.begin(), waiting_.end(), c) == waiting_.end()) waiting_.push_back(c);
    return;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = static_cast<Tagged*>(c);
  epoll_ctl(ep_, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev);
  c->registered = true;
}

void Worker::on_backend(Call* c, std::uint32_t events) {
  if (c->sent < c->head.size() + c->client->body_len) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    if (send_request(c)) wait_backend(c, EPOLLIN);
    return;
  }
  read_answer(c);
}

void Worker::read_answer(Call* c) {
  for (;;) {
    const ssize_t r = recv(c->fd, c->answer.room(kReadChunk), kReadChunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return;  // more to come
    if (r < 0) {
      end_call(c, false);
      return;
    }
    if (r == 0) {
      // The backend closed: the end of an answer without framing, or one broken off.
      bool bad = false;
      const bool whole = g_opt.read_to_close ? c->answer.size() > 0 : answer_complete(*c, bad);
      end_call(c, whole || (c->answer_head != 0 && !bad));
      return;
    }
    c->answer.grow(static_cast<std::size_t>(r));
    if (g_opt.read_to_close) continue;
    bool bad = false;
    if (answer_complete(*c, bad)) {
      end_call(c, true);
      return;
    }
    if (bad) {
      end_call(c, false);
      return;
    }
    // The answer is longer than one read: read again at once, the rest is likely there.
  }
}

// Ends the call: closing the backend socket also takes it out of the epoll set. On success the
// answer is relayed; otherwise the caller gets a 502.
void Worker::end_call(Call* c, bool ok) {
  Client* cl = c->client;
  close(c->fd);
  if (!c->registered) {
    const auto it = std::find(waiting_.begin(), waiting_.end(), c);
    if (it != waiting_.end()) waiting_.erase(it);
  }
  cl->call = nullptr;
  if (!ok) {
    delete c;
    answer_error(cl, "connection closed before message completed");
    return;
  }
  cl->in.consume(cl->request_len);
  cl->request_len = 0;
  cl->body_len = 0;
  // The answer goes out in one sendmsg (head and body apart without gathering).
  const std::size_t split = g_opt.gather ? c->answer.size() : c->answer_head;
  std::size_t sent = 0;
  const std::size_t total = c->answer.size();
  while (sent < total) {
    const std::size_t upto = sent < split ? split : total;
    iovec iov{c->answer.data() + sent, upto - sent};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t r = sendmsg(cl->fd, &msg, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) break;
    delete c;
    drop_client(cl);
    return;
  }
  if (sent < total) {
    cl->out = std::move(c->answer);
    cl->out_pos = sent;
    delete c;
    flush_client(cl);
    return;
  }
  delete c;
  if (cl->close_after) {
    drop_client(cl);
    return;
  }
  if (cl->in.size()) start_next(cl);
}

void Worker::answer_error(Client* cl, std::string_view text) {
  std::string body = "Upstream error: ";
  body.append(text);
  std::string a = "HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ";
  a += std::to_string(body.size());
  a += "\r\n\r\n";
  a += body;
  cl->in.consume(cl->request_len ? cl->request_len : cl->in.size());
  cl->request_len = 0;
  cl->body_len = 0;
  cl->out.clear();
  cl->out.append(a);
  cl->out_pos = 0;
  flush_client(cl);
}

// Sends what is left of the client's pending answer; registers for EPOLLOUT while the socket is
// full, and goes on with the next request once all of it is out.
void Worker::flush_client(Client* cl) {
  while (cl->out_pos < cl->out.size()) {
    const ssize_t r = send(cl->fd, cl->out.data() + cl->out_pos, cl->out.size() - cl->out_pos, MSG_NOSIGNAL);
    if (r > 0) {
      cl->out_pos += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (!cl->want_out) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
        ev.data.ptr = static_cast<Tagged*>(cl);
        epoll_ctl(ep_, EPOLL_CTL_MOD, cl->fd, &ev);
        cl->want_out = true;
      }
      return;
    }
    drop_client(cl);
    return;
  }
  cl->out.clear();
  cl->out_pos = 0;
  if (cl->want_out) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = static_cast<Tagged*>(cl);
    epoll_ctl(ep_, EPOLL_CTL_MOD, cl->fd, &ev);
    cl->want_out = false;
  }
  if (cl->close_after) {
    drop_client(cl);
    return;
  }
  if (cl->in.size()) start_next(cl);
}

void Worker::drop_client(Client* cl) {
  if (cl->call != nullptr) {
    Call* c = cl->call;
    close(c->fd);
    if (!c->registered) {
      const auto it = std::find(waiting_.begin(), waiting_.end(), c);
      if (it != waiting_.end()) waiting_.erase(it);
    }
    delete c;
  }
  close(cl->fd);
  delete cl;
}

// Waits for the answers of the calls in the ppoll set, together with the worker's epoll
// descriptor: as soon as anything else is ready the wait ends and the loop serves it.
void Worker::drain_waiting() {
  while (!waiting_.empty()) {
    pfds_.clear();
    for (Call* c : waiting_) {
      const bool sending = c->sent < c->head.size() + c->client->body_len;
      pfds_.push_back({c->fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
    }
    pfds_.push_back({ep_, POLLIN, 0});
    const int n = ppoll(pfds_.data(), pfds_.size(), nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("floor_proxy: ppoll");
      std::exit(1);
    }
    // The calls handled here may end and leave the set: take the ready ones first.
    std::vector<Call*> ready;
    for (std::size_t i = 0; i + 1 < pfds_.size(); ++i)
      if (pfds_[i].revents) ready.push_back(waiting_[i]);
    for (Call* c : ready) {
      const bool sending = c->sent < c->head.size() + c->client->body_len;
      if (sending) {
        send_request(c);
      } else {
        read_answer(c);
      }
    }
    if (pfds_.back().revents) return;
  }
}

void on_signal(int) {
  unlink(g_opt.socket_path.c_str());
  _exit(0);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "Usage: floor_proxy --socket PATH --backend PATH [--threads N]\n"
               "                   [--no-early-send] [--no-ppoll] [--no-gather] [--read-to-close]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  g_opt.threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) g_opt.socket_path = argv[++i];
    else if (a == "--backend" && i + 1 < argc) g_opt.backend_path = argv[++i];
    else if (a == "--threads" && i + 1 < argc) g_opt.threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--no-early-send") g_opt.early_send = false;
    else if (a == "--no-ppoll") g_opt.ppoll_wait = false;
    else if (a == "--no-gather") g_opt.gather = false;
    else if (a == "--read-to-close") g_opt.read_to_close = true;
    else usage();
  }
  constexpr std::size_t kPathMax = sizeof(sockaddr_un{}.sun_path);
  if (g_opt.socket_path.empty() || g_opt.socket_path.size() >= kPathMax || g_opt.backend_path.empty() ||
      g_opt.backend_path.size() >= kPathMax)
    usage();
  g_backend.sun_family = AF_UNIX;
  std::memcpy(g_backend.sun_path, g_opt.backend_path.data(), g_opt.backend_path.size());

  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  floor_bench::raise_open_file_limit();

  const int fd = floor_bench::listen_unix(g_opt.socket_path);
  if (fd < 0) {
    std::fprintf(stderr, "floor_proxy: %s: %s\n", g_opt.socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("floor_proxy: listening on unix:%s, forwarding to unix:%s%s%s%s%s\n", g_opt.socket_path.c_str(),
              g_opt.backend_path.c_str(), g_opt.early_send ? "" : " --no-early-send",
              g_opt.ppoll_wait ? "" : " --no-ppoll", g_opt.gather ? "" : " --no-gather",
              g_opt.read_to_close ? " --read-to-close" : "");
  std::fflush(stdout);
  std::vector<std::thread> pool;
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned t = 0; t < g_opt.threads; ++t) workers.push_back(std::make_unique<Worker>(fd));
  for (unsigned t = 1; t < g_opt.threads; ++t) pool.emplace_back([w = workers[t].get()] { w->run(); });
  workers[0]->run();
}
