/*
 * Compares the embedded asset tables with the files on disk that they were made from. Two fixture
 * tables go through the same checks of key order, contents and exact lookup, and the program's own
 * table is then held against its asset directory. files_below and entries_of bring disk and table
 * into one form, pairs of key and content, so a single equality covers names, order and bytes.
 * Small tables built in place cover the empty, unsorted and repeated cases.
 */
#include "assets/embedded.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::assets {

// Tables generated from tests/unit/assets/fixture_assets (see this folder's CMakeLists.txt).
std::span<const Asset> fixture_assets();
std::span<const Asset> fixture_assets_as_chars();
std::span<const Asset> no_assets();

namespace {

using namespace std::string_view_literals;

// NUL bytes, bytes >= 0x80, a quote, a backslash and a would-be trigraph.
constexpr std::string_view kBlob = "\x00\x01\x7f\x80\xff\x00\n\r\"\\?\?/\x00"sv;

// Holding the function instead of its span means that a table is fetched inside the test and not
// while globals are initialised.
struct Table {
  std::string_view name;
  std::span<const Asset> (*entries)();
};

// Both tables must give the same keys and bytes, so the tests loop over them with one set of
// expectations.
const Table kFixtureTables[] = {
    {"string literals", fixture_assets},
    {"character lists", fixture_assets_as_chars},
};

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, just
// as an empty file does.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below `dir`, keyed like the embedded table, sorted byte-wise.
std::vector<std::pair<std::string, std::string>> files_below(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  // A missing directory gives an empty list here, where the iterator below would throw.
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // generic_string writes "/" between the parts, as the keys do: <dir>/nested/deeper/page.html
    // becomes "nested/deeper/page.html".
    files.emplace_back(entry.path().lexically_relative(dir).generic_string(),
                       read_file(entry.path()));
  }
  // Directory iteration has no fixed order. Pairs compare by key first, and std::string compares
  // bytes as unsigned values, which is the order the table needs.
  std::sort(files.begin(), files.end());
  return files;
}

// Keeps the table's own order, so a table in the wrong order fails the comparison with the sorted
// files.
std::vector<std::pair<std::string, std::string>> entries_of(std::span<const Asset> table) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Asset& asset : table) entries.emplace_back(asset.key, asset.content);
  return entries;
}

TEST(EmbeddedAssets, FixtureKeysAreSortedByteWise) {
  // Byte order puts "B" (0x42) before "a" (0x61), and "nested.txt" before "nested/..." because "."
  // is 0x2E and "/" is 0x2F.
  const std::vector<std::string_view> want = {
      ".hidden",      "B.txt",      "a.txt",
      "bin/blob.bin", "empty.css",  "nested.txt",
      "nested/deeper/page.html",    "nested/\xc3\xbc.txt",
  };
  for (const Table& table : kFixtureTables) {
    SCOPED_TRACE(table.name);
    std::vector<std::string_view> keys;
    for (const Asset& asset : table.entries()) keys.push_back(asset.key);
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(assets_sorted(table.entries()));
  }
}

TEST(EmbeddedAssets, FixtureContentsEqualTheFiles) {
  const auto files = files_below(TRAMET_UI_TEST_FIXTURE_DIR);
  // Without a fixed count, an empty directory and empty tables would compare as equal.
  ASSERT_EQ(files.size(), 8u);
  for (const Table& table : kFixtureTables) {
    SCOPED_TRACE(table.name);
    EXPECT_EQ(entries_of(table.entries()), files);
  }
}

TEST(EmbeddedAssets, FixtureKnownBytes) {
  for (const Table& table : kFixtureTables) {
    SCOPED_TRACE(table.name);
    const auto blob = find_asset_in(table.entries(), "bin/blob.bin");
    ASSERT_TRUE(blob.has_value());
    // The count includes the NUL bytes at the start, in the middle and at the end.
    EXPECT_EQ(blob->size(), 14u);
    EXPECT_EQ(*blob, kBlob);

    const auto empty = find_asset_in(table.entries(), "empty.css");
    // An empty file is found with empty content, which the optional keeps apart from a missing
    // key.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    EXPECT_EQ(find_asset_in(table.entries(), "nested/deeper/page.html"), "<p>deep</p>\n");
    EXPECT_EQ(find_asset_in(table.entries(), "nested/\xc3\xbc.txt"), "umlaut\n");
    EXPECT_EQ(find_asset_in(table.entries(), "B.txt"), "upper\n");
    EXPECT_EQ(find_asset_in(table.entries(), "a.txt"), "lower\n");
  }
}

TEST(EmbeddedAssets, LookupIsExact) {
  // Near misses of real keys: cut or extended names, other letter case, directories and paths that
  // would match only after normalisation. "" and "\xff" sort before the first and after the last
  // key.
  const std::string_view absent[] = {
      "",
      "a",
      "a.tx",
      "a.txt2",
      "A.txt",
      "b.txt",
      "A.TXT",
      "/a.txt",
      "./a.txt",
      "nested",
      "nested/",
      "nested/deeper",
      "nested/deeper/",
      "NESTED/deeper/page.html",
      "nested//deeper/page.html",
      "nested/deeper/../deeper/page.html",
      "bin\\blob.bin",
      "a.txt\0"sv,
      "hidden",
      "zzz",
      "\xff",
  };
  for (const Table& table : kFixtureTables) {
    SCOPED_TRACE(table.name);
    for (const Asset& asset : table.entries()) {
      const auto found = find_asset_in(table.entries(), asset.key);
      ASSERT_TRUE(found.has_value()) << asset.key;
      // Comparing addresses shows that the lookup returns a view into the table and not a copy.
      EXPECT_EQ(found->data(), asset.content.data()) << asset.key;
    }
    for (const std::string_view key : absent) {
      EXPECT_FALSE(find_asset_in(table.entries(), key).has_value()) << "key \"" << key << "\"";
    }
  }
}

TEST(EmbeddedAssets, EmptyTable) {
  EXPECT_TRUE(no_assets().empty());
  EXPECT_FALSE(find_asset_in(no_assets(), "").has_value());
  EXPECT_FALSE(find_asset_in(no_assets(), "a.txt").has_value());
}

TEST(EmbeddedAssets, SortedCheckRejectsDisorderAndRepeats) {
  const Asset unsorted[] = {{"b", "1"}, {"a", "2"}};
  const Asset repeated[] = {{"a", "1"}, {"a", "2"}};
  const Asset byte_order[] = {{"Z", "1"}, {"a", "2"}, {"\x80", "3"}};
  EXPECT_FALSE(assets_sorted(unsorted));
  // Equal neighbours are refused as well, so the order is strict and a key has one content.
  EXPECT_FALSE(assets_sorted(repeated));
  // As a signed char 0x80 would be -128 and sort first; it has to rank above "a".
  EXPECT_TRUE(assets_sorted(byte_order));
  EXPECT_EQ(find_asset_in(byte_order, "\x80"), "3");
}

// The program's own table holds exactly the files of the source tree's assets/ directory.
TEST(EmbeddedAssets, ProgramTableEqualsAssetDirectory) {
  EXPECT_EQ(entries_of(all_assets()), files_below(TRAMET_UI_TEST_ASSET_DIR));
  EXPECT_TRUE(assets_sorted(all_assets()));
  for (const Asset& asset : all_assets()) {
    EXPECT_EQ(find_asset(asset.key), asset.content) << asset.key;
  }
}

}  // namespace
}  // namespace drovik_tramet_ui::assets
