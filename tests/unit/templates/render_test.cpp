/*
 * Renders in-memory templates and compares the output with the exact expected text. Two tables
 * drive most of it: one has a single template per row, the other has several that include, extend
 * or import one another. For a row, make_set adds the sources, parse_context builds the context,
 * and render produces the result to compare. Row labels pass through camel_case to become test
 * names. The separate tests at the end cover what a table row cannot express, namely replacing
 * templates, failed adds, a context that is not an object, and rendering from several threads at
 * once.
 */
#include "templates/template_set.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace drovik_tramet_ui::templates {
namespace {

using testing::make_set;
using testing::output_of;
using testing::parse_context;
using testing::Sources;

// One template rendered with one context. `name` decides escaping (".html" escapes).
struct Case {
  // Shown on failure and turned into the test name, so it must stay distinct from the other labels
  // once punctuation is gone: "a-b" and "a b" both become "AB", and GoogleTest aborts on a
  // duplicate parameter name.
  std::string_view label;
  // Rows named .html, .htm or .xml escape inserted values, and .txt rows do not. A row about
  // something other than escaping is easiest to read with a .txt name, because under .html even
  // the quotes in a printed list turn into &#x27; sequences.
  std::string_view name;
  // In an ordinary C++ literal, \n and \t are real characters before the lexer sees them; a raw
  // literal passes the backslash on to the template's own string escapes. The split literal in the
  // "trim multibyte" row is needed, since otherwise the escape \xA9 would take the following a as
  // one more hex digit.
  std::string_view source;
  std::string_view context;  // JSON object text; empty for {}
  // Values print in Python style: true becomes True, null becomes None, 2.0 keeps its fraction and
  // 1e3 becomes 1000.0. Strings gain quotes only inside a list or mapping. Mapping keys come out
  // sorted, because nlohmann::json stores objects in an ordered map by default, so a context that
  // lists b before a still prints a first.
  std::string_view want;
};

// Floor division and modulo round toward minus infinity: -7 // 2 is -4, -7 % 3 is 2 because -7 =
// -3 * 3 + 2, and 7 % -3 is -2. A chained comparison joins its neighbours, so 3 > 2 > 2 means 3 >
// 2 and 2 > 2, which is False. A set inside a for body ends with the body, giving 5, 6 and then
// the outer 1, while a set inside an if remains visible afterwards. In the "loop variables" row
// the two items yield 0, 2, 1, True, 2 and then 1, 1, 0, False, 2.
const Case kCases[] = {
    // Text and literals.
    {"plain text", "t.html", "hello <b>world</b>", "", "hello <b>world</b>"},
    {"empty template", "t.html", "", "", ""},
    {"string variable", "t.html", "Hi {{ name }}!", R"({"name":"Ada"})", "Hi Ada!"},
    {"integer literal", "t.txt", "{{ 42 }}", "", "42"},
    {"float literals", "t.txt", "{{ 1.5 }} {{ 2.0 }} {{ 1e3 }}", "", "1.5 2.0 1000.0"},
    {"negative number", "t.txt", "{{ -3 }} {{ - 2.5 }} {{ +4 }}", "", "-3 -2.5 4"},
    {"keyword literals", "t.txt", "{{ true }} {{ False }} {{ none }} {{ None }}", "",
     "True False None None"},
    {"string literal escapes", "t.txt", R"({{ 'it\'s' }}|{{ "a\tb" }}|{{ 'c\d' }})", "",
     "it's|a\tb|c\\d"},
    {"context values", "t.txt", "{{ i }} {{ u }} {{ f }} {{ b }} {{ n }}",
     R"({"i":-7,"u":18446744073709551615,"f":0.25,"b":false,"n":null})",
     "-7 18446744073709551615 0.25 False None"},
    {"list text", "t.txt", "{{ xs }}", R"({"xs":[1,"a",true,null,[]]})", "[1, 'a', True, None, []]"},
    {"mapping text", "t.txt", "{{ o }}", R"({"o":{"b":1,"a":"it's"}})", R"({'a': 'it\'s', 'b': 1})"},

