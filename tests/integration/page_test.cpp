// The admin page through the binary: the mount prefix, HEAD, render failures, and loading the
// templates at start-up. Tests that need templates of their own point the build's linked
// template directory at a temporary one; only this suite uses it, and its cases run one after
// the other in one process, so they never see each other's directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace drovik_tramet_ui::testing_support {
namespace {

namespace fs = std::filesystem;

// The value of the page's base-path meta element, as written in the HTML.
std::optional<std::string> meta_base_path(const std::string& html) {
  // The raw string ends with the attribute's opening quote, so the value starts right behind the
  // match.
  constexpr std::string_view open = R"(<meta name="base-path" content=")";
  const std::size_t at = html.find(open);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + open.size();
  const std::size_t end = html.find('"', from);
  // The first literal quote ends the value, because a quote inside it is written as &quot;. The
  // element must close right there: another attribute or a " />" ending gives nullopt, so a
  // changed page fails the comparison instead of passing by accident.
  if (end == std::string::npos || html.compare(end, 2, "\">") != 0) return std::nullopt;
  return html.substr(from, end - from);
}

struct PrefixCase {
  const char* name;
  std::string headers;  // raw header lines
  std::string written;  // base_path as the page writes it, HTML-escaped
  // GoogleTest calls this to show the parameter of a failing row; without it the struct would be
  // printed as raw bytes.
  friend void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }
};

class MountPrefix : public SharedService<MountPrefix, testing::TestWithParam<PrefixCase>> {};

TEST_P(MountPrefix, ReachesThePageEscaped) {
  auto r = get(service_->socket_path(), "/", GetParam().headers);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8");
  // The length counts octets of the escaped page, so it also catches a length taken before the
  // prefix was filled in.
  EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
  EXPECT_NE(r->body.find("Tramet Admin Panel"), std::string::npos);
  // An empty optional never equals a string, so a page without the element fails even in the rows
  // that expect an empty prefix.
  EXPECT_EQ(meta_base_path(r->body), GetParam().written);
}

// Trailing slashes go first, then the rest is HTML-escaped, slashes included: "/admin//" becomes
// "/admin" and is written as "&#x2F;admin". A value with an octet of 0x80 or above counts as no
// prefix at all, while a tab or a space passes through. When adding rows, remember that a \x
// escape swallows each hex digit that follows it.
const PrefixCase kPrefixCases[] = {
    {"Absent", "", ""},
    {"TrailingSlashRemoved", "x-forwarded-prefix: /admin/\r\n", "&#x2F;admin"},
    {"AllTrailingSlashesRemoved", "x-forwarded-prefix: /admin//\r\n", "&#x2F;admin"},
    {"RootIsEmpty", "x-forwarded-prefix: /\r\n", ""},
    {"OnlySlashesIsEmpty", "x-forwarded-prefix: ///\r\n", ""},
    {"TwoSegments", "x-forwarded-prefix: /a/b\r\n", "&#x2F;a&#x2F;b"},
    {"SpaceKept", "x-forwarded-prefix: /my admin\r\n", "&#x2F;my admin"},
    {"NotPercentDecoded", "x-forwarded-prefix: /my%20admin\r\n", "&#x2F;my%20admin"},
    {"TabAllowed", "x-forwarded-prefix: /a\tb\r\n", "&#x2F;a\tb"},
    {"HighByteGivesEmpty", "x-forwarded-prefix: /caf\xC3\xA9\r\n", ""},
    {"LoneHighByteGivesEmpty", "x-forwarded-prefix: /a\x80\r\n", ""},
    {"FirstHeaderCounts", "X-Forwarded-Prefix: /first\r\nx-forwarded-prefix: /second\r\n",
     "&#x2F;first"},
    {"MarkupEscaped", "x-forwarded-prefix: /a<b>\"c'&d\r\n",
     "&#x2F;a&lt;b&gt;&quot;c&#x27;&amp;d"},
};

// The row names become part of the test names, so they must be unique and must not contain spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(Headers, MountPrefix, testing::ValuesIn(kPrefixCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Page, HeadMatchesGet) {
  Service service;
  auto g = get(service.socket_path(), "/?x=1");
  ASSERT_TRUE(g);
  // The head of this answer announces a length although no body follows, which a reader can't tell
  // from the head alone; hence the extra argument.
  auto h = round_trip(service.socket_path(), "HEAD / HTTP/1.1\r\nconnection: close\r\n\r\n", true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("content-type"), "text/html; charset=utf-8");
  // The expected length comes from the GET above, whose query must make no difference to the page.
  EXPECT_EQ(h->header("content-length"), std::to_string(g->body.size()));
  EXPECT_EQ(h->body, "");
}

// Runs the linked-template build of the service on `dir` (any path; it need not exist).
class LinkedTemplates {
 public:
  // Creating a symlink fails if the name is taken, so a leftover link goes first. The removal
  // takes away the link, not the directory behind it, and its error is ignored because there may
  // be nothing to remove. The creation throws on failure, so a test can't run on the wrong
  // templates.
  explicit LinkedTemplates(const std::string& dir) {
    const std::string link = linked_templates_dir();
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_directory_symlink(dir, link);
  }
  // Uses the overload with an error code, since an exception leaving a destructor would end the
  // whole test process.
  ~LinkedTemplates() {
    std::error_code ec;
    fs::remove(linked_templates_dir(), ec);
  }
};

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends and is
  // complete before a service started afterwards reads it.
  std::ofstream(path, std::ios::binary) << text;
}

Service::Options linked() {
  Service::Options o;
  o.binary = linked_templates_binary();
  return o;
}

