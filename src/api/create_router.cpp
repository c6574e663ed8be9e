/*
 * Binds each served path and method to a handler and returns the filled table. The page and the
 * forwarded calls capture the state, the static assets capture nothing, and the page handler also
 * holds the render caches.
 */
#include "api/create_router.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "api/index_handler.hpp"
#include "api/rest_proxy_handler.hpp"
#include "assets/static_files.hpp"

namespace drovik_tramet_ui::api {
namespace {

// The page's caches belong to the table, one for each thread that serves it.
Handler bind_index(UiState state) {
  // Copies of the handler share this one set of caches and keep it alive.
  auto caches = std::make_shared<const PageCaches>();
  return http::AnswerNow([state = std::move(state), caches = std::move(caches)](Request& request) {
    return index_handler(state, request.headers, caches->local());
  });
}

Handler bind_static() {
  return http::AnswerNow(
      [](Request& request) { return assets::static_files(request.path_param); });
}

// The same binding serves six routes and passes no route name, so rest_proxy_handler has just the
// state and the request to tell them apart.
Handler bind_proxy(UiState state) {
  return http::AnswerLater([state = std::move(state)](Request& request) {
    return rest_proxy_handler(state, request);
  });
}

}  // namespace

RouteTable create_router(UiState state) {
  RouteTable table;
  table.add_route("/", MethodTable().get(bind_index(state)));
  table.add_route("/static/*path", MethodTable().get(bind_static()));
  table.add_route("/metrics", MethodTable().get(bind_proxy(state)));
  table.add_route("/v1/chat/completions", MethodTable().post(bind_proxy(state)));
  table.add_route("/v1/models", MethodTable().get(bind_proxy(state)));
  table.add_route("/v1/audio/speech", MethodTable().post(bind_proxy(state)));
  table.add_route("/v1/audio/transcriptions", MethodTable().post(bind_proxy(state)));
  table.add_route("/v1/embeddings", MethodTable().post(bind_proxy(state)));
  return table;
}

}  // namespace drovik_tramet_ui::api
