// Unix socket addresses and operating-system error texts, for the listener and the client.
#ifndef TRAMET_UI_HTTP_UNIX_SOCKET_HPP_
#define TRAMET_UI_HTTP_UNIX_SOCKET_HPP_

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace drovik_tramet_ui::http {

// Returns the operating system's text for `error` and its number: "No such file or directory
// (os error 2)".
std::string os_error_text(int error);

// Returns the text of an error from Asio or Beast: the operating system's form for a system
// error, the error's own message otherwise.
std::string error_text(const boost::system::error_code& ec);

struct UnixAddress {
  sockaddr_un address;
  socklen_t length;  // up to the end of the path, without a terminating NUL
};

// Builds the address of the Unix socket at `path`, or says why there is none: "paths must not
// contain interior null bytes", "path must be shorter than SUN_LEN".
boost::system::result<UnixAddress, std::string> unix_address(std::string_view path);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_UNIX_SOCKET_HPP_
