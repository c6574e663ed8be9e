// The response type every handler returns, and the builder of the system's own answers.
#ifndef TRAMET_UI_API_RESPONSE_HPP_
#define TRAMET_UI_API_RESPONSE_HPP_

#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "http/handler.hpp"

namespace drovik_tramet_ui::api {

using http::Response;

// Builds a response with the given status; a non-empty content type sets `content-type`.
inline Response make_response(boost::beast::http::status status, std::string_view content_type,
                              std::string body) {
  Response res{status, 11};
  if (!content_type.empty()) {
    res.set("content-type", content_type);
  }
  res.body() = std::move(body);
  return res;
}

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_RESPONSE_HPP_
