// The parts of a request target, read one way for routing and forwarding alike.
#ifndef TRAMET_UI_HTTP_REQUEST_TARGET_HPP_
#define TRAMET_UI_HTTP_REQUEST_TARGET_HPP_

#include <string>
#include <string_view>

namespace drovik_tramet_ui::http {

struct TargetParts {
  std::string_view path;   // still percent-encoded; "/" for an absolute URI without a path
  std::string_view query;  // from the "?" on, or empty
};

// Splits a request target: origin form into path and query; an absolute URI
// ("scheme://authority...") loses its scheme and authority first; anything else (the asterisk
// form, a bare authority) is taken as a path.
TargetParts split_target(std::string_view target);

// Returns the path component that routes are matched against.
std::string_view request_path(std::string_view target);

// Returns the target to send to a server: origin form, path and query as received, "/" for an
// empty path.
std::string origin_form(std::string_view target);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_REQUEST_TARGET_HPP_
