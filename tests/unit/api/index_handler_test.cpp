// The rendered-page cache: every answer is byte for byte the one rendered afresh, whatever the
// order of prefixes and however often the bounds empty the cache; the bounds hold.
#include "api/index_handler.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "templates/template_set.hpp"

namespace drovik_tramet_ui::api {
namespace {

namespace bhttp = boost::beast::http;

UiState page_state() {
  auto loaded = templates::load_templates(TEMPLATES_PAGE_DIR);
  EXPECT_FALSE(loaded.error) << *loaded.error;
  EXPECT_TRUE(loaded.templates.contains("index.html"));
  return UiState{std::make_shared<const templates::TemplateSet>(std::move(loaded.templates)),
                 std::make_shared<const std::string>("/unused")};
}

bhttp::fields with_prefix(const char* value) {
  bhttp::fields headers;
  if (value != nullptr) headers.insert("X-Forwarded-Prefix", value);
  return headers;
}

// Status line, every header in order, and the body: all the bytes a handler decides.
std::string bytes_of(const Response& res) {
  std::string out = std::to_string(res.result_int()) + "\n";
  for (const auto& field : res) {
    out.append(field.name_string()).append(": ").append(field.value()).append("\n");
  }
  return out + "\n" + res.body().text();
}

const char* const kPrefixes[] = {nullptr,    "/admin/", "/admin", "/", "/a/b", "/a<b>\"c'&d",
                                 "/caf\xC3\xA9", "/my admin", "///", "/other"};

TEST(PageCache, AnswersAreThoseRenderedAfresh) {
  const UiState state = page_state();
  // A roomy cache and one so small that it is emptied again and again.
  for (const std::size_t entries : {std::size_t{64}, std::size_t{2}}) {
    PageCache cache(entries);
    for (int round = 0; round < 3; ++round) {
      for (const char* prefix : kPrefixes) {
        const bhttp::fields headers = with_prefix(prefix);
        const Response fresh = index_handler(state, headers);
        const Response cached = index_handler(state, headers, cache);
        ASSERT_EQ(fresh.result(), bhttp::status::ok);
        EXPECT_EQ(bytes_of(cached), bytes_of(fresh))
            << "prefix " << (prefix ? prefix : "(absent)") << ", round " << round;
      }
      EXPECT_LE(cache.entries(), entries);
    }
  }
}

TEST(PageCache, EqualPrefixesShareOneEntry) {
  const UiState state = page_state();
  PageCache cache;
  for (const char* prefix : {"/admin", "/admin/", "/admin//"}) {
    (void)index_handler(state, with_prefix(prefix), cache);
  }
  for (const char* prefix : {static_cast<const char*>(nullptr), "/", "///", "/caf\xC3\xA9"}) {
    (void)index_handler(state, with_prefix(prefix), cache);
  }
  EXPECT_EQ(cache.entries(), 2u);  // "/admin" and ""
  EXPECT_NE(cache.find("/admin"), nullptr);
  EXPECT_NE(cache.find(""), nullptr);
}

TEST(PageCache, FailedRendersAreNotKept) {
  templates::TemplateSet set;
  ASSERT_FALSE(set.add("other.html", "x"));
  const UiState state{std::make_shared<const templates::TemplateSet>(std::move(set)),
                      std::make_shared<const std::string>("/unused")};
  PageCache cache;
  for (int i = 0; i < 2; ++i) {
    const Response res = index_handler(state, with_prefix("/p"), cache);
    EXPECT_EQ(res.result(), bhttp::status::internal_server_error);
    EXPECT_EQ(res.body(), "Template error: Template 'index.html' not found");
  }
  EXPECT_EQ(cache.entries(), 0u);
}

struct BoundCase {
  const char* name;
  std::size_t max_entries;
  std::size_t max_bytes;
  std::size_t page_size;
  std::size_t inserts;
};

class PageCacheBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(PageCacheBounds, NeverPassed) {
  const BoundCase& c = GetParam();
  PageCache cache(c.max_entries, c.max_bytes);
  for (std::size_t i = 0; i < c.inserts; ++i) {
    const std::string key = "/p" + std::to_string(i);
    const auto kept = cache.insert(key, std::string(c.page_size, 'x'));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->size(), c.page_size);  // handed back whether kept or not
    EXPECT_LE(cache.entries(), c.max_entries);
    EXPECT_LE(cache.bytes(), c.max_bytes);
    const bool fits = key.size() + c.page_size <= c.max_bytes && c.max_entries > 0;
    EXPECT_EQ(cache.find(key) != nullptr, fits) << key;
  }
}

const BoundCase kBoundCases[] = {
    {"ByEntries", 4, 1u << 20, 100, 50},
    {"ByBytes", 100, 1000, 300, 50},
    {"PageOverTheByteBound", 8, 1000, 2000, 5},
    {"NoEntries", 0, 1000, 10, 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, PageCacheBounds, testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many threads at once, each filling, emptying and reading its own small cache of one set:
// every answer is right, and no thread's cache passes the bounds.
TEST(PageCaches, OnePerThreadEachAnsweringRight) {
  const UiState state = page_state();
  std::vector<std::string> expected;
  for (const char* prefix : kPrefixes) {
    expected.push_back(bytes_of(index_handler(state, with_prefix(prefix))));
  }
  const PageCaches caches(3);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  std::vector<std::size_t> entries(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::size_t k = static_cast<std::size_t>(i + t) % std::size(kPrefixes);
        const Response res = index_handler(state, with_prefix(kPrefixes[k]), caches.local());
        if (bytes_of(res) != expected[k]) ++wrong[t];
      }
      entries[t] = caches.local().entries();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  for (const std::size_t n : entries) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 3u);
  }
}

// A thread gets the same cache on every call, another thread another one, and every set of
// caches its own: a page kept through one is never found through another.
TEST(PageCaches, NoCacheIsShared) {
  const PageCaches first;
  PageCache& mine = first.local();
  EXPECT_EQ(&first.local(), &mine);
  mine.insert("/kept", "page");

  PageCache* other_thread = nullptr;
  std::thread([&] { other_thread = &first.local(); }).join();
  EXPECT_NE(other_thread, &mine);

  for (int round = 0; round < 3; ++round) {
    // Sets made and dropped one after another may take the same address: none inherits the
    // pages of one that is gone.
    const auto second = std::make_unique<const PageCaches>();
    EXPECT_NE(&second->local(), &mine);
    EXPECT_EQ(second->local().find("/kept"), nullptr);
    second->local().insert("/kept", "other page");
  }
  ASSERT_NE(first.local().find("/kept"), nullptr);
  EXPECT_EQ(*first.local().find("/kept"), "page");
}

}  // namespace
}  // namespace drovik_tramet_ui::api
