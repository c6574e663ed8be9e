/*
 * Checks that bad templates and bad data come back as exact one-line messages, at each stage a
 * template passes through. Adding a source reports syntax errors with line and column, check()
 * reports broken links between the templates of a set, and render() reports what fails with a
 * given context. Further tests hold the bounds on nesting, work and output size. The last one
 * feeds random fragments through add and render and accepts either text or a well-formed error.
 */
#include "templates/template_set.hpp"

#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace drovik_tramet_ui::templates {
namespace {

using testing::make_set;
using testing::output_of;
using testing::parse_context;
using testing::Sources;

// Builds the long inputs of the nesting and chain tests; the total size is reserved first, so
// pieces are appended without regrowing the string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The want text is what follows the template name in the message, because the test puts the fixed
// "Syntax error in 't.html' " in front of it.
struct SyntaxCase {
  std::string_view source;
  std::string_view want;
};

// Lines and columns start at 1, and columns count characters, not bytes. In the case that begins
// with \xC3\xA9, the two bytes are one character in column 1, the braces take 2 and 3, a space
// takes 4, so the stray parenthesis is at column 5; counted in bytes it would be 6. Unclosed tags
// and blocks are reported where they open, not at the end of the input: "{{ x }} {{ y" names
// column 9. List literals and inline if expressions are outside the accepted syntax, so they are
// rejected here too.
const SyntaxCase kSyntaxCases[] = {
    {"a\n{% if x %}b", "at line 2, column 1: unclosed 'if' (expected 'endif')"},
    {"{% for x in xs %}", "at line 1, column 1: unclosed 'for' (expected 'endfor')"},
    {"{{ 1 + }}", "at line 1, column 8: expected an expression, got '}}'"},
    {"{{ x|nope }}", "at line 1, column 6: unknown filter 'nope'"},
    {"{% foo %}", "at line 1, column 4: unknown tag 'foo'"},
    {"{% endfor %}", "at line 1, column 4: unexpected 'endfor'"},
    {"{{ x", "at line 1, column 1: unclosed tag '{{'"},
    {"\xC3\xA9{{ ) }}", "at line 1, column 5: expected an expression, got ')'"},
    {"{% block a %}{% endblock b %}", "at line 1, column 26: 'endblock b' does not close block 'a'"},
    {"{% if x %}{% extends 'b.html' %}{% endif %}",
     "at line 1, column 11: 'extends' must be at the top level of the template"},
    {"{% extends 'a.html' %}{% extends 'b.html' %}", "at line 1, column 23: 'extends' may appear only once"},
    {"{% block a %}{% endblock %}{% block a %}{% endblock %}",
     "at line 1, column 28: block 'a' is defined twice"},
    {"{% macro m() %}{% endmacro %}{% macro m() %}{% endmacro %}",
     "at line 1, column 30: macro 'm' is defined twice"},
    {"{% macro m() %}{% block b %}{% endblock %}{% endmacro %}",
     "at line 1, column 16: blocks cannot be defined inside a macro"},
    {"{% macro m(a, a) %}{% endmacro %}", "at line 1, column 15: parameter 'a' appears twice"},
    {"{% for x of xs %}{% endfor %}", "at line 1, column 10: expected 'in', got 'of'"},
    {"{% set = 1 %}", "at line 1, column 8: expected a variable name, got '='"},
    {"{% include name %}", "at line 1, column 12: expected a template name in quotes, got 'name'"},
    {"{{ x is foo }}", "at line 1, column 9: unknown test 'foo'"},
    {"{{ x|replace('a') }}", "at line 1, column 6: wrong number of arguments for filter 'replace'"},
    {"{{ 99999999999999999999 }}", "at line 1, column 4: integer literal too large"},
    {"{% if x %}{% else %}{% elif y %}{% endif %}", "at line 1, column 24: unexpected 'elif'"},
    {"{{ m(a=1, 2) }}", "at line 1, column 11: positional argument after a keyword argument"},
    {"{{ and }}", "at line 1, column 4: unexpected 'and'"},
    {"{% %}", "at line 1, column 4: expected a tag name, got '%}'"},
    {"{{ x }} {{ y", "at line 1, column 9: unclosed tag '{{'"},
    {"{{ [1] }}", "at line 1, column 4: expected an expression, got '['"},
    {"{{ a if b else c }}", "at line 1, column 6: expected '}}', got 'if'"},
};

TEST(SyntaxErrors, NameTemplateLineAndColumn) {
  for (const SyntaxCase& c : kSyntaxCases) {
    SCOPED_TRACE(c.source);
    TemplateSet set;
    const auto error = set.add("t.html", std::string(c.source));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Syntax error in 't.html' " + std::string(c.want));
    // A source that fails to parse must leave no entry behind, or a later render could pick up a
    // half-built template.
    EXPECT_FALSE(set.contains("t.html"));
  }
}

TEST(SyntaxErrors, DeepNestingIsRejectedNotRecursedInto) {
  // At this depth a parser that called itself once per level without a bound would run out of
  // stack and crash the test process, so getting an error value back is already part of what is
  // tested.
  constexpr std::size_t kDeep = 100'000;
  // Chains of attributes, filters, indexes and calls count as nesting although they read as flat
  // text, since each step wraps the value before it. Several sources never close what they open,
  // such as the 100 if tags and the 40 pairs of for and if, which make 80 open tags. For those the
  // depth error has to come before the end of the input is reached; otherwise the message would
  // speak of an unclosed tag.
  const std::string cases[] = {
      repeat("{% if x %}", 100),
      "{{ " + repeat("(", kDeep) + "1" + repeat(")", kDeep) + " }}",
      "{{ " + repeat("not ", kDeep) + "x }}",
      "{{ " + repeat("-", kDeep) + "1 }}",
      "{{ x" + repeat(".a", kDeep) + " }}",
      "{{ x" + repeat("|e", kDeep) + " }}",
      "{{ x" + repeat("[0]", kDeep) + " }}",
      "{{ m" + repeat("()", kDeep) + " }}",
      "{{ f(" + repeat("f(", kDeep) + " }}",
      repeat("{% for x in y %}{% if x %}", 40),
  };
  for (const std::string& source : cases) {
    // The trace keeps just the first 40 characters, as the full sources run to hundreds of
    // thousands.
    SCOPED_TRACE(source.substr(0, 40));
    TemplateSet set;
    const auto error = set.add("t.html", source);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("nested too deeply"), std::string::npos) << *error;
  }
}

