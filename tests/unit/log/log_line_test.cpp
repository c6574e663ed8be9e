/*
 * Pins the exact bytes of a log line: a UTC timestamp cut to microseconds, a five-column level
 * word, the target, a colon and the message, plain or with terminal colours around the parts. The
 * line() helper gathers the appended text into a fresh string for whole-line checks. Timestamps
 * and message escaping are also tested through their own append functions, so a failure there
 * points at the piece and not at the whole layout.
 */
#include "log/log_line.hpp"

#include <string>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::log {
namespace {

// 2024-05-17T08:03:41Z
constexpr std::int64_t kMay17 = 1715933021;

std::string line(Timestamp t, Level level, std::string_view target, std::string_view msg,
                 bool colour) {
  std::string out;
  append_line(out, t, level, target, msg, colour);
  return out;
}

TEST(LogLine, PlainInfoLayout) {
  EXPECT_EQ(line({kMay17, 52'317'000}, Level::info, "drovik_tramet_ui",
                 "Starting Drovik Tramet UI", false),
            "2024-05-17T08:03:41.052317Z  INFO drovik_tramet_ui: Starting Drovik Tramet UI\n");
}

TEST(LogLine, PlainWarnLayout) {
  EXPECT_EQ(line({kMay17, 0}, Level::warn, "drovik_tramet_ui::api", "REST proxy error: x", false),
            "2024-05-17T08:03:41.000000Z  WARN drovik_tramet_ui::api: REST proxy error: x\n");
}

TEST(LogLine, ColouredLayout) {
  // The padding space of " INFO" sits inside the coloured span, and each coloured piece ends with
  // its own reset, so the message itself is written in the default style.
  EXPECT_EQ(line({kMay17, 999'999'999}, Level::info, "t", "m", true),
            "\x1b[2m2024-05-17T08:03:41.999999Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n");
}

TEST(LogLine, LevelWordsAndColours) {
  struct Case {
    Level level;
    std::string_view word;
    std::string_view colour;
  };
  const Case cases[] = {{Level::trace, "TRACE", "\x1b[35m"},
                        {Level::debug, "DEBUG", "\x1b[34m"},
                        {Level::info, " INFO", "\x1b[32m"},
                        {Level::warn, " WARN", "\x1b[33m"},
                        {Level::error, "ERROR", "\x1b[31m"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_EQ(level_word(c.level), c.word);
    const std::string coloured = line({0, 0}, c.level, "t", "m", true);
    // Searching for colour, word and reset as one string proves that this colour belongs to this
    // word, without repeating the rest of the line.
    EXPECT_NE(coloured.find(std::string(c.colour) + std::string(c.word) + "\x1b[0m "),
              std::string::npos);
  }
}

TEST(LogLine, TimestampTruncatesToMicroseconds) {
  struct Case {
    Timestamp t;
    std::string_view want;
  };
  // Digits beyond microseconds are dropped, so 999 ns shows as 000000. Second -1 has to borrow
  // from the previous day. Years above 9999 gain a plus sign, and the year before 0000 is written
  // -0001.
  const Case cases[] = {
      {{kMay17, 1'900}, "2024-05-17T08:03:41.000001Z"},  // 1.9 us shows as 1
      {{kMay17, 999}, "2024-05-17T08:03:41.000000Z"},
      {{0, 0}, "1970-01-01T00:00:00.000000Z"},
      {{951782400, 0}, "2000-02-29T00:00:00.000000Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59.000000Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00.000000Z"},
      {{-1, 0}, "1969-12-31T23:59:59.000000Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00.000000Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59.000000Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_timestamp(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogLine, EscapesTerminalControls) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"a\x07z", "a\\x07z"},
      {"\x08", "\\x08"},
      {"\x0c", "\\x0c"},
      {"\x1b[31m", "\\x1b[31m"},
      {"\x7f", "\\x7f"},
      {"\xC2\x80", "\\u{80}"},
      {"\xC2\x9F|", "\\u{9f}|"},
      {"\xC2\xA0", "\xC2\xA0"},  // U+00A0 is not a control
      {"line\nnext\r\ttab", "line\nnext\r\ttab"},
      {"\x01\x1f", "\x01\x1f"},
      {"\xC2", "\xC2"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_escaped(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(LogLine, EscapingDoesNotDependOnColour) {
  // The leading "m " is the end of the colon's reset code and the space before the message.
  EXPECT_NE(line({0, 0}, Level::info, "t", "\x1b", true).find("m \\x1b\n"), std::string::npos);
  EXPECT_NE(line({0, 0}, Level::info, "t", "\x1b", false).find(": \\x1b\n"), std::string::npos);
}

}  // namespace
}  // namespace drovik_tramet_ui::log
