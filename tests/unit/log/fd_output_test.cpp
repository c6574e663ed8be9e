#include "log/fd_output.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::log {
namespace {

// The descriptor under test and the one its bytes come out of (-1: none to read).
struct Ends {
  int write_end = -1;
  int read_end = -1;
  std::vector<int> to_close;
};

Ends make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[1], fds[0], {fds[0], fds[1]}};
}

Ends make_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {fds[0], fds[1], {fds[0], fds[1]}};
}

Ends make_terminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
  const int slave = ::open(::ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return {};
  return {slave, master, {slave, master}};
}

// Nothing reads what these take, so each must either stop taking bytes with EAGAIN,
// without blocking and without touching the flags of the description it was given, or
// (the terminal) take bytes until the test stops it.
struct Kind {
  const char* name;
  std::function<Ends()> make;
  FdOutput::Way want_way;
};

const Kind kKinds[] = {
    {"Pipe", make_pipe, FdOutput::Way::own_description},
    {"SocketPair", make_socket_pair, FdOutput::Way::send_dontwait},
    {"Terminal", make_terminal, FdOutput::Way::own_description},
};

class FdOutputKind : public ::testing::TestWithParam<Kind> {};

TEST_P(FdOutputKind, AnUnreadOutputFillsUpWithoutBlockingOrChangingTheSharedFlags) {
  std::signal(SIGPIPE, SIG_IGN);
  Ends ends = GetParam().make();
  ASSERT_GE(ends.write_end, 0);
  const int flags_before = ::fcntl(ends.write_end, F_GETFL);
  ASSERT_EQ(flags_before & O_NONBLOCK, 0);
  {
    FdOutput out(ends.write_end);
    EXPECT_EQ(out.way(), GetParam().want_way);
    EXPECT_EQ(::fcntl(ends.write_end, F_GETFL), flags_before);

    const std::string line(100, 'x');
    std::size_t total = 0;
    int error = 0;
    // Far more than any of these buffers holds; the loop ends only by EAGAIN.
    for (int i = 0; i < 1'000'000 && error == 0; ++i) {
      const Attempt a = out.write_some(line);
      error = a.error;
      total += a.written;
      // A write of less than PIPE_BUF to a pipe is all or nothing, so a line is never cut.
      if (GetParam().want_way == FdOutput::Way::own_description && a.error == 0 &&
          std::string(GetParam().name) == "Pipe") {
        EXPECT_EQ(a.written, line.size());
      }
    }
    EXPECT_EQ(error, EAGAIN);
    EXPECT_GT(total, 0u);
    // The deadline has passed already: no room, and no wait.
    EXPECT_FALSE(out.wait_for_room(SteadyClock::now()));

    // Once the reader takes what is there, the output has room again.
    std::vector<char> sink(1 << 20);
    std::size_t drained = 0;
    ::fcntl(ends.read_end, F_SETFL, ::fcntl(ends.read_end, F_GETFL) | O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(ends.read_end, sink.data(), sink.size());
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    EXPECT_GT(drained, 0u);
    EXPECT_TRUE(out.wait_for_room(SteadyClock::now() + std::chrono::hours(1)));
    EXPECT_EQ(out.write_some(line).error, 0);
  }
  EXPECT_EQ(::fcntl(ends.write_end, F_GETFL), flags_before);
  for (int fd : ends.to_close) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(FdOutput, FdOutputKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FdOutput, AFileIsWrittenDirectly) {
  char path[] = "/tmp/fd-output-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  FdOutput out(fd);
  EXPECT_EQ(out.way(), FdOutput::Way::poll_then_write);
  const Attempt a = out.write_some("a line\n");
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.written, 7u);
  char back[16] = {};
  EXPECT_EQ(::pread(fd, back, sizeof back, 0), 7);
  EXPECT_EQ(std::string(back), "a line\n");
  ::close(fd);
}

TEST(FdOutput, OutputsThatCannotBeWrittenKeepFailing) {
  std::signal(SIGPIPE, SIG_IGN);
  // /dev/null held read-only in place of a closed standard output must not be reopened
  // for writing.
  const int null_ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_ro, 0);
  {
    FdOutput out(null_ro);
    EXPECT_EQ(out.way(), FdOutput::Way::poll_then_write);
    EXPECT_EQ(out.write_some("x\n").error, EBADF);
  }
  ::close(null_ro);

  // The read end of a pipe, given where a write end was expected.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    FdOutput out(fds[0]);
    EXPECT_NE(out.way(), FdOutput::Way::own_description);
    EXPECT_EQ(out.write_some("x\n").error, EBADF);
  }
  // A pipe whose reader has gone.
  ::close(fds[0]);
  {
    FdOutput out(fds[1]);
    EXPECT_EQ(out.write_some("x\n").error, EPIPE);
  }
  ::close(fds[1]);

  // A descriptor that is not open at all.
  FdOutput closed(fds[1]);
  EXPECT_EQ(closed.write_some("x\n").error, EBADF);
}

}  // namespace
}  // namespace drovik_tramet_ui::log
