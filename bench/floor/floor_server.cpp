// floor_server: the least an HTTP/1.1 server on a Unix socket can do to answer /health.
//
// Every request, whatever its method and target, gets the same fixed answer as the service's
// GET /health: the same status line, headers and 62-byte JSON body, with a date header that is
// rebuilt once a second. Worker threads each run an epoll loop over the one listening socket
// (EPOLLEXCLUSIVE), accept, read, answer and keep the connection alive unless the client asks
// for "Connection: close". Its CPU time per request is the floor the benchmarks compare against.

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "unix_listener.hpp"

namespace {

constexpr std::string_view kBody = R"({"service":"drovik_tramet_ui","status":"ok","version":"0.1.0"})";
static_assert(kBody.size() == 62);

std::string g_socket_path;

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  std::size_t out_pos = 0;
  bool close_after = false;
};

class DateCache {
 public:
  const std::string& get() {
    const std::time_t now = std::time(nullptr);
    if (now != last_) {
      last_ = now;
      std::tm tm{};
      gmtime_r(&now, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      answer_ = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 62\r\ndate: ";
      answer_ += buf;
      answer_ += "\r\n\r\n";
      answer_ += kBody;
    }
    return answer_;
  }

 private:
  std::time_t last_ = 0;
  std::string answer_;
};

bool ieq_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Scans one request head: its body length and whether the client wants the connection closed.
void scan_head(std::string_view head, std::size_t& content_length, bool& close_after) {
  content_length = 0;
  close_after = head.find(" HTTP/1.0\r\n") != std::string_view::npos;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string_view line = head.substr(start, pos == std::string_view::npos ? head.npos : pos - start);
    if (ieq_prefix(line, "content-length:")) {
      content_length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    } else if (ieq_prefix(line, "connection:")) {
      std::string v(line.substr(11));
      for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (v.find("close") != std::string::npos) close_after = true;
      if (v.find("keep-alive") != std::string::npos) close_after = false;
    }
  }
}

void drop(int ep, Conn* c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  delete c;
}

// Writes what is pending; false when the connection is finished with (error or closed).
bool flush(int ep, Conn* c) {
  while (c->out_pos < c->out.size()) {
    const ssize_t n = send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos, MSG_NOSIGNAL);
    if (n > 0) {
      c->out_pos += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      drop(ep, c);
      return false;
    }
  }
  c->out.clear();
  c->out_pos = 0;
  if (c->close_after) {
    drop(ep, c);
    return false;
  }
  return true;
}

void serve(int listen_fd) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = nullptr;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &lev) != 0) {
    std::perror("floor_server: epoll_ctl");
    std::exit(1);
  }
  DateCache date;
  std::vector<epoll_event> events(512);
  char buf[64 * 1024];
  for (;;) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (c == nullptr) {
        for (;;) {
          const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          auto* nc = new Conn;
          nc->fd = fd;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          ev.data.ptr = nc;
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      const std::uint32_t evs = events[static_cast<std::size_t>(i)].events;
      if ((evs & EPOLLOUT) && !c->out.empty()) {
        if (!flush(ep, c)) continue;
      }
      if (!(evs & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      bool gone = false;
      for (;;) {
        const ssize_t r = recv(c->fd, buf, sizeof buf, 0);
        if (r > 0) {
          c->in.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        gone = true;  // EOF or error
        break;
      }
      // Answer every complete request in the buffer.
      std::size_t pos = 0;
      for (;;) {
        const std::size_t end = c->in.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        std::size_t length = 0;
        bool close_after = false;
        scan_head(std::string_view(c->in).substr(pos, end - pos), length, close_after);
        if (c->in.size() - (end + 4) < length) break;
        pos = end + 4 + length;
        c->out += date.get();
        if (close_after) {
          c->close_after = true;
          break;
        }
      }
      c->in.erase(0, pos);
      if (!c->out.empty()) {
        if (!flush(ep, c)) continue;
      }
      if (gone) drop(ep, c);
    }
  }
}

void on_signal(int) {
  unlink(g_socket_path.c_str());
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) g_socket_path = argv[++i];
    else if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else {
      std::fprintf(stderr, "Usage: floor_server --socket PATH [--threads N]\n");
      return 2;
    }
  }
  if (g_socket_path.empty() || g_socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "Usage: floor_server --socket PATH [--threads N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  floor_bench::raise_open_file_limit();

  const int fd = floor_bench::listen_unix(g_socket_path);
  if (fd < 0) {
    std::fprintf(stderr, "floor_server: %s: %s\n", g_socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("floor_server: listening on unix:%s\n", g_socket_path.c_str());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(serve, fd);
  serve(fd);
}
