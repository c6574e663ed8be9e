#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/fd_output.hpp"
#include "log/line_writer.hpp"
#include "text.hpp"

namespace drovik_tramet_ui::log {
namespace {

constexpr std::uint8_t kInstalledLevel = static_cast<std::uint8_t>(Level::info);

std::atomic<std::uint8_t> g_max_level{kNothingEnabled};
std::atomic<bool> g_installed{false};
// Written once by install, before any event is emitted; read-only afterwards.
bool g_colour = true;

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

Timestamp now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  return {secs, static_cast<std::uint32_t>(frac)};
}

// The log's outputs, made once by install and never freed (threads may log until the very
// end of the process). Written before any event is emitted; read-only afterwards.
FdOutput* g_output = nullptr;
LineWriter* g_writer = nullptr;  // used only under output_lock()
FdOutput* g_notices = nullptr;

// Writes a notice to standard error without ever waiting for it: standard error may be the
// very pipe that is stuck. What it does not take now is dropped.
void write_notice(std::string_view notice) {
  while (!notice.empty()) {
    const Attempt a = g_notices->write_some(notice);
    if (a.error != 0 || a.written == 0) return;
    notice.remove_prefix(a.written < notice.size() ? a.written : notice.size());
  }
}

void report_lost_line(int error) {
  std::string notice = "[drovik_tramet_ui log] Unable to write an event to the output. Error: ";
  notice.append(std::strerror(error));
  notice.append(" (os error ");
  notice.append(std::to_string(error));
  notice.append(")\n\n");
  write_notice(notice);
}

void report_stall_end(std::uint64_t lost) {
  std::string notice = "[drovik_tramet_ui log] ";
  notice.append(std::to_string(lost));
  notice.append(lost == 1 ? " event was" : " events were");
  notice.append(" not written to the output while it took nothing.\n\n");
  write_notice(notice);
}

void write_line(std::string_view line) {
  LineOutcome outcome;
  {
    std::lock_guard<std::mutex> guard(output_lock());
    outcome = g_writer->write(line);
  }
  if (outcome.lost_in_stall != 0) report_stall_end(outcome.lost_in_stall);
  if (outcome.lost_error != 0) report_lost_line(outcome.lost_error);
}

std::string do_install(int fd, bool colour) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) {
    return "a process-wide logger has already been installed";
  }
  g_output = new FdOutput(fd);
  g_writer = new LineWriter(*g_output);
  g_notices = new FdOutput(STDERR_FILENO);
  g_colour = colour;
  g_max_level.store(kInstalledLevel, std::memory_order_release);
  return {};
}

// The reusable line buffer of the current thread, and whether it is in use (an event emitted
// while a line is being built on the same thread gets a temporary buffer instead).
struct ThreadBuffer {
  std::string text;
  bool busy = false;
};
thread_local ThreadBuffer t_buffer;

}  // namespace

std::uint8_t max_level() { return g_max_level.load(std::memory_order_relaxed); }

bool colours_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  const bool off = value != nullptr && value[0] != '\0' && is_valid_utf8(value);
  return !off;
}

std::string install() { return do_install(STDOUT_FILENO, colours_from_environment()); }

std::string install_for_test(int fd, bool colour) { return do_install(fd, colour); }

bool enabled(const Callsite& site) {
  if (static_cast<std::uint8_t>(site.level) < g_max_level.load(std::memory_order_acquire)) {
    return false;
  }
  std::uint8_t interest = site.interest.load(std::memory_order_relaxed);
  if (interest == 0) {
    // The installed logger takes every event at or above its level; remember that.
    interest = 1;
    site.interest.store(interest, std::memory_order_relaxed);
  }
  return interest == 1;
}

void write_event(const Callsite& site, std::string_view message) {
  const Timestamp t = now();
  if (t_buffer.busy) {
    std::string temporary;
    append_line(temporary, t, site.level, site.target, message, g_colour);
    write_line(temporary);
    return;
  }
  t_buffer.busy = true;
  t_buffer.text.clear();
  append_line(t_buffer.text, t, site.level, site.target, message, g_colour);
  write_line(t_buffer.text);
  t_buffer.text.clear();
  t_buffer.busy = false;
}

}  // namespace drovik_tramet_ui::log
