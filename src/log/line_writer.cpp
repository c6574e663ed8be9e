#include "log/line_writer.hpp"

#include <cerrno>

namespace drovik_tramet_ui::log {

int LineWriter::send(std::string_view& rest, SteadyClock::time_point deadline) {
  while (!rest.empty()) {
    const Attempt a = output_.write_some(rest);
    // A write that takes nothing without saying why counts as no room, so that it is waited
    // on with the deadline instead of retried in a busy loop.
    const bool no_room = a.error == EAGAIN || (a.error == 0 && a.written == 0);
    if (!no_room && a.error != 0) return a.error;
    if (!no_room) {
      rest.remove_prefix(a.written < rest.size() ? a.written : rest.size());
      continue;
    }
    if (SteadyClock::now() >= deadline || !output_.wait_for_room(deadline)) return EAGAIN;
  }
  return 0;
}

bool LineWriter::probe(std::string_view& line, LineOutcome& outcome) {
  // The cut-off rest of an earlier line goes first: it must close that line before
  // anything else appears in the output.
  const bool tail_first = !tail_.empty();
  const Attempt a = output_.write_some(tail_first ? std::string_view(tail_) : line);
  if (a.error == EAGAIN || (a.error == 0 && a.written == 0)) {
    // The first line lost in a stall gets the notice (a stall that began by cutting a line
    // short has lost none before); the others are only counted.
    if (++lost_ == 1) outcome.lost_error = EAGAIN;
    return false;
  }
  // The output answered: the stall is over, whether it took bytes or failed outright.
  stalled_ = false;
  outcome.lost_in_stall = lost_;
  lost_ = 0;
  if (a.error != 0) {
    tail_.clear();
    outcome.lost_error = a.error;
    return false;
  }
  if (tail_first) {
    tail_.erase(0, a.written);
  } else {
    line.remove_prefix(a.written < line.size() ? a.written : line.size());
  }
  return true;
}

LineOutcome LineWriter::write(std::string_view line) {
  LineOutcome outcome;
  const std::size_t whole = line.size();
  if (stalled_ && !probe(line, outcome)) return outcome;

  const auto deadline = SteadyClock::now() + stall_limit_;
  if (!tail_.empty()) {
    std::string_view rest = tail_;
    const int error = send(rest, deadline);
    if (error == EAGAIN) {
      // Stuck again before the old line was finished: it stays first in line, and this one
      // is the first line lost in the new stall.
      tail_.erase(0, tail_.size() - rest.size());
      stalled_ = true;
      lost_ = 1;
      outcome.lost_error = EAGAIN;
      return outcome;
    }
    tail_.clear();
    if (error != 0) {
      outcome.lost_error = error;
      return outcome;
    }
  }

  std::string_view rest = line;
  const int error = send(rest, deadline);
  if (error == 0) return outcome;
  if (error != EAGAIN) {
    outcome.lost_error = error;
    return outcome;
  }
  stalled_ = true;
  if (rest.size() == whole) {
    lost_ = 1;
    outcome.lost_error = EAGAIN;
  } else {
    // Part of the line is out; its rest waits, so that the line is finished, not cut.
    lost_ = 0;
    tail_.assign(rest);
  }
  return outcome;
}

}  // namespace drovik_tramet_ui::log
