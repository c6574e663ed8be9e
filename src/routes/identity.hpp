// The health probe and the service-discovery document: constant JSON that identifies this
// service to the rest of the family, whatever the state of the backend.
#ifndef TRAMET_UI_ROUTES_IDENTITY_HPP_
#define TRAMET_UI_ROUTES_IDENTITY_HPP_

#include <string_view>

#include "api/response.hpp"

namespace drovik_tramet_ui::routes {

inline constexpr std::string_view kServiceName = "drovik_tramet_ui";
inline constexpr std::string_view kVersion = "0.1.0";

// 200 "application/json" {"service","status","version"}.
api::Response health_handler();

// 200 "application/json" with the discovery members.
api::Response discovery_handler();

}  // namespace drovik_tramet_ui::routes

#endif  // TRAMET_UI_ROUTES_IDENTITY_HPP_