    // Attribute and index access.
    {"attribute", "t.txt", "{{ user.name }}", R"({"user":{"name":"Ada"}})", "Ada"},
    {"nested attribute", "t.txt", "{{ a.b.c }}", R"({"a":{"b":{"c":3}}})", "3"},
    {"index", "t.txt", "{{ xs[1] }} {{ xs.0 }} {{ xs[-1] }}", R"({"xs":["a","b","c"]})", "b a c"},
    {"key index", "t.txt", "{{ d['k'] }} {{ d[key] }}", R"({"d":{"k":1,"j":2},"key":"j"})", "1 2"},

    // Operators.
    {"precedence", "t.txt", "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 10 - 2 - 3 }}", "", "7 9 5"},
    {"division", "t.txt", "{{ 7 / 2 }} {{ 4 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }}", "", "3.5 2.0 3 -4"},
    {"modulo", "t.txt", "{{ 7 % 3 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7.5 % 2 }}", "", "1 2 -2 1.5"},
    {"mixed arithmetic", "t.txt", "{{ 1 + 0.5 }} {{ 2 * 1.5 }}", "", "1.5 3.0"},
    {"concat", "t.txt", "{{ 'a' ~ 1 ~ true ~ none }}", "", "a1TrueNone"},
    {"product binds tighter than concat", "t.txt", "{{ 'n=' ~ 2 * 3 }}", "", "n=6"},
    {"comparisons", "t.txt",
     "{{ 1 < 2 }} {{ 2 <= 1 }} {{ 'a' == 'a' }} {{ 1 == 1.0 }} {{ 1 != 2 }} {{ 'b' > 'a' }} "
     "{{ 2 >= 2 }} {{ 1 == '1' }}",
     "", "True False True True True True True False"},
    {"chained comparison", "t.txt", "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }}", "", "True False"},
    {"membership", "t.txt", "{{ 'a' in 'cat' }} {{ 2 in xs }} {{ 'k' in d }} {{ 'z' not in d }} {{ 3 in xs }}",
     R"({"xs":[1,2],"d":{"k":1}})", "True True True True False"},
    {"logic", "t.txt", "{{ true and false }} {{ false or 'x' }} {{ not false }} {{ not 1 == 2 }}", "",
     "False x True True"},
    {"logic returns operands", "t.txt", "{{ 0 and 'y' }} {{ 'x' and 'y' }} {{ '' or 0 or 'z' }}", "",
     "0 y z"},
    {"or short-circuits undefined", "t.txt", "{{ true or nope }} {{ false and nope }}", "", "True False"},

    // Filters.
    {"upper lower", "t.txt", "{{ 'aBc'|upper }} {{ 'aBc'|lower }} {{ 'h\xC3\xA9'|upper }}", "",
     "ABC abc H\xC3\xA9"},
    {"trim", "t.txt", "[{{ '  a b \n'|trim }}] [{{ 'xxaxx'|trim('x') }}]", "", "[a b] [a]"},
    {"trim multibyte", "t.txt", "[{{ '\xC3\xA9" "a\xC3\xA9'|trim('\xC3\xA9') }}]", "", "[a]"},
    {"length", "t.txt", "{{ 'h\xC3\xA9llo'|length }} {{ xs|length }} {{ d|count }} {{ ''|length }}",
     R"({"xs":[1,2],"d":{"k":1}})", "5 2 1 0"},
    {"replace", "t.txt", "{{ 'aXbXc'|replace('X', '-') }} {{ 'aaa'|replace('a', 'b', 2) }}", "",
     "a-b-c bba"},
    {"replace empty", "t.txt", "{{ 'ab'|replace('', '.') }} {{ 'h\xC3\xA9'|replace('', '|') }}", "",
     ".a.b. |h|\xC3\xA9|"},
    {"join", "t.txt", "{{ xs|join(', ') }} {{ xs|join }} {{ d|join('+') }}",
     R"({"xs":[1,"a",true],"d":{"b":1,"a":2}})", "1, a, True 1aTrue a+b"},
    {"default", "t.txt",
     "[{{ nope|default('x') }}] [{{ nope|d }}] [{{ ''|default('x') }}] [{{ ''|default('x', true) }}] "
     "[{{ name|default('x') }}] [{{ nope.deeper|default('y') }}]",
     R"({"name":"Ada"})", "[x] [] [] [x] [Ada] [y]"},
    {"filter chain", "t.txt", "{{ '  Ab '|trim|lower|replace('a', 'A') }}", "", "Ab"},
    {"filter binds tighter than unary minus", "t.txt", "{{ -xs|length }}", R"({"xs":[1,2]})", "-2"},

