// The route table of the page, the static assets and the forwarded REST calls.
#ifndef TRAMET_UI_API_CREATE_ROUTER_HPP_
#define TRAMET_UI_API_CREATE_ROUTER_HPP_

#include "api/route_table.hpp"
#include "api/ui_state.hpp"

namespace drovik_tramet_ui::api {

// Registers "/", "/static/*path" and the six forwarded REST routes, each with its own copy of
// `state`. Cannot fail.
RouteTable create_router(UiState state);

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_CREATE_ROUTER_HPP_
