// The body of an answer: collected in blocks as it arrives, owned, or shared.
#include "http/payload.hpp"

#include <sstream>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "http/handler.hpp"

namespace drovik_tramet_ui::http {
namespace {

// Gathers the parts in the order they would be sent. A zero-length part is reported without
// stopping, so the joined bytes are still compared by the caller.
std::string joined_parts(const Payload& payload) {
  std::vector<boost::asio::const_buffer> parts;
  payload.append_parts(parts);
  std::string all;
  for (const auto& part : parts) {
    EXPECT_GT(part.size(), 0u) << "an empty part";
    all.append(static_cast<const char*>(part.data()), part.size());
  }
  return all;
}

// Text in which misplaced or lost bytes show: the letters step by 7, and every 251 bytes they
// shift by one more, so the text repeats after 26 * 251 = 6526 bytes rather than after 26. Byte
// 251 is (1757 + 1) % 26 = 16, 'q', where the plain step would give 'p'.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// One body and how it comes in. No `declared` stands for a chunked answer, and `declared` may
// differ from `arriving`.
struct Collecting {
  const char* name;
  std::optional<std::uint64_t> declared;
  std::size_t arriving;  // bytes that come, in pieces of `piece`
  std::size_t piece;
};

// Whatever was declared, the storage held stays within what arrived and one block more.
TEST(Payload, StorageGrowsWithTheBytesThatArriveNotWithTheDeclaredLength) {
  const std::vector<Collecting> cases = {
      {"declared 30 GB, ten bytes came", 30'000'000'000ull, 10, 10},
      {"declared 2^64-1, a few pieces came", UINT64_MAX, 3000, 7},
      {"declared exactly, small", 500, 500, 64},
      {"declared exactly, across blocks", 3 * Payload::kMaxBlock + 5, 3 * Payload::kMaxBlock + 5, 65536},
      {"unknown length (chunked), tiny", std::nullopt, 3, 1},
      {"unknown length (chunked), large", std::nullopt, 5 * Payload::kMaxBlock + 123, 40000},
      {"declared zero", 0, 0, 1},
  };
  for (const Collecting& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern(c.arriving);
    Payload payload;
    payload.expect(c.declared);
    // The last piece is cut to what is left: 3000 bytes in sevens make 428 full pieces and one of
    // 4. With no bytes, nothing is appended at all.
    for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
      payload.append(std::string_view(bytes).substr(at, c.piece));
    }
    EXPECT_EQ(payload.size(), bytes.size());
    EXPECT_TRUE(payload == bytes);
    EXPECT_EQ(joined_parts(payload), bytes);
    EXPECT_LE(payload.reserved(), bytes.size() + Payload::kMaxBlock);
    // The subtraction is unsigned, so storage smaller than the body would wrap to a huge number
    // and fail here too.
    if (c.declared && *c.declared == c.arriving) {
      // Exactly, but for the inline room of a short string.
      EXPECT_LT(payload.reserved() - bytes.size(), 16u) << "a body of known length fits its blocks";
    }
  }
}

TEST(Payload, OwnedSharedAndEmptyBodies) {
  Payload owned = std::string("hello");
  EXPECT_TRUE(owned == "hello");
  // A prefix must not compare equal, nor, on the next line, a text of the same length that differs
  // only in its last byte.
  EXPECT_FALSE(owned == "hell");
  EXPECT_FALSE(owned == "hellp");
  EXPECT_EQ(joined_parts(owned), "hello");

  auto page = std::make_shared<const std::string>("<html>");
  Payload shared;
  shared.share(page);
  EXPECT_EQ(shared.size(), 6u);
  // Only storage of the payload's own counts as reserved; shared bytes add to the size alone.
  EXPECT_EQ(shared.reserved(), 0u);
  std::vector<boost::asio::const_buffer> parts;
  shared.append_parts(parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data(), page->data()) << "shared bytes are sent without a copy";
  // Assigning text replaces the shared bytes; they are never written to.
  shared = "own";
  EXPECT_EQ(shared.text(), "own");
  EXPECT_EQ(*page, "<html>");

  Payload empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(joined_parts(empty), "");
  empty = std::string();
  EXPECT_TRUE(empty.empty());
}

TEST(Payload, AppendingToSharedBytesCopiesThemFirst) {
  auto page = std::make_shared<const std::string>("abc");
  Payload payload;
  payload.share(page);
  payload.append("def");
  EXPECT_EQ(payload.text(), "abcdef");
  EXPECT_EQ(*page, "abc");
}

TEST(Payload, LastingBytesAreSentWithoutACopyAndNeverWrittenTo) {
  // Static, because the payload and its copies point into this string instead of holding its
  // bytes.
  static const std::string lasting = "{\"status\":\"ok\"}";
  Payload payload;
  payload.refer(lasting);
  EXPECT_EQ(payload.size(), lasting.size());
  EXPECT_FALSE(payload.empty());
  EXPECT_EQ(payload.reserved(), 0u);
  EXPECT_TRUE(payload == lasting);
  EXPECT_FALSE(payload == "{\"status\":\"no\"}");
  EXPECT_EQ(payload.text(), lasting);
  std::vector<boost::asio::const_buffer> parts;
  payload.append_parts(parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data(), lasting.data()) << "lasting bytes are sent without a copy";

  Payload copy = payload;  // every answer made from them refers to the same bytes
  // Emptied first, so that the part looked at is the copy's and not the one left from `payload`.
  parts.clear();
  copy.append_parts(parts);
  EXPECT_EQ(parts.at(0).data(), lasting.data());

  payload.append("!");  // writing makes a body of its own first
  EXPECT_EQ(payload.text(), lasting + "!");
  EXPECT_EQ(lasting, "{\"status\":\"ok\"}");

  // There are no blocks to free, so none are left after one call, yet the body still ends up
  // empty.
  EXPECT_EQ(copy.release_blocks(8), 0u);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(joined_parts(copy), "");

  Payload cleared;
  cleared.refer(lasting);
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(joined_parts(cleared), "");
}

TEST(Payload, ReleasesItsBlocksASliceAtATime) {
  Payload payload;
  payload.expect(std::nullopt);
  const std::string bytes = pattern(5 * Payload::kMaxBlock);
  for (std::size_t at = 0; at < bytes.size(); at += 65536) payload.append(std::string_view(bytes).substr(at, 65536));
  // The first call tells how many blocks remain, which the loop then counts down by two: 5 left
  // would go to 3, 1, 0.
  std::size_t left = payload.release_blocks(2);
  std::size_t slices = 1;
  while (left > 0) {
    const std::size_t before = left;
    left = payload.release_blocks(2);
    // The last slice may hold a single block; without the check, 1 - 2 would wrap.
    EXPECT_EQ(left, before > 2 ? before - 2 : 0);
    ++slices;
  }
  EXPECT_GT(slices, 1u);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(payload.reserved(), 0u);
}

// Beast's serializer writes a body of several blocks as one message.
TEST(Payload, SerializesAsOneMessage) {
  const std::string bytes = pattern(3 * Payload::kMinBlock + 17);
  Response res{boost::beast::http::status::ok, 11};
  res.body().expect(std::nullopt);
  for (std::size_t at = 0; at < bytes.size(); at += 1000) res.body().append(std::string_view(bytes).substr(at, 1000));
  // Sets Content-Length from the body's size, so it has to follow the last append.
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  // Compares the whole output, so a block boundary that left any framing between the bytes would
  // fail.
  EXPECT_EQ(out.str(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
}

}  // namespace
}  // namespace drovik_tramet_ui::http
