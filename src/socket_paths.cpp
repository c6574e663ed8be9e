/*
 * Computes socket paths by joining a base directory, a service directory and a socket name. Both
 * public socket functions go through drovik_socket_dir, so they agree on the directory as long as
 * the environment does not change between calls. With DROVIK_SOCKET_DIR=/run the UI path is
 * /run/drovik_tramet/ui.sock.
 */
#include "socket_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "text.hpp"

namespace drovik_tramet_ui {
namespace {

// Passed to getenv through data(), so it must stay a view of a whole, null-terminated literal.
constexpr std::string_view kSocketDirVar = "DROVIK_SOCKET_DIR";
constexpr std::string_view kHomeVar = "HOME";
constexpr std::string_view kBelowHome = "drovik/var/sockets";
constexpr std::string_view kNoHomeBase = "/tmp";
constexpr std::string_view kServiceDir = "drovik_tramet";

// The home directory recorded for the real user ID, or "" when there is none.
std::string user_database_home() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  std::vector<char> buffer(size);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small: it doubles and the lookup repeats, until a buffer of
    // 1 MiB or more also fails.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into `buffer`; the returned string copies it before the buffer is freed.
    return found->pw_dir;
  }
}

std::string home_base() {
  if (const char* home = std::getenv(kHomeVar.data())) return home;
  std::string home = user_database_home();
  if (!home.empty()) return home;
  return std::string(kNoHomeBase);
}

}  // namespace

std::string join_path(std::string_view path, std::string_view component) {
  std::string out(path);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

std::string drovik_socket_dir() {
  if (const char* dir = std::getenv(kSocketDirVar.data()); dir && is_valid_utf8(dir)) {
    return dir;
  }
  return join_path(home_base(), kBelowHome);
}

std::string ui_socket_path() {
  return join_path(join_path(drovik_socket_dir(), kServiceDir), "ui.sock");
}

std::string server_rest_socket_path() {
  return join_path(join_path(drovik_socket_dir(), kServiceDir), "rest.sock");
}

}  // namespace drovik_tramet_ui
