// In-memory template sets for the engine's tests.
#ifndef TRAMET_UI_TESTS_UNIT_TEMPLATES_TEST_SUPPORT_HPP_
#define TRAMET_UI_TESTS_UNIT_TEMPLATES_TEST_SUPPORT_HPP_

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "templates/template_set.hpp"

namespace drovik_tramet_ui::templates::testing {

using Sources = std::vector<std::pair<std::string, std::string>>;

// Adds every (name, source) pair, failing the test on a syntax error.
inline TemplateSet make_set(const Sources& sources) {
  TemplateSet set;
  for (const auto& [name, source] : sources) {
    const auto error = set.add(name, source);
    EXPECT_FALSE(error.has_value()) << *error;
  }
  return set;
}

// The output of a render, or "error: " and the description when it failed: compared with an
// expected output, a failure shows why.
inline std::string output_of(const RenderResult& result) {
  return result ? *result : "error: " + result.error();
}

inline nlohmann::json parse_context(const std::string& context) {
  return context.empty() ? nlohmann::json::object() : nlohmann::json::parse(context);
}

}  // namespace drovik_tramet_ui::templates::testing

#endif  // TRAMET_UI_TESTS_UNIT_TEMPLATES_TEST_SUPPORT_HPP_
