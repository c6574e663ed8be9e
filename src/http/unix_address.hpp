// The address of a Unix socket, built from its path, for the listener and the client.
#ifndef TRAMET_UI_HTTP_UNIX_ADDRESS_HPP_
#define TRAMET_UI_HTTP_UNIX_ADDRESS_HPP_

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace drovik_tramet_ui::http {

struct UnixAddress {
  sockaddr_un address;
  socklen_t length;  // up to the end of the path, without a terminating NUL
};

// Builds the address of the Unix socket at `path`, or says why there is none: "paths must not
// contain interior null bytes", "path must be shorter than SUN_LEN".
boost::system::result<UnixAddress, std::string> unix_address(std::string_view path);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_UNIX_ADDRESS_HPP_
