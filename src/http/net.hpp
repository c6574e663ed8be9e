// Namespace aliases for Asio and Beast, declared once inside the project namespace.
#ifndef TRAMET_UI_HTTP_NET_HPP_
#define TRAMET_UI_HTTP_NET_HPP_

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace drovik_tramet_ui {

namespace net = boost::asio;
namespace beast = boost::beast;

// Every awaited I/O operation yields its error_code as a value instead of throwing.
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

}  // namespace drovik_tramet_ui

#endif  // TRAMET_UI_HTTP_NET_HPP_
