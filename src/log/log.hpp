// The process-wide log output on standard output.
//
// Each place that logs is described once, statically, by a Callsite; `emit` drops an event
// below the process-wide maximum level with one comparison, before its message is formatted.
// Any thread may emit. Lines are built in a per-thread buffer and written whole, one write
// under one process-wide lock, so lines from different threads never interleave. An output
// that takes nothing for a second loses the line and, while it stays stuck, every further
// line at once (see line_writer.hpp), so nobody waits on a reader that stopped; notices of
// lost lines go to standard error without waiting either.
#ifndef TRAMET_UI_LOG_LOG_HPP_
#define TRAMET_UI_LOG_LOG_HPP_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log_line.hpp"

namespace drovik_tramet_ui::log {

inline constexpr std::string_view kTargetMain = "drovik_tramet_ui";
inline constexpr std::string_view kTargetApi = "drovik_tramet_ui::api";

// The maximum level as a number: an event is enabled when its level number is at least this.
// 5 means nothing is enabled, which holds until the logger is installed.
inline constexpr std::uint8_t kNothingEnabled = 5;
std::uint8_t max_level();

// The static description of one emitting place.
struct Callsite {
  Level level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string_view field;  // every event of this program has exactly one field, "message"
  // Whether the installed logger wants this place: 0 not asked yet, 1 yes, 2 no.
  mutable std::atomic<std::uint8_t> interest{0};
};

// Installs the logger: reads NO_COLOR once, sets the maximum level to INFO. Returns an error
// text when a logger is already installed.
std::string install();

// Installs a logger that writes to `fd` instead of standard output, with colours as given.
// For tests; fails like `install`.
std::string install_for_test(int fd, bool colour);

// True when an event of `site` would be written.
bool enabled(const Callsite& site);

// Formats and writes one event of `site`. Call only when `enabled(site)`.
void write_event(const Callsite& site, std::string_view message);

// Colours are off exactly when NO_COLOR is set to non-empty valid UTF-8.
bool colours_from_environment();

}  // namespace drovik_tramet_ui::log

// Emits one event with a message built from the arguments (anything `std::string::append`
// takes, or integers). The message is built only when the event is enabled.
#define TRAMET_LOG(level_, target_, ...)                                                   \
  do {                                                                                     \
    static const ::drovik_tramet_ui::log::Callsite tramet_log_site_{                       \
        (level_), (target_), __FILE__, __LINE__, "message"};                               \
    if (::drovik_tramet_ui::log::enabled(tramet_log_site_)) {                              \
      ::drovik_tramet_ui::log::write_event(tramet_log_site_,                               \
                                           ::drovik_tramet_ui::log::concat(__VA_ARGS__)); \
    }                                                                                      \
  } while (false)

#define TRAMET_INFO(target_, ...) TRAMET_LOG(::drovik_tramet_ui::log::Level::info, target_, __VA_ARGS__)
#define TRAMET_WARN(target_, ...) TRAMET_LOG(::drovik_tramet_ui::log::Level::warn, target_, __VA_ARGS__)
#define TRAMET_TRACE(target_, ...) TRAMET_LOG(::drovik_tramet_ui::log::Level::trace, target_, __VA_ARGS__)

namespace drovik_tramet_ui::log {

inline void concat_one(std::string& out, std::string_view s) { out.append(s); }
inline void concat_one(std::string& out, const char* s) { out.append(s); }
inline void concat_one(std::string& out, const std::string& s) { out.append(s); }
template <typename Int>
  requires std::is_integral_v<Int>
void concat_one(std::string& out, Int v) {
  out.append(std::to_string(v));
}

template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (concat_one(out, parts), ...);
  return out;
}

}  // namespace drovik_tramet_ui::log

#endif  // TRAMET_UI_LOG_LOG_HPP_
