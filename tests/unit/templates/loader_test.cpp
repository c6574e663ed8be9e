/*
 * Writes small template trees to a temporary directory, runs load_templates on them and checks the
 * resulting set or the error text. The fixture gives each test a fresh root, write() fills it with
 * files, and the teardown removes it again. Tests that load successfully go on to query the set by
 * relative path, and some render from it to show that the content arrived as well as the name.
 */
#include "templates/template_set.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace drovik_tramet_ui::templates {
namespace {

namespace fs = std::filesystem;
using testing::output_of;

class LoadTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; pattern holds
    // the real directory name only after the call.
    std::string pattern = (fs::temp_directory_path() / "tramet-templates-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The error_code overloads report failure without throwing, which matters because locked.html
    // does not exist in most of these tests.
    std::error_code ec;
    fs::permissions(root_ / "locked.html", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  void write(const std::string& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a following load reads it. Writing the same path again replaces the old content.
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path root_;
};

TEST_F(LoadTemplates, MissingDirectoryGivesAnEmptySet) {
  const LoadResult result = load_templates(root_ / "does-not-exist");
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.templates.size(), 0u);
  EXPECT_EQ(result.templates.render("index.html", nlohmann::json::object()).error(),
            "Template 'index.html' not found");
}

TEST_F(LoadTemplates, DirectoryWithoutTemplatesGivesAnEmptySet) {
  // This source has an unclosed tag, so the load would fail if files without the .html ending were
  // parsed.
  write("readme.txt", "{{ broken");
  write("sub/style.css", "body {}");
  const LoadResult result = load_templates(root_);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.templates.size(), 0u);
}

TEST_F(LoadTemplates, NamesByRelativePathAtAnyDepth) {
  write("index.html", "{% include 'partials/nav.html' %}");
  write("partials/nav.html", "nav");
  write("deep/a/b/c.html", "c");
  // A directory whose own name ends in .html is searched like any other and does not become a
  // template itself.
  write("dir.html/inner.html", "inner");
  write("notes.txt", "{{ not loaded");
  write("page.html.bak", "{{ not loaded");
  const LoadResult result = load_templates(root_);
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  EXPECT_EQ(result.templates.size(), 4u);
  EXPECT_TRUE(result.templates.contains("index.html"));
  EXPECT_TRUE(result.templates.contains("partials/nav.html"));
  EXPECT_TRUE(result.templates.contains("deep/a/b/c.html"));
  EXPECT_TRUE(result.templates.contains("dir.html/inner.html"));
  EXPECT_FALSE(result.templates.contains("dir.html"));
  EXPECT_EQ(output_of(result.templates.render("index.html", nlohmann::json::object())), "nav");
}

// A link given as the root is followed, unlike directory links met below the root, which the next
// test covers.
TEST_F(LoadTemplates, ResolvesASymbolicLinkToTheDirectory) {
  write("real/index.html", "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  const LoadResult result = load_templates(root_ / "link");
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  EXPECT_EQ(result.templates.size(), 1u);
  EXPECT_EQ(output_of(result.templates.render("index.html", nlohmann::json::object())), "real");
}

TEST_F(LoadTemplates, FollowsFileLinksButNotDirectoryLinks) {
  write("index.html", "i");
  write("outside/other.html", "o");
  fs::create_symlink(root_ / "outside" / "other.html", root_ / "linked.html");
  fs::create_directory_symlink(root_, root_ / "loop");  // a cycle if it were followed
  fs::create_symlink(root_ / "gone.html", root_ / "dangling.html");
  const LoadResult result = load_templates(root_);
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  EXPECT_TRUE(result.templates.contains("linked.html"));
  EXPECT_TRUE(result.templates.contains("outside/other.html"));
  EXPECT_FALSE(result.templates.contains("loop/index.html"));
  EXPECT_FALSE(result.templates.contains("dangling.html"));
  // The three are index.html, outside/other.html and linked.html; the dangling link is skipped
  // without an error.
  EXPECT_EQ(result.templates.size(), 3u);
}

TEST_F(LoadTemplates, SyntaxErrorFailsTheLoad) {
  write("index.html", "fine");
  write("partials/bad.html", "ok\n  {% if %}");
  const LoadResult result = load_templates(root_);
  ASSERT_TRUE(result.error.has_value());
  // In the second line, two spaces, the tag opener, a space, if and another space fill columns 1
  // to 8, so the unexpected closer sits at column 9. The valid index.html does not rescue the
  // load.
  EXPECT_EQ(*result.error,
            "Syntax error in 'partials/bad.html' at line 2, column 9: expected an expression, got '%}'");
}

// Each step adds the file the previous error named, and each load reads the directory afresh. Once
// layout.html exists the complaint moves on to its own import, and with macros.html present the
// third load succeeds.
TEST_F(LoadTemplates, UnresolvedExtendsOrImportFailsTheLoad) {
  write("index.html", "{% extends 'layout.html' %}");
  LoadResult result = load_templates(root_);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(*result.error, "Template 'index.html' at line 1, column 1 extends unknown template 'layout.html'");

  write("layout.html", "{% import 'macros.html' as m %}");
  result = load_templates(root_);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(*result.error, "Template 'layout.html' at line 1, column 1 imports unknown template 'macros.html'");

  write("macros.html", "{% macro m() %}{% endmacro %}");
  result = load_templates(root_);
  EXPECT_FALSE(result.error.has_value()) << *result.error;
  EXPECT_EQ(result.templates.size(), 3u);
}

TEST_F(LoadTemplates, ExtendsCycleFailsTheLoad) {
  write("a.html", "{% extends 'sub/b.html' %}");
  write("sub/b.html", "{% extends 'a.html' %}");
  const LoadResult result = load_templates(root_);
  ASSERT_TRUE(result.error.has_value());
  // The path repeats its first name at the end to show where the cycle closes.
  EXPECT_EQ(*result.error, "Templates extend each other in a cycle: a.html -> sub/b.html -> a.html");
}

TEST_F(LoadTemplates, UnreadableFileFailsTheLoad) {
  // Root can read a file whatever its mode bits say, so the expected failure would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "file permissions do not stop root from reading";
  write("locked.html", "secret");
  fs::permissions(root_ / "locked.html", fs::perms::none);
  const LoadResult result = load_templates(root_);
  ASSERT_TRUE(result.error.has_value());
  // Only the prefix is compared, because the reason after it is left open by this test.
  EXPECT_TRUE(result.error->starts_with("Failed to read template 'locked.html': ")) << *result.error;
}

TEST_F(LoadTemplates, EditsAfterLoadingChangeNothing) {
  write("index.html", "before");
  const LoadResult result = load_templates(root_);
  ASSERT_FALSE(result.error.has_value());
  // The file is first changed and then deleted, so output of "before" shows that rendering uses
  // what was loaded and does not go back to disk.
  write("index.html", "after");
  fs::remove(root_ / "index.html");
  EXPECT_EQ(output_of(result.templates.render("index.html", nlohmann::json::object())), "before");
}

}  // namespace
}  // namespace drovik_tramet_ui::templates
