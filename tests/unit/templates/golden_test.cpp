// Golden cases: data/<case>/templates/ is loaded as a template directory, "index.html" is
// rendered with data/<case>/context.json and compared with data/<case>/expected.html.
#include "templates/template_set.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drovik_tramet_ui::templates {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, so the comparison is byte for byte. A file that cannot
// be opened reads as an empty string; for context.json the JSON parser then throws.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs while the tests are being registered, before any of them starts. Directory iteration has no
// fixed order, so sorting keeps the test order stable. A new directory under the data path becomes
// a new test without a code change.
std::vector<std::string> golden_cases() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(TEMPLATES_TEST_DATA_DIR)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, RendersExpectedFile) {
  const fs::path dir = fs::path(TEMPLATES_TEST_DATA_DIR) / GetParam();
  const LoadResult loaded = load_templates(dir / "templates");
  ASSERT_FALSE(loaded.error.has_value()) << *loaded.error;
  const nlohmann::json context = nlohmann::json::parse(read_all(dir / "context.json"));
  const RenderResult result = loaded.templates.render("index.html", context);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, read_all(dir / "expected.html"));
}

INSTANTIATE_TEST_SUITE_P(Data, Golden, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // requires unique names. A directory "a-b" becomes "a_b", so a second
                           // one called "a_b" would clash.
                           std::string name = info.param;
                           for (char& c : name) {
                             // The cast matters for non-ASCII names, since isalnum is undefined
                             // for negative values other than EOF.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The admin page the service ships.
class AdminPage : public ::testing::Test {
 protected:
  // The page is loaded once and shared by the tests of this fixture, which only render from it and
  // do not change the set.
  static void SetUpTestSuite() {
    LoadResult loaded = load_templates(TEMPLATES_PAGE_DIR);
    ASSERT_FALSE(loaded.error.has_value()) << *loaded.error;
    set_ = new TemplateSet(std::move(loaded.templates));
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }
  // Supplies base_path and nothing else, so a page that starts to use another variable without a
  // default fails as undefined.
  static RenderResult render(const std::string& base_path) {
    return set_->render("index.html", nlohmann::json{{"base_path", base_path}});
  }
  static TemplateSet* set_;
};

TemplateSet* AdminPage::set_ = nullptr;

TEST_F(AdminPage, RendersWithOnlyTheBasePath) {
  const RenderResult result = render("/admin");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_NE(result->find("<title>Tramet Admin Panel</title>"), std::string::npos);
  EXPECT_NE(result->find("<meta name=\"base-path\" content=\"&#x2F;admin\">"), std::string::npos);
  // The status script is loaded by the page's own code from the checked prefix, so a forged
  // prefix can never name another host in a script src.
  EXPECT_EQ(result->find("<script src=\"&#x2F;admin/static/js/connection-status.js\"></script>"),
            std::string::npos);
  // This text shows that the address is put together by script in the browser and not by the
  // template.
  EXPECT_NE(result->find("base + \"/static/js/connection-status.js\""), std::string::npos);
  EXPECT_NE(result->find("<button id=\"status-dot\" class=\"status-dot\""), std::string::npos);
  EXPECT_NE(result->find("<span id=\"status-label\""), std::string::npos);
  EXPECT_NE(result->find("startConnectionStatusPoller("), std::string::npos);
  EXPECT_NE(result->find("\"/v1/models\""), std::string::npos);
  EXPECT_NE(result->find("popover-body"), std::string::npos);
}

// An empty prefix is a defined value, so it must render as an empty attribute and not be treated
// as missing.
TEST_F(AdminPage, EmptyBasePathAtTheRoot) {
  const RenderResult result = render("");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_NE(result->find("<meta name=\"base-path\" content=\"\">"), std::string::npos);
  EXPECT_NE(result->find("base + \"/static/js/connection-status.js\""), std::string::npos);
}

TEST_F(AdminPage, BasePathIsEscapedEverywhere) {
  const std::string hostile = "/x\"><script>alert('1')</script>";
  const RenderResult result = render(hostile);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The raw text must be absent from the whole page, not just from the meta tag. The escaped form
  // is then required as well, because the first two checks would also pass if the value were
  // dropped.
  EXPECT_EQ(result->find(hostile), std::string::npos);
  EXPECT_EQ(result->find("<script>alert"), std::string::npos);
  EXPECT_NE(result->find("&#x2F;x&quot;&gt;&lt;script&gt;alert(&#x27;1&#x27;)&lt;&#x2F;script&gt;"),
            std::string::npos);
}

// A missing value must stop the render instead of quietly producing a page with an empty prefix.
TEST_F(AdminPage, NeedsTheBasePath) {
  const RenderResult result = set_->render("index.html", nlohmann::json::object());
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().ends_with("'base_path' is undefined")) << result.error();
}

}  // namespace
}  // namespace drovik_tramet_ui::templates
