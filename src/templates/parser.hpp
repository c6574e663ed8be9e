// Turns a template's tokens into its tree.
//
// The supported subset of Jinja syntax (anything else is rejected with a positioned error):
//   {{ expression }}                        write a value
//   {% if e %} {% elif e %} {% else %} {% endif %}
//   {% for x in e %} ... {% else %} ... {% endfor %}   with loop.index, loop.index0,
//                                            loop.revindex, loop.revindex0, loop.first,
//                                            loop.last, loop.length
//   {% set name = e %}
//   {% include "name" %}
//   {% extends "name" %} (top level, once), {% block name %} ... {% endblock [name] %}, super()
//   {% macro name(a, b=default) %} ... {% endmacro [name] %}
//   {% import "name" as m %}, {% from "name" import a, b as c %}
//   {% raw %} ... {% endraw %}, {# comment #}, whitespace control {{- -}} {%- -%} {#- -#}
// Expressions, loosest binding first: or; and; not; comparisons (== != < <= > >= in, not in,
// chained); + -; ~; * / // %; unary - +; then postfix .name .0 [e] (args), filters
// `| name(args)` and tests `is [not] name`. Literals: strings '..' ".." with \ escapes,
// integers, floats, true/false/none (also True/False/None). Parentheses group.
// Filters: safe, escape (e), default (d), upper, lower, trim, length (count), replace, join.
// Tests: defined, undefined, none, boolean, number, string, mapping, sequence, odd, even.
#ifndef TRAMET_UI_TEMPLATES_PARSER_HPP_
#define TRAMET_UI_TEMPLATES_PARSER_HPP_

#include <optional>

#include "templates/ast.hpp"
#include "templates/lexer.hpp"

namespace drovik_tramet_ui::templates {

// Lexes and parses `tmpl.source` into `tmpl`'s body, blocks, macros, imports and parent.
// Returns the first syntax error, if any; `tmpl` is then only partly filled and must be
// discarded. Nesting deeper than kMaxNesting is a syntax error, so the tree is bounded.
std::optional<SyntaxError> parse_template(Template& tmpl);

}  // namespace drovik_tramet_ui::templates

#endif  // TRAMET_UI_TEMPLATES_PARSER_HPP_
