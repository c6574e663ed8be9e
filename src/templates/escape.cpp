/*
 * Escapes text for HTML through a 256-entry table built at compile time, and decides from a
 * template's name whether escaping applies. Text is copied in runs between replaced bytes.
 */
#include "templates/escape.hpp"

#include <array>
#include <string>
#include <string_view>

namespace drovik_tramet_ui::templates {
namespace {

// Replacement text per byte; empty for bytes copied as they are.
constexpr std::array<std::string_view, 256> make_replacements() {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&quot;";
  table['\''] = "&#x27;";
  table['/'] = "&#x2F;";
  return table;
}

constexpr std::array<std::string_view, 256> kReplacements = make_replacements();

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed; they
    // have no replacement, so UTF-8 passes through unchanged.
    const std::string_view replacement = kReplacements[static_cast<unsigned char>(text[i])];
    if (replacement.empty()) continue;
    out.append(text.substr(run_start, i - run_start));
    out.append(replacement);
    run_start = i + 1;
  }
  out.append(text.substr(run_start));
}

std::string html_escape(std::string_view text) {
  std::string out;
  // A lower bound only, since every replacement is longer than its byte.
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

bool autoescapes(std::string_view name) {
  // The match is case-sensitive and looks only at the ending.
  return name.ends_with(".html") || name.ends_with(".htm") || name.ends_with(".xml");
}

}  // namespace drovik_tramet_ui::templates
