// A file descriptor as an `Output` that can be written without waiting.
//
// The log's descriptors (standard output and error) are shared with whoever started the
// service: a shell, a pipeline, a terminal, systemd. Setting O_NONBLOCK on them would change
// the open file description that those processes use too (a shell whose terminal suddenly
// answers EAGAIN, a `tee` whose writes start failing), and the flag would stay after we
// exit. So it is never set on them. Instead, by the kind of descriptor:
//
// - socket (systemd's journal stream, a socket pair): `send` with MSG_DONTWAIT, a flag of
//   the one call, so nothing shared changes.
// - pipe, FIFO or terminal: a description of our own, opened through /proc/self/fd with
//   O_NONBLOCK. It reaches the same pipe or terminal, but its flags are ours alone. A write
//   of at most PIPE_BUF bytes to a pipe is then all or nothing, so a log line is never cut.
// - anything else (a regular file, /dev/null), or when the own description cannot be
//   opened (a pipe owned by another user): poll for room, then write. A regular file is
//   always ready and waits only for the disk; where a pipe has to take this road, a line can
//   still block if another process fills the pipe between the poll and the write.
#ifndef TRAMET_UI_LOG_FD_OUTPUT_HPP_
#define TRAMET_UI_LOG_FD_OUTPUT_HPP_

#include <string_view>

#include "log/line_writer.hpp"

namespace drovik_tramet_ui::log {

class FdOutput final : public Output {
 public:
  enum class Way { send_dontwait, own_description, poll_then_write };

  // Looks at `fd` once and chooses the way to write it. `fd` stays owned by the caller and
  // must stay open for as long as this object is used.
  explicit FdOutput(int fd);
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  Attempt write_some(std::string_view bytes) override;
  bool wait_for_room(SteadyClock::time_point deadline) override;

  Way way() const { return way_; }

 private:
  int fd_;         // the descriptor written to: the given one, or our own description
  int own_ = -1;   // our own description, closed at destruction
  Way way_ = Way::poll_then_write;
  bool poll_first_ = true;  // false for a read-only descriptor, whose writes fail at once
};

}  // namespace drovik_tramet_ui::log

#endif  // TRAMET_UI_LOG_FD_OUTPUT_HPP_
