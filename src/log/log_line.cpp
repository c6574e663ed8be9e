/*
 * Turns a clock reading, a level, a target and a message into the bytes of one log line, appended
 * to a string the caller supplies. append_line fixes the order of the parts and hands the date and
 * the message to append_timestamp and append_escaped. Nothing here clears that string or keeps
 * state between calls, so a caller reusing a buffer has to empty it itself.
 */
#include "log/log_line.hpp"

#include <array>

namespace drovik_tramet_ui::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Digits are produced lowest first into `buf` and copied out in reverse, after the zeros that fill
// up to `width`. The width is a minimum: longer values are written whole. The do loop gives 0 one
// digit, so 0 with width 2 becomes "00".
void append_digits(std::string& out, std::uint64_t value, int width) {
  std::array<char, 24> buf{};
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Date civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so years start in March and a leap day falls at the year's end. For
  // 1970-01-01, z becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month
  // 1, and 1969 + 1 for the year.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to get the floor; z = -1
  // gives era -1 and doe 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return {};
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

void append_timestamp(std::string& out, Timestamp t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t secs = t.seconds % 86400;
  // Before the epoch the remainder is negative: second -1 becomes day -1, second 86399, which
  // prints as 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const Date date = civil_from_days(days);
  if (date.year > 9999) {
    out.push_back('+');
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  } else if (date.year < 0) {
    out.push_back('-');
    append_digits(out, static_cast<std::uint64_t>(-date.year), 4);
  } else {
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out.push_back('-');
  append_digits(out, date.month, 2);
  out.push_back('-');
  append_digits(out, date.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<std::uint64_t>(secs / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(secs % 60), 2);
  out.push_back('.');
  append_digits(out, t.nanoseconds / 1000, 6);
  out.push_back('Z');
}

void append_escaped(std::string& out, std::string_view message) {
  // Start of the run of plain bytes not yet copied; each escape flushes that run and restarts it
  // just past the escaped bytes.
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t upto) { out.append(message.substr(plain_from, upto - plain_from)); };
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == 0x07 || c == 0x08 || c == 0x0C || c == 0x1B || c == 0x7F) {
      flush(i);
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      plain_from = i + 1;
    } else if (c == 0xC2 && i + 1 < message.size()) {
      // U+0080..U+009F are encoded as C2 80..C2 9F.
      const auto c2 = static_cast<unsigned char>(message[i + 1]);
      if (c2 >= 0x80 && c2 <= 0x9F) {
        flush(i);
        out.append("\\u{");
        out.push_back(kHex[c2 >> 4]);
        out.push_back(kHex[c2 & 0xF]);
        out.push_back('}');
        plain_from = i + 2;
        ++i;
      }
    }
  }
  flush(message.size());
}

void append_line(std::string& out, Timestamp t, Level level, std::string_view target,
                 std::string_view message, bool colour) {
  if (colour) out.append(kDim);
  append_timestamp(out, t);
  if (colour) out.append(kReset);
  out.push_back(' ');
  if (colour) out.append(level_colour(level));
  out.append(level_word(level));
  if (colour) out.append(kReset);
  out.push_back(' ');
  if (colour) {
    out.append(kDim);
    out.append(target);
    out.append(kReset);
    out.append(kDim);
    out.push_back(':');
    out.append(kReset);
  } else {
    out.append(target);
    out.push_back(':');
  }
  out.push_back(' ');
  append_escaped(out, message);
  out.push_back('\n');
}

}  // namespace drovik_tramet_ui::log
