/*
 * Checks how socket paths follow from the environment: DROVIK_SOCKET_DIR if it is set and valid
 * UTF-8, otherwise a directory below HOME, otherwise one below the home directory in the user
 * database. The tests set both variables through ScopedEnv, which puts the old values back at the
 * end of the scope. A table covers the two socket paths, and separate tests cover the last
 * fallback, repeated reads and join_path.
 */
#include "socket_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drovik_tramet_ui {
namespace {

// Sets or unsets one environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // nullopt unsets the variable, while an empty string sets it to nothing. The change holds for
  // the whole process, other threads included.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv and unsetenv may invalidate the string that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// Unset and empty differ: an empty `socket_dir` still wins over `home` and makes the path
// relative.
struct PathCase {
  const char* name;
  std::optional<std::string> socket_dir;
  std::optional<std::string> home;
  std::string ui;
  std::string rest;
};

class SocketPathsTest : public testing::TestWithParam<PathCase> {};

TEST_P(SocketPathsTest, JoinsAsTheFamilyExpects) {
  const PathCase& c = GetParam();
  ScopedEnv dir("DROVIK_SOCKET_DIR", c.socket_dir);
  ScopedEnv home("HOME", c.home);
  EXPECT_EQ(ui_socket_path(), c.ui);
  EXPECT_EQ(server_rest_socket_path(), c.rest);
}

// A trailing slash gains no second one, and doubled slashes stay. A byte that is not UTF-8 rules
// out DROVIK_SOCKET_DIR but is kept in HOME. The 200-character directory is longer than a Linux
// socket address can hold, yet the path comes back uncut.
const PathCase kPathCases[] = {
    {"Plain", "/run/svc", "/home/ann", "/run/svc/drovik_tramet/ui.sock",
     "/run/svc/drovik_tramet/rest.sock"},
    {"TrailingSlash", "/run/svc/", std::nullopt, "/run/svc/drovik_tramet/ui.sock",
     "/run/svc/drovik_tramet/rest.sock"},
    {"EmptyDirIsRelative", "", "/home/ann", "drovik_tramet/ui.sock", "drovik_tramet/rest.sock"},
    {"TildeIsLiteral", "~/s", std::nullopt, "~/s/drovik_tramet/ui.sock",
     "~/s/drovik_tramet/rest.sock"},
    {"DoubledSlashesKept", "//a//", std::nullopt, "//a//drovik_tramet/ui.sock",
     "//a//drovik_tramet/rest.sock"},
    {"InvalidUtf8DirIgnored", std::string("/run/\xff"), "/home/ann",
     "/home/ann/drovik/var/sockets/drovik_tramet/ui.sock",
     "/home/ann/drovik/var/sockets/drovik_tramet/rest.sock"},
    {"Home", std::nullopt, "/home/ann", "/home/ann/drovik/var/sockets/drovik_tramet/ui.sock",
     "/home/ann/drovik/var/sockets/drovik_tramet/rest.sock"},
    {"EmptyHomeIsRelative", std::nullopt, "", "drovik/var/sockets/drovik_tramet/ui.sock",
     "drovik/var/sockets/drovik_tramet/rest.sock"},
    {"RootHome", std::nullopt, "/", "/drovik/var/sockets/drovik_tramet/ui.sock",
     "/drovik/var/sockets/drovik_tramet/rest.sock"},
    {"InvalidUtf8HomeKeptByteForByte", std::nullopt, std::string("/h\xfe"),
     "/h\xfe/drovik/var/sockets/drovik_tramet/ui.sock",
     "/h\xfe/drovik/var/sockets/drovik_tramet/rest.sock"},
    {"LongPathReturnedUnchanged", std::string(200, 'd'), std::nullopt,
     std::string(200, 'd') + "/drovik_tramet/ui.sock",
     std::string(200, 'd') + "/drovik_tramet/rest.sock"},
};

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Environments, SocketPathsTest, testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketPaths, WithoutHomeUsesTheUserDatabase) {
  ScopedEnv dir("DROVIK_SOCKET_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  const passwd* entry = getpwuid(getuid());
  // /tmp is the base when the user has no entry or an empty home directory.
  const std::string base =
      (entry && entry->pw_dir && entry->pw_dir[0] != '\0') ? entry->pw_dir : "/tmp";
  EXPECT_EQ(drovik_socket_dir(), join_path(base, "drovik/var/sockets"));
}

TEST(SocketPaths, ReadsTheEnvironmentOnEveryCall) {
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv dir("DROVIK_SOCKET_DIR", "/a");
    EXPECT_EQ(ui_socket_path(), "/a/drovik_tramet/ui.sock");
  }
  {
    // A path remembered from the first block would fail here.
    ScopedEnv dir("DROVIK_SOCKET_DIR", "/b");
    EXPECT_EQ(ui_socket_path(), "/b/drovik_tramet/ui.sock");
  }
}

// A slash is added unless the base is empty or already ends in one.
TEST(JoinPath, Table) {
  EXPECT_EQ(join_path("", "x"), "x");
  EXPECT_EQ(join_path("/", "x"), "/x");
  EXPECT_EQ(join_path("a", "x"), "a/x");
  EXPECT_EQ(join_path("a/", "x"), "a/x");
  EXPECT_EQ(join_path("a//", "x"), "a//x");
}

}  // namespace
}  // namespace drovik_tramet_ui
