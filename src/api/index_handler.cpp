#include "api/index_handler.hpp"

#include <nlohmann/json.hpp>

#include "templates/template_set.hpp"

namespace drovik_tramet_ui::api {

std::string mount_prefix(const boost::beast::http::fields& headers) {
  const auto it = headers.find("x-forwarded-prefix");
  if (it == headers.end()) return {};
  std::string_view value = it->value();
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
  }
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

Response index_handler(const UiState& state, const boost::beast::http::fields& headers) {
  namespace http = boost::beast::http;
  nlohmann::json context = nlohmann::json::object();
  context["base_path"] = mount_prefix(headers);
  auto rendered = state.templates->render("index.html", context);
  if (!rendered.ok) {
    return make_response(http::status::internal_server_error, kTextPlain,
                         "Template error: " + rendered.text);
  }
  return make_response(http::status::ok, "text/html; charset=utf-8", std::move(rendered.text));
}

}  // namespace drovik_tramet_ui::api
