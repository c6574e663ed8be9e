// Turns a template's source into tokens: text runs and the contents of {{ }}, {% %} tags.
// Comments {# #} are dropped, {% raw %}...{% endraw %} becomes one text token, and the
// whitespace-control marks ({{- -}} {%- -%} {#- -#}) trim the neighbouring text here.
#ifndef TRAMET_UI_TEMPLATES_LEXER_HPP_
#define TRAMET_UI_TEMPLATES_LEXER_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/token.hpp"

namespace drovik_tramet_ui::templates {

// A syntax error: what is wrong and where.
struct SyntaxError {
  std::string message;
  SourceLocation where;
};

struct LexResult {
  std::vector<Token> tokens;  // ends with one Token::Kind::end on success
  std::optional<SyntaxError> error;
};

// Splits `source` into tokens. Tokens are views into `source`, which must outlive them.
// Runs in time linear in the size of `source`.
LexResult lex(std::string_view source);

}  // namespace drovik_tramet_ui::templates

#endif  // TRAMET_UI_TEMPLATES_LEXER_HPP_
