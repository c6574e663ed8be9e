// The tokens the lexer produces and the parser consumes.
#ifndef TRAMET_UI_TEMPLATES_TOKEN_HPP_
#define TRAMET_UI_TEMPLATES_TOKEN_HPP_

#include <cstdint>
#include <string_view>

namespace drovik_tramet_ui::templates {

// A position in a template's source. Both numbers start at 1; columns count characters
// (UTF-8 sequences), not bytes.
struct SourceLocation {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

struct Token {
  enum class Kind : std::uint8_t {
    text,              // literal text between tags, already trimmed by whitespace control
    expression_open,   // {{
    expression_close,  // }}
    block_open,        // {%
    block_close,       // %}
    name,              // identifiers and keywords
    string,            // '...' or "...", quotes included in `text`
    integer,           // 42
    floating,          // 4.2, 1e3
    dot,               // .
    comma,             // ,
    lparen,            // (
    rparen,            // )
    lbracket,          // [
    rbracket,          // ]
    pipe,              // |
    tilde,             // ~
    plus,              // +
    minus,             // -
    star,              // *
    slash,             // /
    floor_divide,      // //
    percent,           // %
    eq,                // ==
    ne,                // !=
    lt,                // <
    le,                // <=
    gt,                // >
    ge,                // >=
    assign,            // =
    end,               // end of the source
  };

  Kind kind = Kind::end;
  std::string_view text;  // a view into the template's source
  SourceLocation where;
};

}  // namespace drovik_tramet_ui::templates

#endif  // TRAMET_UI_TEMPLATES_TOKEN_HPP_