    // Tests.
    {"defined tests", "t.txt",
     "{{ x is defined }} {{ y is defined }} {{ y is undefined }} {{ x is not undefined }} "
     "{{ x.z is defined }}",
     R"({"x":{"a":1}})", "True False True True False"},
    {"type tests", "t.txt",
     "{{ none is none }} {{ 'a' is string }} {{ d is mapping }} {{ xs is sequence }} "
     "{{ 1.5 is number }} {{ true is boolean }} {{ true is number }} {{ 3 is odd }} {{ 3 is even }}",
     R"({"xs":[],"d":{}})", "True True True True True True False True False"},

    // Statements.
    {"if many", "t.txt", "{% if n > 1 %}many{% elif n == 1 %}one{% else %}none{% endif %}",
     R"({"n":5})", "many"},
    {"if one", "t.txt", "{% if n > 1 %}many{% elif n == 1 %}one{% else %}none{% endif %}",
     R"({"n":1})", "one"},
    {"if none", "t.txt", "{% if n > 1 %}many{% elif n == 1 %}one{% else %}none{% endif %}",
     R"({"n":0})", "none"},
    {"if truthiness", "t.txt",
     "{% if '' %}a{% endif %}{% if xs %}b{% endif %}"
     "{% if d %}c{% endif %}{% if 0.0 %}d{% endif %}{% if 'x' %}e{% endif %}",
     R"({"xs":[],"d":{"k":0}})", "ce"},
    {"for with loop", "t.txt",
     "{% for x in xs %}{{ loop.index }}:{{ x }}{% if not loop.last %},{% endif %}{% endfor %}",
     R"({"xs":["a","b","c"]})", "1:a,2:b,3:c"},
    {"loop variables", "t.txt",
     "{% for x in xs %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}"
     "{{ loop.length }} {% endfor %}",
     R"({"xs":["a","b"]})", "021True2 110False2 "},
    {"for else", "t.txt", "{% for x in xs %}{{ x }}{% else %}empty{% endfor %}", R"({"xs":[]})", "empty"},
    {"for over mapping keys", "t.txt", "{% for k in d %}{{ k }}={{ d[k] }};{% endfor %}",
     R"({"d":{"b":2,"a":1}})", "a=1;b=2;"},
    {"nested loops", "t.txt",
     "{% for a in xs %}{% for b in xs %}{{ loop.index }}{% endfor %}{{ loop.index }}|{% endfor %}",
     R"({"xs":[1,2]})", "121|122|"},
    {"loop over nested data", "t.txt", "{% for m in models %}{{ m.id }}({{ m.tags|join('/') }}) {% endfor %}",
     R"({"models":[{"id":"a","tags":["x","y"]},{"id":"b","tags":[]}]})", "a(x/y) b() "},
    {"set", "t.txt", "{% set x = 'a' ~ 'b' %}{{ x }}{% set x = x ~ 'c' %}{{ x }}", "", "ababc"},
    {"set inside a loop stays inside", "t.txt",
     "{% set x = 1 %}{% for i in xs %}{% set x = i %}{{ x }}{% endfor %}{{ x }}", R"({"xs":[5,6]})",
     "561"},
    {"set shadows the context", "t.txt", "{% set name = 'B' %}{{ name }}", R"({"name":"A"})", "B"},
    {"set inside if is visible after", "t.txt", "{% if true %}{% set x = 2 %}{% endif %}{{ x }}", "", "2"},
    {"comment", "t.txt", "a{# hidden {{ x }} #}b", "", "ab"},
    {"raw", "t.html", "{% raw %}{{ x }}{% if %}{% endraw %}", "", "{{ x }}{% if %}"},

