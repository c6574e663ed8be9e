// Writing whole log lines to an output that may stop taking them.
//
// A line normally goes out at once and whole. When the output takes nothing more for
// `kStallLimit`, the writer stops waiting for it: the line is lost (or, when part of it is
// already out, its rest is kept and sent first once there is room again, so no line is ever
// cut in half in the output). From then on each further line gets one attempt that does not
// wait, and is lost and counted while the output stays stuck; only the first line lost in a
// stall asks for a notice. The first attempt that the
// output takes ends the stall and reports how many lines were lost in it.
//
// The writer holds no lock of its own: the caller serialises calls (the log's one output
// lock), which also keeps lines in the order in which they were written.
#ifndef TRAMET_UI_LOG_LINE_WRITER_HPP_
#define TRAMET_UI_LOG_LINE_WRITER_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace drovik_tramet_ui::log {

using SteadyClock = std::chrono::steady_clock;

// How long one line may wait for an output that takes nothing.
inline constexpr std::chrono::milliseconds kStallLimit{1000};

// What one attempt at writing did: `error` is 0 when `written` bytes (possibly fewer than
// offered) went out, EAGAIN when the output has no room now, or the error that failed it.
struct Attempt {
  std::size_t written = 0;
  int error = 0;
};

// An output that can be written without waiting, and waited on with a deadline.
class Output {
 public:
  virtual ~Output() = default;
  // Writes a prefix of `bytes` (not empty) without waiting for room.
  virtual Attempt write_some(std::string_view bytes) = 0;
  // Waits until the output may take more bytes (or has failed, so that the next write tells
  // why); false when `deadline` passed first.
  virtual bool wait_for_room(SteadyClock::time_point deadline) = 0;
};

// What became of one line, for the notices on standard error.
struct LineOutcome {
  // Non-zero: the line was lost and deserves a notice naming this error.
  int lost_error = 0;
  // Non-zero: a stall just ended, and this many lines were lost during it.
  std::uint64_t lost_in_stall = 0;
};

class LineWriter {
 public:
  explicit LineWriter(Output& output, std::chrono::milliseconds stall_limit = kStallLimit)
      : output_(output), stall_limit_(stall_limit) {}

  // Writes one complete line (with its line feed).
  LineOutcome write(std::string_view line);

  bool stalled() const { return stalled_; }

 private:
  // Sends all of `rest`, shrinking it, waiting up to `deadline`; 0, EAGAIN on a stall, or
  // the error that failed the output.
  int send(std::string_view& rest, SteadyClock::time_point deadline);
  // One attempt while stalled; true when the output took bytes again (the stall is over).
  bool probe(std::string_view& line, LineOutcome& outcome);

  Output& output_;
  std::chrono::milliseconds stall_limit_;
  bool stalled_ = false;
  std::uint64_t lost_ = 0;  // lines lost since the stall began
  std::string tail_;        // the unsent rest of a line the stall cut off
};

}  // namespace drovik_tramet_ui::log

#endif  // TRAMET_UI_LOG_LINE_WRITER_HPP_
