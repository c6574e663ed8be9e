// The template lexer, parser and renderer.
//
// The input is up to three parts separated by NUL bytes: the source of "page.html", the source
// of "base.html" (so that extends, include, import and macros across templates are reached)
// and a JSON context. Each part is lexed on its own, both are added to one set, and when the
// set checks out "page.html" is rendered with the context. Failures must be one-line texts;
// nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/lexer.hpp"
#include "templates/template_set.hpp"

namespace {

using namespace drovik_tramet_ui::templates;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz_templates: %s: %s\n", what, text.c_str());
  std::abort();
}

void expect_one_line(const char* what, const std::string& text) {
  if (text.empty() || text.find('\n') != std::string::npos) fail(what, text);
}

std::vector<std::string_view> split(std::string_view input, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  return out;
}

const nlohmann::json& default_context() {
  static const nlohmann::json context = nlohmann::json::parse(R"({
    "base_path": "/admin", "title": "<b>T&amp;</b>", "n": 3, "f": 1.5, "yes": true,
    "nothing": null, "items": [1, "two", {"k": "v"}, [4]], "map": {"a": 1, "b": [true]}
  })");
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parts = split(input, 3);

  for (std::size_t i = 0; i < parts.size() && i < 2; ++i) {
    const LexResult lexed = lex(parts[i]);
    if (lexed.error) {
      expect_one_line("lexer error", lexed.error->message);
    } else if (lexed.tokens.empty() || lexed.tokens.back().kind != Token::Kind::end) {
      fail("token stream does not end in end", std::string(parts[i]));
    }
  }

  TemplateSet set;
  if (auto error = set.add("page.html", std::string(parts[0]))) {
    expect_one_line("add error", *error);
    return 0;
  }
  if (parts.size() > 1) {
    if (auto error = set.add("base.html", std::string(parts[1]))) expect_one_line("add error", *error);
  }
  if (auto problem = set.check()) {
    expect_one_line("check error", *problem);
    return 0;
  }
  nlohmann::json context = default_context();
  if (parts.size() > 2) {
    auto parsed = nlohmann::json::parse(parts[2], nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) context = std::move(parsed);
  }
  const RenderResult result = set.render("page.html", context);
  if (!result) expect_one_line("render error", result.error());
  // Rendering only reads the set: a second render gives the same output.
  const RenderResult again = set.render("page.html", context);
  if (again != result) fail("render is not repeatable", result ? *result : result.error());
  return 0;
}