    // Whitespace control.
    {"trim around tags", "t.txt", "a  {%- if true -%}  b  {%- endif -%}  c", "", "abc"},
    {"trim newlines", "t.txt", "x\n  {{- y -}}\n  z", R"({"y":1})", "x1z"},
    {"trim around comment", "t.txt", "a  {#- c -#}\n  b", "", "ab"},
    {"no trim without marks", "t.txt", "a {% if true %} b {% endif %} c", "", "a  b  c"},
    {"trim one side", "t.txt", "a {%- if true %} b {% endif -%} c", "", "a b c"},
    {"trim in loop", "t.txt", "{% for x in xs -%}\n  {{ x }}\n{%- endfor %}", R"({"xs":[1,2]})", "12"},

    // Escaping.
    {"escape html", "t.html", "{{ s }}", R"({"s":"<a href=\"x\">'&'/</a>"})",
     "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&#x2F;&lt;&#x2F;a&gt;"},
    {"escape htm", "t.htm", "{{ s }}", R"({"s":"<&>"})", "&lt;&amp;&gt;"},
    {"escape xml", "feed.xml", "{{ s }}", R"({"s":"<&>"})", "&lt;&amp;&gt;"},
    {"no escape txt", "t.txt", "{{ s }}", R"({"s":"<&>'\"/"})", "<&>'\"/"},
    {"template text not escaped", "t.html", "<b>{{ '<' }}</b>", "", "<b>&lt;</b>"},
    {"safe", "t.html", "{{ s|safe }}", R"({"s":"<b>&</b>"})", "<b>&</b>"},
    {"escape once", "t.html", "{{ s|e }} {{ s|e|e }} {{ s|escape|safe }}", R"({"s":"<&>"})",
     "&lt;&amp;&gt; &lt;&amp;&gt; &lt;&amp;&gt;"},
    {"escape a safe value does nothing", "t.html", "{{ s|safe|e }}", R"({"s":"<b>"})", "<b>"},
    {"escape filter without autoescape", "t.txt", "{{ s|e }}", R"({"s":"<b>"})", "&lt;b&gt;"},
    {"non-strings are escaped too", "t.html", "{{ xs }}", R"({"xs":["a"]})", "[&#x27;a&#x27;]"},
    {"concat with a safe part", "t.html", "{{ '<b>'|safe ~ s ~ '</b>'|safe }}", R"({"s":"<&>"})",
     "<b>&lt;&amp;&gt;</b>"},
    {"concat of unsafe parts", "t.html", "{{ '<' ~ '>' }}", "", "&lt;&gt;"},
    {"upper keeps safe", "t.html", "{{ '<b>x</b>'|safe|upper }}", "", "<B>X</B>"},
    {"replace result is escaped", "t.html", "{{ 'a'|safe|replace('a', '<') }}", "", "&lt;"},
    {"default keeps the fallback's safety", "t.html", "{{ nope|default('<i>'|safe) }}", "", "<i>"},

    // Macros in one template.
    {"macro", "t.txt",
     "{% macro greet(who, punct='!') %}Hi {{ who }}{{ punct }}{% endmacro %}"
     "{{ greet('Ada') }} {{ greet('Bob', punct='?') }} {{ greet(punct='.', who='Cy') }}",
     "", "Hi Ada! Hi Bob? Hi Cy."},
    {"macro output is not escaped twice", "t.html",
     "{% macro b(x) %}<b>{{ x }}</b>{% endmacro %}{{ b('<') }}", "", "<b>&lt;</b>"},
    {"macro default sees earlier parameters", "t.txt",
     "{% macro m(a, b=a ~ '!') %}{{ b }}{% endmacro %}{{ m('x') }}", "", "x!"},
    {"missing macro argument is undefined", "t.txt",
     "{% macro m(a) %}{{ a is defined }}{% endmacro %}{{ m() }}", "", "False"},
    {"macro sees the context", "t.txt", "{% macro m() %}{{ name }}{% endmacro %}{{ m() }}",
     R"({"name":"ctx"})", "ctx"},
    {"macro does not see the caller's locals", "t.txt",
     "{% macro m() %}{{ x is defined }}{% endmacro %}{% set x = 1 %}{{ m() }}", "", "False"},
    {"recursive macro", "t.txt",
     "{% macro count(n) %}{{ n }}{% if n > 0 %}{{ count(n - 1) }}{% endif %}{% endmacro %}{{ count(3) }}",
     "", "3210"},
    {"macro defined after use", "t.txt", "{{ m() }}{% macro m() %}late{% endmacro %}", "", "late"},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Case. Without it, a failure would show the struct as raw bytes instead of its
