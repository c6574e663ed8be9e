/*
 * Keeps parsed templates by name, checks the links between them and renders one on request. add()
 * parses a source and stores it only on success; check() then verifies parents, imports and cycles
 * across the whole set, so it belongs after the last add(). render() looks up a template, passes
 * the whole set to render_template and turns an error into a single line of text. Problems come
 * back as return values: an empty optional from add() or check() means success.
 */
#include "templates/template_set.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "templates/escape.hpp"
#include "templates/parser.hpp"
#include "templates/renderer.hpp"

namespace drovik_tramet_ui::templates {
namespace {

std::string position(SourceLocation where) {
  return "line " + std::to_string(where.line) + ", column " + std::to_string(where.column);
}

// Error descriptions are one line, whatever a template name or value held.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::optional<std::string> flattened(std::optional<std::string> text) {
  if (text) *text = one_line(std::move(*text));
  return text;
}

}  // namespace

// Returns before the insertion on a syntax error, so an earlier template of the same name stays in
// place. On success that one is replaced.
std::optional<std::string> TemplateSet::add(std::string name, std::string source) {
  auto tmpl = std::make_unique<Template>();
  tmpl->name = std::move(name);
  tmpl->source = std::move(source);  // moved before parsing: the tree points into it
  tmpl->autoescape = autoescapes(tmpl->name);
  if (std::optional<SyntaxError> error = parse_template(*tmpl)) {
    return one_line("Syntax error in '" + tmpl->name + "' at " + position(error->where) + ": " +
                    error->message);
  }
  std::string key = tmpl->name;
  templates_.insert_or_assign(std::move(key), std::move(tmpl));
  return std::nullopt;
}

std::optional<std::string> TemplateSet::check() const { return flattened(check_links()); }

// Reports the first problem found. The missing parent check must finish for the whole set before
// the cycle search, which dereferences the parent lookup without testing it.
std::optional<std::string> TemplateSet::check_links() const {
  for (const auto& [name, tmpl] : templates_) {
    if (tmpl->has_parent && !templates_.contains(tmpl->parent)) {
      return "Template '" + name + "' at " + position(tmpl->parent_where) +
             " extends unknown template '" + tmpl->parent + "'";
    }
    for (const Import& import : tmpl->imports) {
      const auto target = templates_.find(import.target);
      if (target == templates_.end()) {
        return "Template '" + name + "' at " + position(import.where) +
               " imports unknown template '" + import.target + "'";
      }
      for (const auto& [macro, alias] : import.names) {
        if (!target->second->macros.contains(macro)) {
          return "Template '" + name + "' at " + position(import.where) + " imports unknown macro '" +
                 std::string(macro) + "' from '" + import.target + "'";
        }
      }
    }
  }
  // Every template has at most one parent, so following parents from each template either
  // ends or runs into a template already seen. Each template is walked once.
  enum class Mark { unseen, on_path, done };
  // The keys are views into the names held by templates_, which does not change during this call.
  std::map<std::string_view, Mark> marks;
  for (const auto& [name, tmpl] : templates_) marks[name] = Mark::unseen;
  for (const auto& [start, start_tmpl] : templates_) {
    std::vector<const Template*> path;
    const Template* t = start_tmpl.get();
    while (t && marks[t->name] == Mark::unseen) {
      marks[t->name] = Mark::on_path;
      path.push_back(t);
      if (!t->has_parent) {
        t = nullptr;
        break;
      }
      const auto parent = templates_.find(t->parent);
      t = parent->second.get();
    }
    // The walk stops with a null `t` at a root, with a finished template whose ancestors are
    // already known to end, or with one on the current path, which closes a cycle.
    if (t && marks[t->name] == Mark::on_path) {
      std::string cycle;
      bool in_cycle = false;
      // Skips templates that merely lead into the cycle: if a extends b, b extends c and c extends
      // b, the path is a, b, c and the text reads "b -> c -> b".
      for (const Template* p : path) {
        in_cycle = in_cycle || p == t;
        if (in_cycle) cycle += p->name + " -> ";
      }
      return "Templates extend each other in a cycle: " + cycle + t->name;
    }
    for (const Template* p : path) marks[p->name] = Mark::done;
  }
  return std::nullopt;
}

// An unknown name is returned as an error result. The error text gives both the requested template
// and the one where rendering failed, as these can differ; partial output is dropped.
RenderResult TemplateSet::render(std::string_view name, const nlohmann::json& context) const {
  using boost::system::in_place_error;
  const auto it = templates_.find(name);
  if (it == templates_.end()) {
    return RenderResult(in_place_error, "Template '" + std::string(name) + "' not found");
  }
  std::string output;
  std::optional<RenderError> error = render_template(templates_, *it->second, context, output);
  if (!error) return RenderResult(boost::system::in_place_value, std::move(output));
  std::string text = "Failed to render '" + std::string(name) + "' at '" + error->template_name +
                     "' " + position(error->where);
  if (!error->macro.empty()) text += ", in macro '" + error->macro + "'";
  text += ": " + error->why;
  return RenderResult(in_place_error, one_line(std::move(text)));
}

}  // namespace drovik_tramet_ui::templates
