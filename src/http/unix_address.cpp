/*
 * Turns a path into a socket address and its length, refusing one that the structure could not
 * carry unchanged.
 */
#include "http/unix_address.hpp"

#include <cstddef>
#include <cstring>

namespace drovik_tramet_ui::http {

boost::system::result<UnixAddress, std::string> unix_address(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::string("paths must not contain interior null bytes");
  }
  UnixAddress out{};
  // Linux gives sun_path 108 bytes, so 107 is the longest path accepted and a zero byte still
  // follows it.
  if (path.size() >= sizeof out.address.sun_path) {
    return std::string("path must be shorter than SUN_LEN");
  }
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.data(), path.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return out;
}

}  // namespace drovik_tramet_ui::http
