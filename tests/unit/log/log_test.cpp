/*
 * Sends log output into a pipe and checks which levels and texts arrive. The logger can be
 * installed once per process, so a single test walks through the whole sequence: nothing enabled,
 * install, refused second install, then filtering at info. The choice of colours is tested apart,
 * through the NO_COLOR variable.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::log {
namespace {

// Reads until the pipe is empty. The write end is still open, so on a blocking pipe the last read
// would wait forever; with O_NONBLOCK it returns -1 and ends the loop.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Log, NothingIsEnabledUntilInstalledThenInfoAndAbove) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  EXPECT_EQ(max_level(), kNothingEnabled);
  // This line must be dropped, not held back and written after the install.
  TRAMET_WARN(kTargetMain, "before install");

  ASSERT_EQ(install_for_test(fds[1], false), "");
  EXPECT_FALSE(install_for_test(fds[1], false).empty()) << "a second install must fail";
  EXPECT_FALSE(install().empty());

  TRAMET_TRACE(kTargetMain, "trace line");
  TRAMET_LOG(Level::debug, kTargetMain, "debug line");
  TRAMET_INFO(kTargetMain, "Loaded ", 3, " templates");
  TRAMET_WARN(kTargetApi, "REST proxy error: ", std::string("boom"));
  TRAMET_LOG(Level::error, kTargetApi, "error line");

  const std::string out = drain(fds[0]);
  EXPECT_EQ(out.find("before install"), std::string::npos);
  EXPECT_EQ(out.find("trace line"), std::string::npos);
  EXPECT_EQ(out.find("debug line"), std::string::npos);
  EXPECT_NE(out.find("Z  INFO drovik_tramet_ui: Loaded 3 templates\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z  WARN drovik_tramet_ui::api: REST proxy error: boom\n"), std::string::npos);
  EXPECT_NE(out.find("Z ERROR drovik_tramet_ui::api: error line\n"), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Log, NoColorNeedsANonEmptyValue) {
  struct Case {
    const char* value;  // nullptr: unset
    bool colours;
  };
  // An empty value counts as unset, and so does "\xff", which is not valid UTF-8.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}, {"no", false}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("NO_COLOR", c.value, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    EXPECT_EQ(colours_from_environment(), c.colours) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the variable is cleared for tests that run
  // later.
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace drovik_tramet_ui::log
