// Formatting of one log line. Pure: the clock reading and the colour choice are passed in, so
// the layout is tested without touching standard output.
#ifndef TRAMET_UI_LOG_LOG_LINE_HPP_
#define TRAMET_UI_LOG_LOG_LINE_HPP_

#include <cstdint>
#include <string>
#include <string_view>

namespace drovik_tramet_ui::log {

// Severity, least to most severe. The numbers are those of the process-wide maximum level.
enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// A wall-clock reading: whole seconds since the Unix epoch and the nanoseconds past them.
struct Timestamp {
  std::int64_t seconds;
  std::uint32_t nanoseconds;  // 0 to 999,999,999
};

// Returns the five-character level word (" INFO", " WARN", "TRACE", ...).
std::string_view level_word(Level level);

// Appends `t` as UTC "YYYY-MM-DDTHH:MM:SS.ffffffZ" (microseconds truncated).
void append_timestamp(std::string& out, Timestamp t);

// Appends `message` with the control characters that could rewrite a terminal escaped:
// BEL, BS, FF, ESC and DEL as "\xNN", U+0080 to U+009F as "\u{NN}". Everything else,
// line feeds and invalid UTF-8 bytes included, is copied unchanged.
void append_escaped(std::string& out, std::string_view message);

// Appends one whole line: timestamp, level, target, ": ", escaped message, line feed, with the
// colour sequences around timestamp, level and target when `colour` is set.
void append_line(std::string& out, Timestamp t, Level level, std::string_view target,
                 std::string_view message, bool colour);

}  // namespace drovik_tramet_ui::log

#endif  // TRAMET_UI_LOG_LOG_LINE_HPP_
