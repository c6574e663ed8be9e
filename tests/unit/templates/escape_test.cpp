/*
 * Checks HTML escaping and the rule that decides from a template's name whether its output is
 * escaped. Six characters are replaced and all other tested bytes, including UTF-8 sequences and
 * NUL, pass unchanged; the appending form must leave the existing text alone.
 */
#include "templates/escape.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::templates {
namespace {

struct EscapeCase {
  std::string_view input;
  std::string_view want;
};

// Escaping twice is not harmless: "&amp;" becomes "&amp;amp;". The NUL case gives its length of 3,
// as a view made from the plain literal would end after the "a".
constexpr EscapeCase kEscapeCases[] = {
    {"", ""},
    {"plain text", "plain text"},
    {"&", "&amp;"},
    {"<", "&lt;"},
    {">", "&gt;"},
    {"\"", "&quot;"},
    {"'", "&#x27;"},
    {"/", "&#x2F;"},
    {"&amp;", "&amp;amp;"},
    {"<a href=\"/x?a=1&b='2'\">", "&lt;a href=&quot;&#x2F;x?a=1&amp;b=&#x27;2&#x27;&quot;&gt;"},
    {"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
    {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    {"\\`=", "\\`="},
};

TEST(HtmlEscape, EscapesExactlyTheSixCharacters) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(html_escape(c.input), c.want);
  }
}

TEST(HtmlEscape, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "<kept>";
  append_html_escaped(out, "<new>");
  EXPECT_EQ(out, "<kept>&lt;new&gt;");
}

TEST(Autoescape, ChosenByTheTemplateName) {
  struct Case {
    std::string_view name;
    bool escapes;
  };
  // The last extension decides and case matters, so "index.html.txt" and "INDEX.HTML" are not
  // escaped, nor is "html", which has no dot.
  constexpr Case kCases[] = {
      {"index.html", true},      {"partials/nav.html", true}, {"page.htm", true},
      {"feed.xml", true},        {"notes.txt", false},        {"index.html.txt", false},
      {"style.css", false},      {"html", false},             {"script.js", false},
      {"INDEX.HTML", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autoescapes(c.name), c.escapes);
  }
}

}  // namespace
}  // namespace drovik_tramet_ui::templates