TEST(SyntaxErrors, NestingJustInsideTheBoundIsAccepted) {
  // Counterpart of the rejected cases above: 63 nested if tags and 60 nested parentheses must
  // still parse and also render. Lowering a bound below these depths breaks this test, while the
  // 80 open tags above keep the tag bound from being raised too far.
  TemplateSet set = make_set({
      {"a.html", repeat("{% if true %}", 63) + "x" + repeat("{% endif %}", 63)},
      {"b.html", "{{ " + repeat("(", 60) + "1" + repeat(")", 60) + " }}"},
  });
  EXPECT_EQ(output_of(set.render("a.html", nlohmann::json::object())), "x");
  EXPECT_EQ(output_of(set.render("b.html", nlohmann::json::object())), "1");
}

TEST(SyntaxErrors, LongFlatChainsAreNotNesting) {
  // Repeated binary operators at one level must not use up the nesting allowance, in the parser or
  // in evaluation. The sum starts at 1 and adds 1 another 100000 times, giving 100001. The
  // concatenation has one 'a' plus 9999 more, giving 10000 letters. The last result also fixes
  // that a true value is written as "True" with a capital.
  TemplateSet set = make_set({
      {"sum.txt", "{{ 1" + repeat(" + 1", 100'000) + " }}"},
      {"cat.txt", "{{ 'a'" + repeat(" ~ 'a'", 9'999) + " }}"},
      {"and.txt", "{{ true" + repeat(" and true", 10'000) + " }}"},
  });
  EXPECT_EQ(output_of(set.render("sum.txt", nlohmann::json::object())), "100001");
  EXPECT_EQ(output_of(set.render("cat.txt", nlohmann::json::object())), std::string(10'000, 'a'));
  EXPECT_EQ(output_of(set.render("and.txt", nlohmann::json::object())), "True");
}

// Each case is a whole set of templates, because these errors lie in the links between templates
// and none of the sources is wrong on its own.
struct CheckCase {
  std::string_view label;
  Sources sources;
  std::string_view want;  // empty: the set is consistent
};

// The reported cycle holds only the templates on the loop itself and repeats the first one at the
// end. With x.html extending y.html, and y.html and z.html extending each other, the message is
// y.html -> z.html -> y.html and leaves out x.html, which merely leads there. Two children sharing
// base.html are no cycle. A missing include passes check() and fails when the include is rendered,
// as a case in the render table shows.
const CheckCase kCheckCases[] = {
    {"missing parent",
     {{"child.html", "\n  {% extends 'nope.html' %}"}},
     "Template 'child.html' at line 2, column 3 extends unknown template 'nope.html'"},
    {"missing import",
     {{"index.html", "{% import 'm.html' as m %}"}},
     "Template 'index.html' at line 1, column 1 imports unknown template 'm.html'"},
    {"missing from-import template",
     {{"index.html", "x{% from 'm.html' import a %}"}},
     "Template 'index.html' at line 1, column 2 imports unknown template 'm.html'"},
    {"missing imported macro",
     {{"m.html", "{% macro a() %}{% endmacro %}"}, {"index.html", "{% from 'm.html' import a, b %}"}},
     "Template 'index.html' at line 1, column 1 imports unknown macro 'b' from 'm.html'"},
    {"two-template cycle",
     {{"a.html", "{% extends 'b.html' %}"}, {"b.html", "{% extends 'a.html' %}"}},
     "Templates extend each other in a cycle: a.html -> b.html -> a.html"},
    {"self cycle",
     {{"a.html", "{% extends 'a.html' %}"}},
     "Templates extend each other in a cycle: a.html -> a.html"},
    {"cycle behind a tail",
     {{"x.html", "{% extends 'y.html' %}"}, {"y.html", "{% extends 'z.html' %}"},
      {"z.html", "{% extends 'y.html' %}"}},
     "Templates extend each other in a cycle: y.html -> z.html -> y.html"},
    {"consistent chain and shared parent",
     {{"base.html", "b"}, {"a.html", "{% extends 'base.html' %}"}, {"c.html", "{% extends 'a.html' %}"},
      {"d.html", "{% extends 'base.html' %}{% import 'm.html' as m %}"},
      {"m.html", "{% macro x() %}{% endmacro %}"}},
     ""},
    {"missing include is not a load error", {{"index.html", "{% include 'later.html' %}"}}, ""},
};

TEST(CheckErrors, ExtendsAndImportsMustResolveWithoutCycles) {
  for (const CheckCase& c : kCheckCases) {
    SCOPED_TRACE(c.label);
    const TemplateSet set = make_set(c.sources);
    const auto error = set.check();
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed message only when the expectation fails, so the empty
      // optional is not dereferenced on success.
      EXPECT_FALSE(error.has_value()) << *error;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, c.want);
    }
  }
}

// The order of the sources matters, since the test takes the name to render from the first entry;
// the others serve as parents, modules or includes.
struct RenderErrorCase {
  std::string_view label;
  Sources sources;  // the first one is rendered
  std::string_view context;
  std::string_view want;
};

const RenderErrorCase kRenderErrorCases[] = {
    {"undefined name", {{"t.html", "x{{ nope }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 5: 'nope' is undefined"},
    {"undefined attribute", {{"t.html", "{{ user.age }}"}}, R"({"user":{}})",
     "Failed to render 't.html' at 't.html' line 1, column 8: 'user' has no attribute 'age'"},
    {"attribute of undefined", {{"t.html", "{{ user.age }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 8: 'user' is undefined"},
    {"undefined index", {{"t.html", "{{ xs[2] }}"}}, R"({"xs":[1]})",
     "Failed to render 't.html' at 't.html' line 1, column 6: 'xs' has no item 2"},
    {"undefined in a condition", {{"t.html", "{% if nope %}{% endif %}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 7: 'nope' is undefined"},
    {"undefined loop source", {{"t.html", "{% for x in nope %}{% endfor %}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 13: 'nope' is undefined"},
    {"filter on undefined", {{"t.html", "{{ nope|upper }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 4: 'nope' is undefined"},
    {"error inside an imported macro",
     {{"index.html", "{% import 'macros.html' as m %}{{ m.btn('x') }}"},
      {"macros.html", "{% macro btn(label) %}\n{{ labl }}{% endmacro %}"}},
     "",
     "Failed to render 'index.html' at 'macros.html' line 2, column 4, in macro 'btn': 'labl' is "
     "undefined"},
    {"error inside the parent",
     {{"child.html", "{% extends 'base.html' %}"}, {"base.html", "{% block b %}{% endblock %}\n{{ nope }}"}},
     "", "Failed to render 'child.html' at 'base.html' line 2, column 4: 'nope' is undefined"},
    {"error inside an overriding block",
     {{"child.html", "{% extends 'base.html' %}\n{% block b %}{{ nope }}{% endblock %}"},
      {"base.html", "{% block b %}{% endblock %}"}},
     "", "Failed to render 'child.html' at 'child.html' line 2, column 17: 'nope' is undefined"},
    {"parent missing at render time", {{"child.html", "{% extends 'gone.html' %}"}}, "",
     "Failed to render 'child.html' at 'child.html' line 1, column 1: parent template 'gone.html' not "
     "found"},
    {"include missing", {{"t.html", "ab{% include 'gone.html' %}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 3: included template 'gone.html' not found"},
    {"endless macro recursion", {{"t.html", "{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 20, in macro 'm': includes, macro calls "
     "and super() nested too deeply (more than 32)"},
    {"endless include recursion", {{"t.html", "{% include 't.html' %}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 1: includes, macro calls and super() "
     "nested too deeply (more than 32)"},
    {"division by zero", {{"t.html", "{{ 1 // 0 }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 9: division by zero"},
    {"modulo by zero", {{"t.html", "{{ 1.5 % 0 }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 10: division by zero"},
    {"integer overflow", {{"t.html", "{{ 9223372036854775807 + 1 }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 26: integer overflow"},
    {"loop over a string", {{"t.html", "{% for c in 'abc' %}{% endfor %}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 13: cannot loop over string"},
    {"call of a value", {{"t.html", "{{ name() }}"}}, R"({"name":"x"})",
     "Failed to render 't.html' at 't.html' line 1, column 8: 'name' is not a macro"},
    {"super outside a block", {{"t.html", "{{ super() }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 9: super() called outside a block that "
     "has a parent block"},
    {"super in a block without parent", {{"t.html", "{% block b %}{{ super() }}{% endblock %}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 22: super() called outside a block that "
     "has a parent block"},
    {"loop written out", {{"t.html", "{% for x in xs %}{{ loop }}{% endfor %}"}}, R"({"xs":[1]})",
     "Failed to render 't.html' at 't.html' line 1, column 21: cannot write a loop as text"},
    {"ordering mixed types", {{"t.html", "{{ 1 < 'a' }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 8: cannot compare integer with string"},
    {"arithmetic on a string", {{"t.html", "{{ 'a' + 1 }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 10: cannot apply '+' to string and integer"},
    {"too many macro arguments", {{"t.html", "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 39: too many positional arguments for "
     "macro 'm'"},
    {"unknown macro keyword", {{"t.html", "{% macro m(a) %}{% endmacro %}{{ m(b=1) }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 38: macro 'm' has no parameter 'b'"},
    {"missing module macro",
     {{"t.html", "{% import 'm.html' as m %}{{ m.nope() }}"}, {"m.html", ""}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 31: 'm' has no attribute 'nope'"},
    {"length of a number", {{"t.html", "{{ 3|length }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 6: integer has no length"},
    {"odd of a string", {{"t.html", "{{ 'a' is odd }}"}}, "",
     "Failed to render 't.html' at 't.html' line 1, column 11: test 'odd' needs an integer, got string"},
};

TEST(RenderErrors, OneLineNamingWhereAndWhy) {
  for (const RenderErrorCase& c : kRenderErrorCases) {
    SCOPED_TRACE(c.label);
    // No check() runs before rendering, so a missing parent, which check() would have found, has
    // to be reported by render() itself.
    const TemplateSet set = make_set(c.sources);
    const RenderResult result = set.render(c.sources.front().first, parse_context(std::string(c.context)));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want);
  }
}

// An unknown name has no source position, so the message is shorter and lacks the "Failed to
// render" prefix. A set without templates must give the same kind of answer.
TEST(RenderErrors, MissingTemplate) {
  const TemplateSet set = make_set({{"index.html", "x"}});
  const RenderResult result = set.render("nope.html", nlohmann::json::object());
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Template 'nope.html' not found");
  EXPECT_EQ(TemplateSet().render("index.html", nlohmann::json::object()).error(),
            "Template 'index.html' not found");
}

TEST(RenderErrors, DescriptionStaysOnOneLine) {
  // The line break in the template name would split the message in two, so it has to appear as a
  // space.
  const TemplateSet set = make_set({{"odd\nname.html", "{{ nope }}"}});
  const RenderResult result = set.render("odd\nname.html", nlohmann::json::object());
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(result.error().find('\n'), std::string::npos) << result.error();
  EXPECT_TRUE(result.error().starts_with("Failed to render 'odd name.html'")) << result.error();
}

TEST(RenderErrors, RunawayWorkIsStopped) {
  nlohmann::json context = {{"xs", nlohmann::json::array()}};
  // Four nested loops over 100 items ask for 100 * 100 * 100 * 100 = 100 million passes, far
  // beyond the 4000000 steps allowed.
  for (int i = 0; i < 100; ++i) context["xs"].push_back(i);
  // Each template grows without nesting deeper than 32, so that the work or size limit is what
  // stops it. In grow.html the text doubles per call, and 2^27 bytes exceed the 67108864 allowed,
  // so at most 27 doublings are needed. In fanout.html the calls go from 30 down to 0, just 31
  // levels, but two calls per level would add up to 2^31 - 1. The replace.html case reaches the
  // size limit through a filter instead of the ~ operator.
  const TemplateSet set = make_set({
      {"loops.html", "{% for a in xs %}{% for b in xs %}{% for c in xs %}{% for d in xs %}"
                     "{{ d }}{% endfor %}{% endfor %}{% endfor %}{% endfor %}"},
      {"grow.html", "{% macro m(s) %}{{ m(s ~ s) }}{% endmacro %}{{ m('x') }}"},
      {"fanout.html", "{% macro m(n) %}{% if n > 0 %}{{ m(n - 1) }}{{ m(n - 1) }}{% endif %}"
                      "{% endmacro %}{{ m(30) }}"},
      {"replace.html", "{% macro m(s) %}{{ m(s|replace('', s)) }}{% endmacro %}{{ m('ab') }}"},
  });
  const struct {
    std::string_view name;
    std::string_view why;
  } kCases[] = {
      {"loops.html", "the template does too much work (more than 4000000 steps)"},
      {"grow.html", "the output is too large (more than 67108864 bytes)"},
      {"fanout.html", "the template does too much work (more than 4000000 steps)"},
      {"replace.html", "the output is too large (more than 67108864 bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RenderResult result = set.render(c.name, context);
    EXPECT_FALSE(result.has_value());
    // The start and the end of the message are compared, leaving open the exact position at which
    // the limit strikes.
    EXPECT_TRUE(result.error().starts_with("Failed to render '" + std::string(c.name) + "' at "))
        << result.error();
    EXPECT_TRUE(result.error().ends_with(c.why)) << result.error();
  }
}

// Random soups of template fragments: every one must come back as a value, either a
// template or a syntax error, and render to output or to a one-line failure.
TEST(HostileInput, FragmentSoupAlwaysYieldsAValue) {
  // Bare delimiters and half expressions mostly produce syntax errors, while the complete tags
  // near the end give a soup a fair chance to parse. Several fragments include, extend or import
  // 't.html', the very template being built, so rendering must also end when a template refers to
  // itself.
  constexpr std::string_view kFragments[] = {
      "{{", "}}", "{%", "%}", "{#", "#}", "-", " ", "\n", "\xC3\xA9", "if ", "elif ", "else",
      "endif", "for ", "endfor", " in ", "xs", "x", "loop.index", "loop", "set ", " = ", "block ",
      "endblock", "b", "macro ", "endmacro", "m", "(", ")", "[", "]", ",", ".", "|e", "|safe",
      "|default('d')", "|join('-')", "|length", "|replace('', x)", " ~ ", " + ", " // ", " % ",
      " and ", " or ", "not ", " is defined", " == ", " < ", "'a'", "\"<&>\"", "1", "0", "-1",
      "2.5", "none", "super()", "m()", "m(m())", "include 't.html'", "extends 't.html'",
      "import 't.html' as t", "from 't.html' import m", "t.m()", "raw", "endraw", "{% raw %}",
      "{% endraw %}", "{% macro m() %}", "{% endmacro %}", "{{ m() }}", "{% for x in xs %}",
      "{% endfor %}", "{% if x %}", "{% endif %}", "{% block b %}", "{% endblock %}",
  };
  constexpr std::size_t kCount = std::size(kFragments);
  // The standard fixes the sequence of this generator for a given seed, so every run tries the
  // same 3000 soups. The plain remainder keeps that true across platforms, whereas the results of
  // the standard distributions depend on the library.
  std::mt19937 random(20240601);
  // The outer list becomes an object because each element is a pair led by a string; the inner
  // list has no such pairs and becomes an array.
  const nlohmann::json context = {{"x", 1}, {"xs", {1, 2, "<"}}};
  std::size_t parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string source;
    const std::size_t pieces = 1 + random() % 40;
    for (std::size_t i = 0; i < pieces; ++i) source += kFragments[random() % kCount];
    // The full source is traced, so a failing soup can be copied from the test output.
    SCOPED_TRACE(source);
    // A new set per round keeps templates from earlier rounds out of this one, and 't.html' is
    // therefore the one template that a render error can name.
    TemplateSet set;
    const auto syntax = set.add("t.html", source);
    if (syntax) {
      EXPECT_TRUE(syntax->starts_with("Syntax error in 't.html' at line ")) << *syntax;
      EXPECT_EQ(syntax->find('\n'), std::string::npos);
      continue;
    }
    ++parsed;
    const RenderResult result = set.render("t.html", context);
    if (!result.has_value()) {
      EXPECT_TRUE(result.error().starts_with("Failed to render 't.html' at 't.html' line ")) << result.error();
      EXPECT_EQ(result.error().find('\n'), std::string::npos);
    }
  }
  // The soup must reach the renderer often enough to mean something.
  EXPECT_GT(parsed, 300u);
}

}  // namespace
}  // namespace drovik_tramet_ui::templates
