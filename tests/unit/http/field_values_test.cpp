#include "http/field_values.hpp"

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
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

// Looked up by walking a short list, and through the index past `kWalkedFields`: the same
// answers either way, values in order, whatever case the name was sent in.
TEST(FieldValues, LookUpByKnownNameInShortAndLongLists) {
  for (const std::size_t others : {std::size_t{0}, std::size_t{3}, kWalkedFields, 3 * kWalkedFields}) {
    SCOPED_TRACE(others);
    bhttp::fields f;
    f.insert("Content-Type", "text/plain");
    for (std::size_t i = 0; i < others; ++i) f.insert("x-other-" + std::to_string(i), "v");
    f.insert("CONNECTION", "close");
    f.insert("connection", "upgrade");
    EXPECT_TRUE(has_field(f, bhttp::field::content_type));
    EXPECT_TRUE(has_field(f, bhttp::field::connection));
    EXPECT_FALSE(has_field(f, bhttp::field::content_length));
    std::vector<std::string> values;
    for_each_value(f, bhttp::field::connection, [&](std::string_view v) { values.emplace_back(v); });
    EXPECT_EQ(values, (std::vector<std::string>{"close", "upgrade"}));
    EXPECT_TRUE(has_token(f, bhttp::field::connection, "Upgrade"));
  }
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

// Fields seen through a view that counts what is done with them: every step of an iterator and
// every lookup of a name.
class CountingView {
 public:
  class iterator {
   public:
    iterator(bhttp::fields::const_iterator at, std::size_t& steps) : at_(at), steps_(&steps) {}
    const bhttp::fields::value_type& operator*() const { return *at_; }
    const bhttp::fields::value_type* operator->() const { return &*at_; }
    iterator& operator++() {
      ++*steps_;
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    bhttp::fields::const_iterator at_;
    std::size_t* steps_;
  };

  explicit CountingView(const bhttp::fields& fields) : fields_(fields) {}
  iterator begin() const { return {fields_.begin(), steps}; }
  iterator end() const { return {fields_.end(), steps}; }
  std::pair<iterator, iterator> equal_range(std::string_view name) const {
    ++lookups;
    const auto [first, last] = fields_.equal_range(name);
    return {{first, steps}, {last, steps}};
  }

  mutable std::size_t steps = 0;
  mutable std::size_t lookups = 0;

 private:
  const bhttp::fields& fields_;
};

// Where the copy goes: it can only insert, and every insertion is counted.
struct CountingSink {
  void insert(std::string_view name, std::string_view value) {
    ++inserts;
    fields.insert(name, value);
  }
  bhttp::fields fields;
  std::size_t inserts = 0;
};

// An answer with a great many distinct names (a hostile server's) is copied in one pass: each
// field is stepped over a bounded number of times (once by the walk, once in the range of its
// name) and each name is looked up once, however many there are. A copy that walked all of
// `from` for each name would take about names x fields / 2 steps here; one that looked through
// `to` for names already copied cannot be built against the sink at all.
TEST(FieldValues, CopyInMapOrderOfManyDistinctNames) {
  constexpr std::size_t kNames = 10'000;
  constexpr std::size_t kFields = kNames + 1;
  bhttp::fields from;
  for (std::size_t i = 0; i < kNames; ++i) from.insert("X-" + std::to_string(i), "v");
  from.insert("x-0", "again");
  const CountingView view(from);
  CountingSink to;
  std::size_t kept = 0;
  copy_in_map_order(view, to, [&](std::string_view) {
    ++kept;
    return true;
  });

  EXPECT_LE(view.steps, 4 * kFields);
  EXPECT_LE(view.lookups, kNames);
  EXPECT_LE(kept, 2 * kFields);
  EXPECT_EQ(to.inserts, kFields) << "each value is copied once";

  std::size_t copied = 0;
  for (auto it = to.fields.begin(); it != to.fields.end(); ++it) ++copied;
  EXPECT_EQ(copied, kFields);
  auto first = to.fields.begin();
  EXPECT_EQ(first->name_string(), "x-0");
  EXPECT_EQ(std::next(first)->name_string(), "x-0");
  EXPECT_EQ(std::next(first)->value(), "again")
      << "a repeated name stays with its first appearance";
  EXPECT_EQ(std::next(first, 2)->name_string(), "x-1");
}

}  // namespace
}  // namespace drovik_tramet_ui::http
