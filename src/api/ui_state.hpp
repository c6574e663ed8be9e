// The state shared read-only by every state-taking handler.
#ifndef TRAMET_UI_API_UI_STATE_HPP_
#define TRAMET_UI_API_UI_STATE_HPP_

#include <memory>
#include <string>

namespace drovik_tramet_ui::templates {
class TemplateSet;
}

namespace drovik_tramet_ui::api {

// Copying a UiState copies two handles; the template set and the text are never copied.
struct UiState {
  // The templates parsed at start-up; never reloaded.
  std::shared_ptr<const templates::TemplateSet> templates;
  // The Tramet server's REST socket path, already converted to text (invalid UTF-8 as U+FFFD).
  std::shared_ptr<const std::string> rest_socket_path;
};

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_UI_STATE_HPP_
