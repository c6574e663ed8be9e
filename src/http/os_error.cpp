/*
 * Builds error text from `strerror`; `error_text` checks the category first, since another
 * category's value is not an errno.
 */
#include "http/os_error.hpp"

#include <cstring>

namespace drovik_tramet_ui::http {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace drovik_tramet_ui::http
