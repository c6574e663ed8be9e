// The watch on a caller during forwarded calls, and the connection's reads after them, over a
// connected pair of sockets: what the caller does, and whether the watch calls it gone.
#include "http/caller_watch.hpp"

#include <sys/socket.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::http {
namespace {

enum class Caller { sends_more, half_closes, hangs_up };

struct Call {
  std::vector<Caller> before;  // what the caller did before the call began (with its request)
  std::vector<Caller> during;  // what it does while the call is forwarded
};

struct Row {
  const char* name;
  bool pipelined;  // the connection's buffer already holds the start of a next request
  std::vector<Call> calls;
  bool gone;                            // the watch called the caller gone
  std::vector<Caller> after;            // what the caller does once the calls are over
  std::optional<std::string> next_read;  // what the connection's next read gets ("" = the end)
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

std::vector<Row> rows() {
  using enum Caller;
  return {
      {"HangUpDuringTheCall", false, {{{}, {hangs_up}}}, true, {}, std::nullopt},
      {"HalfCloseIsNotAHangUp", false, {{{}, {half_closes}}}, false, {}, ""},
      {"HalfCloseThenHangUp", false, {{{}, {half_closes, hangs_up}}}, true, {}, std::nullopt},
      {"PipelinedRequestCallerStays", true, {{{}, {sends_more}}}, false, {}, "more"},
      {"PipelinedRequestCallerHangsUp", true, {{{}, {hangs_up}}}, true, {}, std::nullopt},
      {"CallEndsFirstNextRequestTakesOverTheWait", false, {{{}, {}}}, false, {sends_more}, "more"},
      {"BytesDuringTheCallAreTheNextRequest", false, {{{}, {sends_more}}}, false, {}, "more"},
      {"SecondCallOnTheSameConnection", false, {{{}, {}}, {{}, {hangs_up}}}, true, {}, std::nullopt},
      {"SecondCallAfterBytesInTheFirst", false, {{{}, {sends_more}}, {{}, {}}}, false, {}, "more"},
      {"HangUpThatArrivedWithTheRequest", false, {{{hangs_up}, {}}}, true, {}, std::nullopt},
  };
}

class CallerWatchTable : public testing::TestWithParam<Row> {};

TEST_P(CallerWatchTable, TellsAHangUpFromEverythingElse) {
  const Row& row = GetParam();
  net::io_context loop;
  Socket near(loop), far(loop);
  net::local::connect_pair(near, far);
  beast::flat_buffer buffer;
  if (row.pipelined) {
    const std::string start = "GET /next";
    net::buffer_copy(buffer.prepare(start.size()), net::buffer(start));
    buffer.commit(start.size());
  }
  CallerWatch watch(near, buffer);
  int gone_calls = 0;
  auto act = [&](Caller what) {
    switch (what) {
      case Caller::sends_more:
        ASSERT_EQ(::send(far.native_handle(), "more", 4, 0), 4);
        break;
      case Caller::half_closes:
        ASSERT_EQ(::shutdown(far.native_handle(), SHUT_WR), 0);
        break;
      case Caller::hangs_up:
        far.close();
        break;
    }
  };
  // Runs whatever the caller's actions made ready, without waiting for anything else.
  auto settle = [&] {
    loop.restart();
    loop.poll();
  };

  for (const Call& call : row.calls) {
    for (Caller what : call.before) act(what);
    watch.arm([&] { ++gone_calls; });
    settle();
    for (Caller what : call.during) {
      act(what);
      settle();
    }
    watch.stop();
    settle();
    if (watch.gone()) break;
  }
  EXPECT_EQ(watch.gone(), row.gone);
  EXPECT_EQ(gone_calls, row.gone ? 1 : 0);

  for (Caller what : row.after) act(what);
  if (row.next_read) {
    // What is read next: the bytes of the next request, or the end of the stream.
    const std::string& expected = *row.next_read;
    buffer.clear();
    std::string got;
    beast::error_code end;
    net::co_spawn(loop, [&]() -> net::awaitable<void> {
      std::array<char, 64> into{};
      for (;;) {
        auto [ec, n] = co_await watch.read_some(net::buffer(into));
        if (ec) {
          end = ec;
          co_return;
        }
        got.append(into.data(), n);
        if (got.size() >= expected.size() && !expected.empty()) co_return;
      }
    }, net::detached);
    loop.restart();
    loop.run();
    EXPECT_EQ(got, expected);
    if (expected.empty()) {
      EXPECT_EQ(end, net::error::eof);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CallerWatchTable, testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovik_tramet_ui::http
