#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "text.hpp"

namespace drovik_tramet_ui::log {
namespace {

constexpr std::uint8_t kInstalledLevel = static_cast<std::uint8_t>(Level::info);

std::atomic<std::uint8_t> g_max_level{kNothingEnabled};
std::atomic<bool> g_installed{false};
// Written once by install, before any event is emitted; read-only afterwards.
int g_fd = STDOUT_FILENO;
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

// Writes all of `bytes`; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void report_lost_line(int error) {
  std::string notice = "[drovik_tramet_ui log] Unable to write an event to the output. Error: ";
  notice.append(std::strerror(error));
  notice.append(" (os error ");
  notice.append(std::to_string(error));
  notice.append(")\n\n");
  (void)write_all(STDERR_FILENO, notice);
}

void write_line(std::string_view line) {
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(output_lock());
    error = write_all(g_fd, line);
  }
  if (error != 0) report_lost_line(error);
}

std::string do_install(int fd, bool colour) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) {
    return "a process-wide logger has already been installed";
  }
  g_fd = fd;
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