TEST(LoadedTemplates, MissingIndexIs500AndServiceGoesOn) {
  TempDir dir;
  write(dir.path() + "/other.html", "x");
  // The order of the declarations matters here and in the tests below: the link must be in place
  // before the service loads its templates, and destruction runs backwards, so the service goes
  // before the link and the link before the directory.
  LinkedTemplates link(dir.path());
  Service service(linked());
  EXPECT_NE(service.process().stdout_text().find("INFO drovik_tramet_ui: Loaded 1 templates\n"),
            std::string::npos);
  // The second round shows that a failed render leaves nothing behind that changes the next
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto r = get(service.socket_path(), "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "Template error: Template 'index.html' not found");
  }
  auto health = get(service.socket_path(), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(LoadedTemplates, MissingDirectoryLoadsNothing) {
  TempDir dir;
  // A symlink may point to a path that doesn't exist, so the service finds a dangling link here.
  // That counts as zero templates and is no start-up error; only the request for the page fails.
  LinkedTemplates link(dir.path() + "/does-not-exist");
  Service service(linked());
  EXPECT_NE(service.process().stdout_text().find("Loaded 0 templates"), std::string::npos);
  auto r = get(service.socket_path(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Template error: Template 'index.html' not found");
}

TEST(LoadedTemplates, RenderFailureNamesTheTemplate) {
  TempDir dir;
  // The template parses, so start-up succeeds, and the first expression can be rendered. The
  // unknown variable on the second line fails only at the request, and the text rendered until
  // then must not show up in the answer.
  write(dir.path() + "/index.html", "<p>{{ base_path }}</p>\n{{ not_given }}\n");
  LinkedTemplates link(dir.path());
  Service service(linked());
  auto r = get(service.socket_path(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the reason that follows is left open.
  EXPECT_EQ(r->body.rfind("Template error: Failed to render 'index.html'", 0), 0u) << r->body;
  EXPECT_EQ(r->body.find('\n'), std::string::npos) << "one line only";
}

TEST(LoadedTemplates, PartialsAndInheritanceFromSubdirectories) {
  TempDir dir;
  write(dir.path() + "/index.html",
        "{% extends \"layout/base.html\" %}{% block body %}[{% include \"partials/nav.html\" %}]"
        "{% endblock %}");
  write(dir.path() + "/layout/base.html", "<main>{% block body %}{% endblock %}</main>");
  write(dir.path() + "/partials/nav.html", "<nav>{{ base_path }}</nav>");
  // This text would be a syntax error in a template. The service starts and counts three, so the
  // file was neither parsed nor counted.
  write(dir.path() + "/notes.txt", "{{ not a template");
  LinkedTemplates link(dir.path());
  Service service(linked());
  EXPECT_NE(service.process().stdout_text().find("Loaded 3 templates"), std::string::npos);
  auto r = get(service.socket_path(), "/", "x-forwarded-prefix: /p\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The parent supplies <main>, the child's block the brackets, and the included partial the
  // <nav>. The prefix thus reaches a template two steps away from the page, and it is still
  // escaped there.
  EXPECT_EQ(r->body, "<main>[<nav>&#x2F;p</nav>]</main>");
}

TEST(LoadedTemplates, EditsWhileRunningChangeNothing) {
  TempDir dir;
  write(dir.path() + "/index.html", "first");
  LinkedTemplates link(dir.path());
  Service service(linked());
  // Both changes come after the service is up and before the first request, so reading the file on
  // demand would give "second" or an error.
  write(dir.path() + "/index.html", "second");
  fs::remove(dir.path() + "/index.html");
  auto r = get(service.socket_path(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "first");
}

TEST(LoadedTemplates, BrokenTemplateStopsStartup) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  // The first two rows fail to parse. The last two are well formed but name a template that
  // doesn't exist, so references have to be resolved at load time and not at the first request.
  const Case cases[] = {
      {"SyntaxError", "index.html", "<p>{% if %}</p>"},
      {"UnclosedBlock", "partials/x.html", "{% for a in b %}"},
      {"MissingParent", "index.html", "{% extends \"nowhere.html\" %}"},
      {"MissingImport", "index.html", "{% import \"macros.html\" as m %}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir sockets;
    write(dir.path() + "/" + c.file, c.text);
    LinkedTemplates link(dir.path());
    // Started as a plain process because it is expected to exit by itself. Waiting for the exit
    // first means that the output checked below is complete.
    Process p({.binary = linked_templates_binary(),
               .env = {{"DROVIK_SOCKET_DIR", sockets.path()}, {"NO_COLOR", "1"}}});
    EXPECT_EQ(p.wait(), 101);
    EXPECT_NE(p.stdout_text().find("Starting Drovik Tramet UI"), std::string::npos);
    EXPECT_NE(p.stderr_text().find("Failed to load templates: "), std::string::npos)
        << p.stderr_text();
    struct stat st{};
    // lstat doesn't follow links, so a dangling symlink at this path would count as something
    // created, too.
    EXPECT_NE(::lstat((sockets.path() + "/drovik_tramet/ui.sock").c_str(), &st), 0)
        << "no socket may be created";
  }
}

TEST(LoadedTemplates, ExtendsCycleStopsStartup) {
  TempDir dir;
  TempDir sockets;
  // The two files extend each other. There is no index.html, but that alone doesn't stop a start,
  // as the first test of this group shows, so the exit is due to the cycle.
  write(dir.path() + "/a.html", "{% extends \"b.html\" %}");
  write(dir.path() + "/b.html", "{% extends \"a.html\" %}");
  LinkedTemplates link(dir.path());
  Process p({.binary = linked_templates_binary(),
             .env = {{"DROVIK_SOCKET_DIR", sockets.path()}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(p.wait(), 101);
  EXPECT_NE(p.stderr_text().find("cycle"), std::string::npos) << p.stderr_text();
}

}  // namespace
}  // namespace drovik_tramet_ui::testing_support