// label.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class RenderCase : public ::testing::TestWithParam<Case> {};

TEST_P(RenderCase, RendersExpectedOutput) {
  const Case& c = GetParam();
  // make_set records a syntax error as a non-fatal failure and carries on, so a broken row reports
  // the parse error here and then stops at the check on the render result.
  TemplateSet set = make_set({{std::string(c.name), std::string(c.source)}});
  const RenderResult result = set.render(c.name, parse_context(std::string(c.context)));
  // This has to be the fatal form: the next check dereferences result, which holds no output when
  // rendering failed.
  ASSERT_TRUE(result.has_value()) << result.error();
  // For the escaping rows this also catches double escaping. In s|e|e the first filter marks its
  // result safe, so the second leaves "&lt;" alone instead of making it "&amp;lt;". The upper
  // filter keeps that mark, but replace drops it, which is why replacing a with < in a safe string
  // still ends as "&lt;".
  EXPECT_EQ(*result, c.want);
}

// "macro sees the context" -> "MacroSeesTheContext".
std::string camel_case(std::string_view label) {
  std::string name;
  // Starts true so that the first letter is raised as well.
  bool upper = true;
  for (char ch : label) {
    // The ranges are spelled out so that only ASCII counts, whatever the locale. GoogleTest
    // accepts letters, digits and underscores in a parameter name, and bytes of a multibyte
    // character would not pass.
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) {
      // Any other character is dropped and raises the next letter, apostrophes included: "the
      // fallback's safety" becomes "TheFallbackSSafety". Runs of separators act like a single one.
      upper = true;
      continue;
    }
    // The subtraction and addition work on int, hence the cast back to char: m is 109, and 109 -
    // 97 + 65 gives 77, which is M. Digits and capitals are copied unchanged.
    name.push_back(upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    upper = false;
  }
  // A label without a letter or digit would give an empty name here, which GoogleTest rejects.
  return name;
}

// GoogleTest calls this once per row and appends the result to the test's name, as in
// Constructs/RenderCase.RendersExpectedOutput/MacroSeesTheContext, which can be used as a filter
// to run one row.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return camel_case(info.param.label); }

// ValuesIn copies the rows, but the copied views still point at the characters of the string
// literals, which live for the whole program. A row built from a temporary string would dangle.
INSTANTIATE_TEST_SUITE_P(Constructs, RenderCase, ::testing::ValuesIn(kCases), case_name);

// Several templates; `render` names the one rendered.
struct MultiCase {
  std::string_view label;
  // Added in the order listed. A template may come before the one it includes, as index.html does
  // in the "include" row, because adding it reports syntax errors and does not need the included
  // template to be there yet.
  Sources sources;
  // Has to name one of the sources. The same three-level chain appears twice with different values
  // here: leaf.html gives "[ABC]", while mid.html gives "[AB]", which shows that a template
  // further down does not alter the ones it extends.
  std::string_view render;
  // Reaches beyond the template being rendered: a macro imported from another file still sees it.
  // In that row base_path is "/x" and the output is "&#x2F;x", since macros.html escapes by its
  // own name.
  std::string_view context;
  // Text in a child outside its blocks is not output, so both "ignored" parts of the "extends with
  // blocks" row are absent. A set at that level does take effect, which lets the block in "child
  // set is visible in blocks" print x.
  std::string_view want;
};

