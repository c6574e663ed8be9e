#include "log/line_writer.hpp"

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::log {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// An output that takes `room` more bytes, then has no room; waiting for room adds
// `room_on_wait` (0: the wait runs out, as if its deadline passed). `fail` makes every
// write fail with that error.
class FakeOutput final : public Output {
 public:
  Attempt write_some(std::string_view bytes) override {
    ++writes;
    if (fail != 0) return {0, fail};
    if (room == 0) return {0, EAGAIN};
    std::size_t n = bytes.size();
    if (n > room) n = room;
    if (n > per_write) n = per_write;
    taken.append(bytes.substr(0, n));
    if (room != kUnlimited) room -= n;
    return {n, 0};
  }
  bool wait_for_room(SteadyClock::time_point) override {
    ++waits;
    if (room_on_wait == 0) return false;
    room += room_on_wait;
    return true;
  }

  std::string taken;
  std::size_t room = kUnlimited;
  std::size_t per_write = kUnlimited;
  std::size_t room_on_wait = 0;
  int fail = 0;
  int writes = 0;
  int waits = 0;
};

constexpr std::size_t kKeep = kUnlimited - 1;  // a step that leaves the room as it is

// One line written after setting up the output, and what must become of it.
struct Step {
  std::string_view line;
  std::size_t room = kKeep;
  int fail = 0;
  int want_lost_error = 0;
  std::uint64_t want_lost_in_stall = 0;
  bool want_stalled = false;
  // How many more waits this step may cause: a line written while stalled never waits.
  int want_waits = 0;
};

struct Scenario {
  const char* name;
  std::size_t per_write;
  std::size_t room_on_wait;
  std::vector<Step> steps;
  std::string_view want_taken;
};

const std::vector<Scenario> kScenarios = {
    {"LinesGoOutWholeAndInOrder", kUnlimited, 0,
     {{"one\n"}, {"two\n"}, {"three\n"}},
     "one\ntwo\nthree\n"},
    {"PartialWritesAreContinuedUntilTheLineIsWhole", 3, 0,
     {{"a longer line\n"}, {"next\n"}},
     "a longer line\nnext\n"},
    {"AReaderThatCatchesUpWithinTheLimitLosesNothing", kUnlimited, 64,
     {{"0123456789\n", 4, 0, 0, 0, false, 1}, {"after\n"}},
     "0123456789\nafter\n"},
    {"AStuckOutputLosesALineThenCountsTheRestWithoutWaitingUntilItDrains", kUnlimited, 0,
     {{"first\n", 0, 0, EAGAIN, 0, true, 1},
      {"second\n", kKeep, 0, 0, 0, true, 0},
      {"third\n", kKeep, 0, 0, 0, true, 0},
      {"drained\n", kUnlimited, 0, 0, 3, false, 0},
      {"normal\n"}},
     "drained\nnormal\n"},
    {"ALineCutByAStallIsFinishedBeforeAnyOtherLine", kUnlimited, 0,
     {{"0123456789abcdef\n", 10, 0, 0, 0, true, 1},
      {"lost\n", kKeep, 0, EAGAIN, 0, true, 0},
      {"also lost\n", kKeep, 0, 0, 0, true, 0},
      {"next\n", kUnlimited, 0, 0, 2, false, 0}},
     "0123456789abcdef\nnext\n"},
    {"AStallThatEndsAndReturnsBeforeTheCutLineIsFinishedKeepsItFirst", kUnlimited, 0,
     {{"0123456789abcdef\n", 10, 0, 0, 0, true, 1},
      // Room for two more bytes of the cut line: the stall ends, the rest of it waits
      // again and runs out, so this line is the first one lost in the new stall.
      {"second\n", 2, 0, EAGAIN, 0, true, 1},
      {"third\n", kUnlimited, 0, 0, 1, false, 0}},
     "0123456789abcdef\nthird\n"},
    {"AFailingOutputReportsEveryLineAndNeverWaits", kUnlimited, 0,
     {{"one\n", kKeep, EPIPE, EPIPE}, {"two\n", kKeep, EBADF, EBADF}},
     ""},
    {"AFailureWhileStuckEndsTheStallWithItsCount", kUnlimited, 0,
     {{"first\n", 0, 0, EAGAIN, 0, true, 1},
      {"second\n", kKeep, 0, 0, 0, true, 0},
      {"closed\n", kKeep, EPIPE, EPIPE, 2, false, 0},
      {"again\n", kKeep, EPIPE, EPIPE, 0, false, 0}},
     ""},
};

class LineWriterScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(LineWriterScenario, Runs) {
  const Scenario& s = GetParam();
  FakeOutput out;
  out.per_write = s.per_write;
  out.room_on_wait = s.room_on_wait;
  LineWriter writer(out);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + std::string(step.line));
    if (step.room != kKeep) out.room = step.room;
    out.fail = step.fail;
    const int waits_before = out.waits;
    const LineOutcome got = writer.write(step.line);
    EXPECT_EQ(got.lost_error, step.want_lost_error);
    EXPECT_EQ(got.lost_in_stall, step.want_lost_in_stall);
    EXPECT_EQ(writer.stalled(), step.want_stalled);
    EXPECT_EQ(out.waits - waits_before, step.want_waits);
  }
  EXPECT_EQ(out.taken, s.want_taken);
}

INSTANTIATE_TEST_SUITE_P(LineWriter, LineWriterScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineWriter, WhileStalledEachLineCostsOneAttempt) {
  FakeOutput out;
  out.room = 0;
  LineWriter writer(out);
  (void)writer.write("first\n");
  const int writes_after_first = out.writes;
  for (int i = 0; i < 100; ++i) (void)writer.write("more\n");
  EXPECT_EQ(out.writes - writes_after_first, 100);
  EXPECT_EQ(out.waits, 1);
  out.room = kUnlimited;
  EXPECT_EQ(writer.write("back\n").lost_in_stall, 101u);
}

}  // namespace
}  // namespace drovik_tramet_ui::log
