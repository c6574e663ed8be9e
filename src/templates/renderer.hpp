// Walks a parsed template with a context of named values and writes the output.
#ifndef TRAMET_UI_TEMPLATES_RENDERER_HPP_
#define TRAMET_UI_TEMPLATES_RENDERER_HPP_

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "templates/ast.hpp"

namespace drovik_tramet_ui::templates {

// Why and where a render failed: the innermost template, position and macro involved.
struct RenderError {
  std::string why;
  std::string template_name;
  SourceLocation where;
  std::string macro;  // empty when the failure was not inside a macro
};

// Renders `tmpl` (following its extends chain) with `context`, looking up included, parent
// and imported templates in `templates`. Appends to `out`; on failure `out` holds a partial
// result. Only reads its inputs, so concurrent calls on the same templates are safe.
std::optional<RenderError> render_template(const TemplateMap& templates, const Template& tmpl,
                                           const nlohmann::json& context, std::string& out);

}  // namespace drovik_tramet_ui::templates

#endif  // TRAMET_UI_TEMPLATES_RENDERER_HPP_
