/*
 * Checks the media type lookup at three levels: from a path, from a bare extension, and in the
 * rows and type list beneath both. Path cases and listed extensions are compared with fixed
 * answers, while another test walks the whole table and compares positions in the list. The last
 * test gives small broken tables to the validity check and then the real one, because the search
 * relies on rows that are sorted and in range.
 */
#include "assets/media_types.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "assets/media_types_table.hpp"

namespace drovik_tramet_ui::assets {
namespace {

// The answer expected when a path has no extension or the table lacks it.
constexpr std::string_view kOctet = "application/octet-stream";

struct GuessCase {
  std::string_view path;
  std::string_view want;
};

// A trailing slash is dropped, so "x/a.js/" is judged as "a.js". A dot that starts the name begins
// no extension, so ".js" has none while "..js" has "js". A backslash does not separate segments. A
// blank counts as part of the extension, so "js " is not found.
constexpr GuessCase kGuessCases[] = {
    // The rows the asset handler depends on.
    {"f.js", "text/javascript"},
    {"f.mjs", "application/javascript"},
    {"f.css", "text/css"},
    {"f.html", "text/html"},
    {"f.htm", "text/html"},
    {"f.json", "application/json"},
    {"f.map", "text/plain"},
    {"f.svg", "image/svg+xml"},
    {"f.png", "image/png"},
    {"f.ico", "image/x-icon"},
    {"f.woff", "application/font-woff"},
    {"f.woff2", "font/woff2"},
    {"f.wasm", "application/wasm"},
    {"f.gz", "application/gzip"},
    {"f.md", "text/markdown"},
    // Only the last segment and the text after its last "." count.
    {"js/connection-status.js", "text/javascript"},
    {"a.tar.gz", "application/gzip"},
    {"a.js.map", "text/plain"},
    {"dir.js/file", kOctet},
    {"x/a.js/", "text/javascript"},
    {"x/js/", kOctet},
    {"a\\b.js", "text/javascript"},
    {"js\\connection-status", kOctet},
    // No extension at all.
    {"", kOctet},
    {"/", kOctet},
    {"noext", kOctet},
    {"x/noext", kOctet},
    {"x/a.", kOctet},
    {"x/..", kOctet},
    {"..", kOctet},
    {".", kOctet},
    {"...", kOctet},
    {"x.js/..", kOctet},
    {"x/.hidden", kOctet},
    {".js", kOctet},
    // A leading dot followed by another one still has an extension.
    {"x/.hidden.js", "text/javascript"},
    {"..js", "text/javascript"},
    // Case-insensitive lookup.
    {"x/A.JS", "text/javascript"},
    {"a.Css", "text/css"},
    {"a.JSON", "application/json"},
    {"a.WOFF2", "font/woff2"},
    // Extensions the table lacks.
    {"a.nosuchext", kOctet},
    {"a.js ", kOctet},
    {"a.j", kOctet},
};

TEST(GuessMediaType, TableOfPaths) {
  for (const GuessCase& c : kGuessCases) {
    SCOPED_TRACE(testing::Message() << "path \"" << c.path << "\"");
    EXPECT_EQ(guess_media_type(c.path), c.want);
  }
}

// An empty `want` means that no row exists for the extension.
struct RowCase {
  std::string_view ext;
  std::vector<std::string_view> want;
};

TEST(MediaTypesForExtension, ListedRowsAndTheirOrder) {
  // The order matters, because a path is answered with the first type: "a.tar.gz" above gives
  // application/gzip and not application/x-gzip. Queries come without a dot, so ".js" and "js."
  // find nothing.
  const std::vector<RowCase> cases = {
      {"js", {"text/javascript"}},
      {"mjs", {"application/javascript"}},
      {"css", {"text/css"}},
      {"html", {"text/html"}},
      {"htm", {"text/html"}},
      {"json", {"application/json"}},
      {"map", {"text/plain"}},
      {"svg", {"image/svg+xml"}},
      {"png", {"image/png"}},
      {"ico", {"image/x-icon"}},
      {"woff", {"application/font-woff"}},
      {"woff2", {"font/woff2"}},
      {"wasm", {"application/wasm"}},
      {"gz", {"application/gzip", "application/x-gzip"}},
      {"GZ", {"application/gzip", "application/x-gzip"}},
      {"md", {"text/markdown", "text/x-markdown"}},
      {"mD", {"text/markdown", "text/x-markdown"}},
      {"", {}},
      {".js", {}},
      {"js.", {}},
      {"nosuchext", {}},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "extension \"" << c.ext << "\"");
    const auto got = media_types_for_extension(c.ext);
    // The copy gives both sides the same type, so that they can be compared.
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), c.want);
  }
}

// Bisection must reach every row, whatever the letter case of the query, and only its own.
TEST(MediaTypesForExtension, FindsEveryRowOfTheTable) {
  const auto rows = media_type_rows();
  // With few or no rows the loop below would pass while checking next to nothing.
  ASSERT_GT(rows.size(), 1000u) << "the common list looks truncated";
  const auto list = media_type_list();
  for (const MediaTypeRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "extension \"" << row.extension << "\"");
    std::string upper(row.extension);
    // toupper is undefined for negative values other than EOF, so the char goes through unsigned
    // char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string_view query : {row.extension, std::string_view(upper)}) {
      const auto got = media_types_for_extension(query);
      ASSERT_EQ(got.size(), row.count);
      // Comparing the address as well as the count pins down the exact row. A row with first 2 and
      // count 3 stands for the list entries 2, 3 and 4.
      EXPECT_EQ(got.data(), list.data() + row.first);
    }
    // Goes the whole way from a path with an upper-case extension to the first type of the row.
    EXPECT_EQ(guess_media_type("dir/file." + upper), list[row.first]);
  }
}

TEST(MediaTypeRows, ValidityCheckRejectsBrokenTables) {
  constexpr MediaTypeRow kSorted[] = {{"a", 0, 1}, {"b", 1, 1}};
  constexpr MediaTypeRow kUnsorted[] = {{"b", 0, 1}, {"a", 1, 1}};
  constexpr MediaTypeRow kDuplicate[] = {{"a", 0, 1}, {"a", 1, 1}};
  // Stored extensions must be in lower case, although queries may use either case.
  constexpr MediaTypeRow kUpper[] = {{"A", 0, 1}};
  // A row needs at least one type, since guess_media_type answers with the first.
  constexpr MediaTypeRow kNoTypes[] = {{"a", 0, 0}};
  // First 1 and count 2 would need the entries 1 and 2, but a list of two ends at entry 1.
  constexpr MediaTypeRow kOutOfRange[] = {{"a", 1, 2}};
  EXPECT_TRUE(media_type_rows_valid(kSorted, 2));
  EXPECT_FALSE(media_type_rows_valid(kUnsorted, 2));
  EXPECT_FALSE(media_type_rows_valid(kDuplicate, 2));
  EXPECT_FALSE(media_type_rows_valid(kUpper, 2));
  EXPECT_FALSE(media_type_rows_valid(kNoTypes, 2));
  EXPECT_FALSE(media_type_rows_valid(kOutOfRange, 2));
  // The real rows must keep the same rules, or the search could miss some of them.
  EXPECT_TRUE(media_type_rows_valid(media_type_rows(), media_type_list().size()));
}

}  // namespace
}  // namespace drovik_tramet_ui::assets
