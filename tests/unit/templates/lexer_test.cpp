/*
 * Feeds short template sources to lex() and compares the returned tokens, positions and errors
 * with hand-written expectations. A test first settles whether the result carries an error, then
 * looks at the tokens or at the error itself. kinds() reduces a result to its sequence of kinds,
 * so one comparison covers order and count, including the closing end token. Texts and positions
 * are checked by token index, so an extra or missing token shifts the checks behind it.
 */
#include "templates/lexer.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::templates {
namespace {

using Kind = Token::Kind;

std::vector<Kind> kinds(const LexResult& r) {
  std::vector<Kind> out;
  for (const Token& t : r.tokens) out.push_back(t.kind);
  return out;
}

TEST(Lexer, SplitsTextAndTags) {
  const LexResult r = lex("a{{ x.y }}b{% if n >= 2 %}c");
  ASSERT_FALSE(r.error);
  // The keyword if arrives as a plain name token, the same kind as the variable n after it.
  EXPECT_EQ(kinds(r), (std::vector<Kind>{Kind::text, Kind::expression_open, Kind::name, Kind::dot,
                                         Kind::name, Kind::expression_close, Kind::text,
                                         Kind::block_open, Kind::name, Kind::name, Kind::ge,
                                         Kind::integer, Kind::block_close, Kind::text, Kind::end}));
  EXPECT_EQ(r.tokens[0].text, "a");
  EXPECT_EQ(r.tokens[4].text, "y");
  EXPECT_EQ(r.tokens[11].text, "2");
}

TEST(Lexer, RecognisesEveryOperator) {
  const LexResult r = lex("{{ , ( ) [ ] | ~ + - * / // % == != < <= > >= = }}");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(kinds(r),
            (std::vector<Kind>{Kind::expression_open, Kind::comma, Kind::lparen, Kind::rparen,
                               Kind::lbracket, Kind::rbracket, Kind::pipe, Kind::tilde, Kind::plus,
                               Kind::minus, Kind::star, Kind::slash, Kind::floor_divide,
                               Kind::percent, Kind::eq, Kind::ne, Kind::lt, Kind::le, Kind::gt,
                               Kind::ge, Kind::assign, Kind::expression_close, Kind::end}));
}

TEST(Lexer, NumbersAndStrings) {
  const LexResult r = lex(R"({{ 12 3.5 1e3 'a"b' "c\"d" }})");
  ASSERT_FALSE(r.error);
  // The opening tag, five literals, the closing tag and the end token make 8.
  ASSERT_EQ(r.tokens.size(), 8u);
  EXPECT_EQ(r.tokens[1].kind, Kind::integer);
  EXPECT_EQ(r.tokens[2].kind, Kind::floating);
  EXPECT_EQ(r.tokens[3].kind, Kind::floating);
  EXPECT_EQ(r.tokens[4].kind, Kind::string);
  // String tokens keep their quotes and backslashes; the lexer does not unescape them.
  EXPECT_EQ(r.tokens[4].text, R"('a"b')");
  EXPECT_EQ(r.tokens[5].text, R"("c\"d")");
}

TEST(Lexer, TracksLinesAndColumnsInCharacters) {
  const LexResult r = lex("ab\n\xC3\xA9\xC3\xA9{{ x }}\n  {% y %}");
  ASSERT_FALSE(r.error);
  // text, {{, x, }}, text, {%, y, %}, end
  ASSERT_EQ(r.tokens.size(), 9u);
  // The two accented letters take four bytes but two columns, so the tag opens at column 3 and x,
  // three characters further on, is at column 6.
  EXPECT_EQ(r.tokens[1].where.line, 2u);
  EXPECT_EQ(r.tokens[1].where.column, 3u);
  EXPECT_EQ(r.tokens[2].where.column, 6u);
  EXPECT_EQ(r.tokens[5].where.line, 3u);
  EXPECT_EQ(r.tokens[5].where.column, 3u);
}

TEST(Lexer, CommentsAndRawProduceNoTags) {
  const LexResult r = lex("a{# {{ not a tag }} #}b{% raw %}{{ x }}{% endraw %}c");
  ASSERT_FALSE(r.error);
  // The comment leaves no token but still splits the text around it, so "a" and "b" stay separate.
  ASSERT_EQ(kinds(r), (std::vector<Kind>{Kind::text, Kind::text, Kind::text, Kind::text, Kind::end}));
  EXPECT_EQ(r.tokens[1].text, "b");
  EXPECT_EQ(r.tokens[2].text, "{{ x }}");
}

TEST(Lexer, WhitespaceControlTrimsNeighbouringText) {
  struct Case {
    std::string_view source;
    std::string_view first_text;
    std::string_view last_text;
  };
  constexpr Case kCases[] = {
      {"a \n {{- x }} b", "a", " b"},
      {"a {{ x -}} \n b", "a ", "b"},
      {"a \t{%- if x -%}\n\n b", "a", "b"},
      {"a {#- c -#} b", "a", "b"},
      {"a {%- raw -%} r {%- endraw -%} b", "a", "b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    const LexResult r = lex(c.source);
    ASSERT_FALSE(r.error);
    ASSERT_GE(r.tokens.size(), 2u);
    EXPECT_EQ(r.tokens.front().text, c.first_text);
    // The last token is end, and each source finishes with text, so the second to last token is
    // that text.
    EXPECT_EQ(r.tokens[r.tokens.size() - 2].text, c.last_text);
  }
}

TEST(Lexer, RawKeepsInnerWhitespaceControlMarks) {
  const LexResult r = lex("{% raw -%}  {{- x -}}  {%- endraw %}");
  ASSERT_FALSE(r.error);
  // Nothing stands outside the raw block and no empty text token is emitted, which leaves the body
  // and end.
  ASSERT_EQ(r.tokens.size(), 2u);
  EXPECT_EQ(r.tokens[0].text, "{{- x -}}");
}

TEST(Lexer, ErrorsCarryTheirPosition) {
  struct Case {
    std::string_view source;
    std::string_view message;
    std::uint32_t line;
    std::uint32_t column;
  };
  // Unclosed constructs are reported where they open, not where the input stops: in "ab{{ x" that
  // is column 3. Bad characters are reported at themselves, so the ! in "{{ a ! b }}" is at column
  // 6.
  constexpr Case kCases[] = {
      {"ab{{ x", "unclosed tag '{{'", 1, 3},
      {"\n {% if x", "unclosed tag '{%'", 2, 2},
      {"x {# never closed", "unclosed comment", 1, 3},
      {"{{ 'abc }}", "unterminated string", 1, 4},
      {"{{ a ! b }}", "unexpected character '!'", 1, 6},
      {"{{ a $ b }}", "unexpected character '$'", 1, 6},
      {"{{ 12ab }}", "invalid number", 1, 4},
      {"x\n{% raw %}never ended", "unclosed 'raw' block", 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    const LexResult r = lex(c.source);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_EQ(r.error->where.line, c.line);
    EXPECT_EQ(r.error->where.column, c.column);
  }
}

TEST(Lexer, LongPlainTextIsOneToken) {
  std::string source(1 << 20, 'x');
  // A brace at each seventh position is followed by an x, so no pair ever forms a tag opener.
  for (std::size_t i = 0; i < source.size(); i += 7) source[i] = '{';
  const LexResult r = lex(source);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.tokens.size(), 2u);
  EXPECT_EQ(r.tokens[0].text.size(), source.size());
}

}  // namespace
}  // namespace drovik_tramet_ui::templates
