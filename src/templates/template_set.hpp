// The set of parsed templates the service renders from, and loading it from a directory.
#ifndef TRAMET_UI_TEMPLATES_TEMPLATE_SET_HPP_
#define TRAMET_UI_TEMPLATES_TEMPLATE_SET_HPP_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include "templates/ast.hpp"

namespace drovik_tramet_ui::templates {

// The outcome of one render: the output, or the one-line description of why there is none.
// Both are text, so a result is made with `in_place_value` or `in_place_error`.
using RenderResult = boost::system::result<std::string, std::string>;

// Templates by name ("index.html", "partials/nav.html"), each parsed once. Filled by add()
// and then only read: after loading, any number of threads may call render() at once.
class TemplateSet {
 public:
  TemplateSet() = default;
  TemplateSet(TemplateSet&&) = default;
  TemplateSet& operator=(TemplateSet&&) = default;

  // Parses `source` and adds it under `name`, replacing a template of that name. On a
  // syntax error returns the one-line text "Syntax error in 'NAME' at line L, column C: ..."
  // and leaves the set unchanged.
  std::optional<std::string> add(std::string name, std::string source);

  // Checks that every extends and import names a template in the set (and every
  // from-imported macro exists) and that no templates extend each other in a cycle.
  // Returns the first problem as one line of text.
  std::optional<std::string> check() const;

  std::size_t size() const { return templates_.size(); }
  bool contains(std::string_view name) const { return templates_.contains(name); }

  // Renders `name` with `context` (a JSON object whose members are the template's names).
  // On failure the text is "Template 'NAME' not found", or begins "Failed to render 'NAME'"
  // followed by where (template, line, column, macro) and why, all on one line.
  RenderResult render(std::string_view name, const nlohmann::json& context) const;

 private:
  std::optional<std::string> check_links() const;

  TemplateMap templates_;
};

// The outcome of loading: the set, valid only when `error` is empty.
struct LoadResult {
  TemplateSet templates;
  std::optional<std::string> error;
};

// Loads every regular file matching **/*.html below `dir` (the top level included), named
// by its path relative to `dir` with "/" between parts. `dir` is made absolute by resolving
// symbolic links where it exists; otherwise it is used as written. A missing directory, or
// one without templates, gives an empty set. Subdirectories that cannot be read, and
// symbolic links to directories, are skipped. Fails when a matched file cannot be read or
// does not parse, or when check() fails.
LoadResult load_templates(const std::filesystem::path& dir);

}  // namespace drovik_tramet_ui::templates

#endif  // TRAMET_UI_TEMPLATES_TEMPLATE_SET_HPP_