// Each super() call renders the next definition up the chain: leaf.html calls the block of
// mid.html, which calls the one in base.html, so A, B and C come out in that order. An included
// template reads the includer's locals, but its own sets do not come back. Escaping follows the
// file that holds the expression, so p.txt writes a bare < while index.html writes "&lt;" for the
// same value. Macro output from m.txt carries no safe mark, and the calling .html template escapes
// it.
const MultiCase kMultiCases[] = {
    {"include", {{"index.html", "a{% include 'p.html' %}c"}, {"p.html", "{{ x }}"}}, "index.html",
     R"({"x":"b"})", "abc"},
    {"include in a subdirectory",
     {{"index.html", "[{% include \"partials/nav.html\" %}]"}, {"partials/nav.html", "nav"}},
     "index.html", "", "[nav]"},
    {"include sees locals", {{"index.html", "{% set y = 2 %}{% include 'p.html' %}"}, {"p.html", "{{ y }}"}},
     "index.html", "", "2"},
    {"include in a loop", {{"index.html", "{% for i in xs %}{% include 'p.html' %}{% endfor %}"},
                           {"p.html", "<{{ i }}>"}},
     "index.html", R"({"xs":[1,2]})", "<1><2>"},
    {"include escapes by its own name", {{"index.html", "{% include 'p.txt' %}|{{ s }}"}, {"p.txt", "{{ s }}"}},
     "index.html", R"({"s":"<"})", "<|&lt;"},
    {"include sets do not leak",
     {{"index.html", "{% include 'p.html' %}{{ z is defined }}"}, {"p.html", "{% set z = 1 %}"}},
     "index.html", "", "False"},
    {"extends with blocks",
     {{"base.html", "<{% block title %}Base{% endblock %}|{% block body %}{% endblock %}>"},
      {"child.html", "{% extends 'base.html' %}ignored{% block body %}Child{% endblock %}ignored"}},
     "child.html", "", "<Base|Child>"},
    {"super",
     {{"base.html", "<{% block title %}Base{% endblock %}>"},
      {"child.html", "{% extends 'base.html' %}{% block title %}{{ super() }}+Child{% endblock title %}"}},
     "child.html", "", "<Base+Child>"},
    {"super through three levels",
     {{"base.html", "[{% block b %}A{% endblock %}]"},
      {"mid.html", "{% extends 'base.html' %}{% block b %}{{ super() }}B{% endblock %}"},
      {"leaf.html", "{% extends 'mid.html' %}{% block b %}{{ super() }}C{% endblock %}"}},
     "leaf.html", "", "[ABC]"},
    {"middle template renders alone",
     {{"base.html", "[{% block b %}A{% endblock %}]"},
      {"mid.html", "{% extends 'base.html' %}{% block b %}{{ super() }}B{% endblock %}"},
      {"leaf.html", "{% extends 'mid.html' %}{% block b %}{{ super() }}C{% endblock %}"}},
     "mid.html", "", "[AB]"},
    {"super output is not escaped again",
     {{"base.html", "{% block b %}<i>{{ s }}</i>{% endblock %}"},
      {"child.html", "{% extends 'base.html' %}{% block b %}{{ super() }}{% endblock %}"}},
     "child.html", R"({"s":"&"})", "<i>&amp;</i>"},
    {"nested block override",
     {{"base.html", "{% block outer %}o({% block inner %}i{% endblock %}){% endblock %}"},
      {"child.html", "{% extends 'base.html' %}{% block inner %}I{% endblock %}"}},
     "child.html", "", "o(I)"},
    {"block moved into a new block",
     {{"base.html", "{% block a %}A{% endblock %}"},
      {"child.html", "{% extends 'base.html' %}{% block a %}[{% block b %}B{% endblock %}]{% endblock %}"},
      {"leaf.html", "{% extends 'child.html' %}{% block b %}L{% endblock %}"}},
     "leaf.html", "", "[L]"},
    {"child set is visible in blocks",
     {{"base.html", "{% block body %}{% endblock %}"},
      {"child.html", "{% extends 'base.html' %}{% set who = 'x' %}{% block body %}{{ who }}{% endblock %}"}},
     "child.html", "", "x"},
    {"blocks see loop variables",
     {{"index.html", "{% for x in xs %}{% block item %}{{ x }}{% endblock %}{% endfor %}"}}, "index.html",
     R"({"xs":[1,2]})", "12"},
    {"include of an extending template",
     {{"index.html", "({% include 'child.html' %})"},
      {"base.html", "{% block b %}base{% endblock %}"},
      {"child.html", "{% extends 'base.html' %}{% block b %}child{% endblock %}"}},
     "index.html", "", "(child)"},
    {"import as module",
     {{"macros.html", "{% macro btn(label) %}<button>{{ label }}</button>{% endmacro %}"},
      {"index.html", "{% import 'macros.html' as m %}{{ m.btn('<Go>') }}"}},
     "index.html", "", "<button>&lt;Go&gt;</button>"},
    {"from import with alias",
     {{"macros.html", "{% macro btn(label) %}<button>{{ label }}</button>{% endmacro %}"},
      {"index.html", "{% from 'macros.html' import btn as b %}{{ b('x') }}"}},
     "index.html", "", "<button>x</button>"},
    {"macro calls its sibling",
     {{"macros.html", "{% macro a() %}[{{ b() }}]{% endmacro %}{% macro b() %}B{% endmacro %}"},
      {"index.html", "{% import 'macros.html' as m %}{{ m.a() }}"}},
     "index.html", "", "[B]"},
    {"imported macro sees the context",
     {{"macros.html", "{% macro p() %}{{ base_path }}{% endmacro %}"},
      {"index.html", "{% import 'macros.html' as m %}{{ m.p() }}"}},
     "index.html", R"({"base_path":"/x"})", "&#x2F;x"},
    {"macro from a text template is escaped by the caller",
     {{"m.txt", "{% macro p() %}<b>{% endmacro %}"},
      {"index.html", "{% import 'm.txt' as m %}{{ m.p() }}"}},
     "index.html", "", "&lt;b&gt;"},
    {"import in a child, used in a block",
     {{"base.html", "<{% block body %}{% endblock %}>"},
      {"macros.html", "{% macro btn(label) %}[{{ label }}]{% endmacro %}"},
      {"child.html",
       "{% extends 'base.html' %}{% import 'macros.html' as m %}{% block body %}{{ m.btn('y') }}{% endblock %}"}},
     "child.html", "", "<[y]>"},
    {"macro includes a partial",
     {{"macros.html", "{% macro card() %}({% include 'p.html' %}){% endmacro %}"},
      {"p.html", "{{ name }}"},
      {"index.html", "{% from 'macros.html' import card %}{{ card() }}"}},
     "index.html", R"({"name":"n"})", "(n)"},
};

