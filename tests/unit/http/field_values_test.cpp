#include "http/field_values.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::http {
namespace {

namespace bhttp = boost::beast::http;

TEST(FieldValues, TokensAndCase) {
  EXPECT_TRUE(iequals("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(iequals("chunked", "chunke"));
  EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));  // ASCII only
  EXPECT_EQ(trim_ows(" \t a b \t"), "a b");
  EXPECT_EQ(ascii_lowered("X-Drovik-Claims"), "x-drovik-claims");

  std::vector<std::string> tokens;
  for_each_token(" gzip ,, chunked\t,", [&](std::string_view t) { tokens.emplace_back(t); });
  EXPECT_EQ(tokens, (std::vector<std::string>{"gzip", "chunked"}));

  bhttp::fields f;
  f.insert("Connection", "keep-alive, Upgrade");
  f.insert("connection", "CLOSE");
  EXPECT_TRUE(has_token(f, bhttp::field::connection, "close"));
  EXPECT_FALSE(has_token(f, bhttp::field::connection, "clos"));
}

TEST(FieldValues, ExactlyChunked) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  const Case cases[] = {
      {{"chunked"}, true},          {{"Chunked"}, true},          {{" chunked , "}, true},
      {{"gzip, chunked"}, false},   {{"chunked", "chunked"}, false}, {{}, false},
      {{"identity"}, false},
  };
  for (const Case& c : cases) {
    bhttp::fields f;
    for (const auto& v : c.values) f.insert(bhttp::field::transfer_encoding, v);
    EXPECT_EQ(is_exactly_chunked(f), c.want) << testing::PrintToString(c.values);
  }
}

TEST(FieldValues, CopyInMapOrderGroupsEachNameAtItsFirstAppearance) {
  bhttp::fields from;
  from.insert("B-Name", "1");
  from.insert("a-name", "2");
  from.insert("b-name", "3");
  from.insert("Dropped", "4");
  from.insert("A-NAME", "5");
  bhttp::fields to;
  copy_in_map_order(from, to, [](std::string_view name) { return !iequals(name, "dropped"); });
  std::vector<std::string> lines;
  for (const auto& f : to) {
    lines.push_back(std::string(f.name_string()) + ":" + std::string(f.value()));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"b-name:1", "b-name:3", "a-name:2", "a-name:5"}));
}

}  // namespace
}  // namespace drovik_tramet_ui::http

namespace drovik_tramet_ui::http {
namespace {

// An answer with a great many distinct names (a hostile server's) is copied in one pass. A
// copy that looks back over the names already copied takes minutes of CPU at this size, which
// the suite's time limit turns into a failure.
TEST(FieldValues, CopyInMapOrderOfManyDistinctNames) {
  constexpr int kNames = 500'000;
  bhttp::fields from;
  for (int i = 0; i < kNames; ++i) from.insert("X-" + std::to_string(i), "v");
  from.insert("x-0", "again");
  bhttp::fields to;
  copy_in_map_order(from, to, [](std::string_view) { return true; });
  int copied = 0;
  for (auto it = to.begin(); it != to.end(); ++it) ++copied;
  EXPECT_EQ(copied, kNames + 1);
  auto first = to.begin();
  EXPECT_EQ(first->name_string(), "x-0");
  EXPECT_EQ(std::next(first)->value(), "again") << "a repeated name stays with its first appearance";
}

}  // namespace
}  // namespace drovik_tramet_ui::http
