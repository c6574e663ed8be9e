// The texts of operating-system errors, as error answers and log lines show them.
#ifndef TRAMET_UI_HTTP_OS_ERROR_HPP_
#define TRAMET_UI_HTTP_OS_ERROR_HPP_

#include <string>

#include <boost/system/error_code.hpp>

namespace drovik_tramet_ui::http {

// Returns the operating system's text for `error` and its number: "No such file or directory
// (os error 2)".
std::string os_error_text(int error);

// Returns the text of an error from Asio or Beast: the operating system's form for a system
// error, the error's own message otherwise.
std::string error_text(const boost::system::error_code& ec);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_OS_ERROR_HPP_