// Needed separately from the overload for Case, since the two structs are unrelated types; here
// too only the label is printed.
void PrintTo(const MultiCase& c, std::ostream* os) { *os << c.label; }

// A suite of its own, because a parameterized suite has one parameter type and MultiCase carries a
// list of sources.
class MultiRenderCase : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiRenderCase, RendersExpectedOutput) {
  const MultiCase& c = GetParam();
  TemplateSet set = make_set(c.sources);
  // References between templates can only be judged once the whole row has been added, so check()
  // runs after make_set and before the render. The second check() call is evaluated only when the
  // assertion fails, so it does not dereference an empty optional on success.
  ASSERT_FALSE(set.check().has_value()) << *set.check();
  const RenderResult result = set.render(c.render, parse_context(std::string(c.context)));
  // Fatal for the same reason as in RenderCase: there is no output to dereference after an error.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, c.want);
}

// A second function is needed because the parameter info type differs; the naming rules are those
// of camel_case. Names have to be unique only within one instantiation, so a label may appear in
// both tables.
std::string multi_case_name(const ::testing::TestParamInfo<MultiCase>& info) {
  return camel_case(info.param.label);
}

INSTANTIATE_TEST_SUITE_P(Templates, MultiRenderCase, ::testing::ValuesIn(kMultiCases),
                         multi_case_name);

