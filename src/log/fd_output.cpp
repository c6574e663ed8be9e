#include "log/fd_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace drovik_tramet_ui::log {
namespace {

// Opens a new description of what `fd` refers to, write-only and non-blocking, or -1.
// O_NOCTTY: a terminal opened here must never become the process's controlling terminal.
int open_own_description(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = -1;
  do {
    own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  return own;
}

}  // namespace

FdOutput::FdOutput(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // a closed descriptor: writes report the error
  if (S_ISSOCK(st.st_mode)) {
    way_ = Way::send_dontwait;
    return;
  }
  // A descriptor open only for reading (such as /dev/null held in place of a closed output)
  // must keep failing: it is written as it is, at once, and never reopened for writing. A
  // poll would call it never ready and turn its failure into a stall.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    poll_first_ = false;
    return;
  }
  // Only pipes and terminals get an own description; other character devices and files
  // are written as they are.
  const bool pipe = S_ISFIFO(st.st_mode);
  const bool terminal = S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
  if (!pipe && !terminal) return;
  own_ = open_own_description(fd);
  if (own_ < 0) return;
  fd_ = own_;
  way_ = Way::own_description;
}

FdOutput::~FdOutput() {
  if (own_ >= 0) ::close(own_);
}

Attempt FdOutput::write_some(std::string_view bytes) {
  for (;;) {
    ssize_t n = -1;
    switch (way_) {
      case Way::send_dontwait:
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::own_description:
        n = ::write(fd_, bytes.data(), bytes.size());
        break;
      case Way::poll_then_write: {
        if (poll_first_) {
          pollfd p{fd_, POLLOUT, 0};
          const int ready = ::poll(&p, 1, 0);
          if (ready < 0 && errno == EINTR) continue;
          // Not ready: no room now. Ready, or the poll itself failed: let the write tell.
          if (ready == 0) return {0, EAGAIN};
        }
        n = ::write(fd_, bytes.data(), bytes.size());
        break;
      }
    }
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {0, EAGAIN};
    return {0, errno};
  }
}

bool FdOutput::wait_for_room(SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return false;
    // Round up, so that a wait never ends just before its deadline and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(ms));
    if (ready > 0) return true;  // room, or an error or hang-up the next write reports
    if (ready == 0) continue;    // the loop checks the deadline
    if (errno != EINTR) return true;
  }
}

}  // namespace drovik_tramet_ui::log
