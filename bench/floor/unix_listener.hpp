// What the floor server and the floor proxy share at start-up: the open-file limit raised to its
// hard limit, so that thousands of connections fit, and a non-blocking Unix stream socket that
// listens on a path (an old socket file there is replaced).
#ifndef TRAMET_UI_BENCH_FLOOR_UNIX_LISTENER_HPP_
#define TRAMET_UI_BENCH_FLOOR_UNIX_LISTENER_HPP_

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace floor_bench {

inline void raise_open_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The listening socket, or -1 with errno set. `path` must be shorter than sun_path.
inline int listen_unix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace floor_bench

#endif  // TRAMET_UI_BENCH_FLOOR_UNIX_LISTENER_HPP_