TEST(TemplateSet, AddReplacesAndCounts) {
  TemplateSet set;
  EXPECT_EQ(set.size(), 0u);
  // add() returns an error description or nothing, so an empty return means that the template was
  // accepted.
  EXPECT_FALSE(set.add("a.html", "one").has_value());
  EXPECT_FALSE(set.add("b.html", "two").has_value());
  EXPECT_FALSE(set.add("a.html", "three").has_value());
  // Three adds under two names leave two templates, and the render below shows that the later
  // source for a.html won.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains("a.html"));
  EXPECT_FALSE(set.contains("c.html"));
  EXPECT_EQ(output_of(set.render("a.html", nlohmann::json::object())), "three");
}

TEST(TemplateSet, FailedAddLeavesTheSetUnchanged) {
  TemplateSet set;
  ASSERT_FALSE(set.add("a.html", "kept").has_value());
  // The new source has an if without a condition. It is rejected under a name that is already
  // taken, so the test can tell a refused replacement from one that removed or overwrote the old
  // template.
  EXPECT_TRUE(set.add("a.html", "{% if %}").has_value());
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(output_of(set.render("a.html", nlohmann::json::object())), "kept");
}

TEST(TemplateSet, ContextThatIsNotAnObjectDefinesNothing) {
  TemplateSet set = make_set({{"t.html", "{{ x is defined }}"}});
  // The context is the list [1]. It is accepted without an error, but supplies no variable names,
  // so x counts as undefined.
  const RenderResult result = set.render("t.html", nlohmann::json::array({1}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "False");
}

TEST(TemplateSet, RendersConcurrentlyWithTheSameResult) {
  // The templates combine inheritance, an import, blocks, a loop and macro calls, so one render
  // passes through many parts of the engine while other threads do the same on the shared set.
  TemplateSet set = make_set({
      {"base.html", "<title>{% block title %}{% endblock %}</title>{% block body %}{% endblock %}"},
      {"macros.html", "{% macro item(x) %}<li>{{ x }}</li>{% endmacro %}"},
      {"index.html",
       "{% extends 'base.html' %}{% import 'macros.html' as m %}{% block title %}{{ base_path }}"
       "{% endblock %}{% block body %}{% for x in xs %}{{ m.item(x) }}{% endfor %}{% endblock %}"},
  });
  nlohmann::json context = {{"base_path", "/a&b"}, {"xs", nlohmann::json::array()}};
  // Each item holds angle brackets and therefore goes through escaping: item 0 appears in its list
  // element as "&lt;0&gt;".
  for (int i = 0; i < 50; ++i) context["xs"].push_back("<" + std::to_string(i) + ">");
  // Rendered once before any thread starts, so the reference result cannot be affected by
  // concurrent use.
  const RenderResult expected = set.render("index.html", context);
  ASSERT_TRUE(expected.has_value()) << expected.error();

  // Sized in full before the threads start. Each thread writes only its own element, so no lock is
  // needed, but growing the vector while they run would move the elements.
  std::vector<std::string> outputs(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < outputs.size(); ++t) {
    // The set, context and expected result are shared by reference, while t is copied, because the
    // loop changes it and may have ended before the thread reads it.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const RenderResult r = set.render("index.html", context);
        // A thread that sees a different result leaves early and keeps its output empty. The
        // expected text is never empty, as it contains the title element, so the comparison at the
        // end fails for that thread.
        if (r != expected) return;
      }
      // With the 20 rounds before it, this makes 21 renders per thread and 168 over the eight. A
      // failed render skips the assignment and also leaves the output empty.
      if (const RenderResult last = set.render("index.html", context)) outputs[t] = *last;
    });
  }
  // Joining comes before the outputs are read, which makes the writes of the threads visible here.
  // It is also required because destroying a std::thread that is still joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& output : outputs) EXPECT_EQ(output, *expected);
}

}  // namespace
}  // namespace drovik_tramet_ui::templates
