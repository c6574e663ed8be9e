// HTML escaping of written values.
#ifndef TRAMET_UI_TEMPLATES_ESCAPE_HPP_
#define TRAMET_UI_TEMPLATES_ESCAPE_HPP_

#include <string>
#include <string_view>

namespace drovik_tramet_ui::templates {

// Appends `text` to `out` with & < > " ' / written as "&amp;" "&lt;" "&gt;" "&quot;"
// "&#x27;" "&#x2F;". Every other byte is copied unchanged.
void append_html_escaped(std::string& out, std::string_view text);

// Returns `text` escaped as by append_html_escaped.
std::string html_escape(std::string_view text);

// Returns true when templates named `name` escape written values: names ending in ".html",
// ".htm" or ".xml".
bool autoescapes(std::string_view name);

}  // namespace drovik_tramet_ui::templates

#endif  // TRAMET_UI_TEMPLATES_ESCAPE_HPP_
