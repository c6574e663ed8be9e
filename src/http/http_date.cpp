/*
 * Writes a UTC time as fixed-width text, character by character, and keeps each thread's last
 * result so that calls within the same second reuse it without a lock.
 */
#include "http/http_date.hpp"

#include <ctime>

namespace drovik_tramet_ui::http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes two digits with a leading zero, 7 as "07"; `v` must lie between 0 and 99.
void two(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

struct DateCache {
  // Starts at -1 so that a thread's first call fills the text before returning it.
  std::int64_t second = -1;
  char text[29];
};
thread_local DateCache t_cache;

}  // namespace

void format_http_date(std::int64_t unix_seconds, char* out) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const char* day = kDays[tm.tm_wday];
  const char* month = kMonths[tm.tm_mon];
  const int year = tm.tm_year + 1900;
  out[0] = day[0];
  out[1] = day[1];
  out[2] = day[2];
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  out[8] = month[0];
  out[9] = month[1];
  out[10] = month[2];
  out[11] = ' ';
  // The year goes out in two halves: 1994 gives 19 here and 94 next.
  two(out + 12, (year / 100) % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

std::string_view current_http_date() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != t_cache.second) {
    format_http_date(now.tv_sec, t_cache.text);
    t_cache.second = now.tv_sec;
  }
  // The length is given because the text fills its array and has no terminating null.
  return {t_cache.text, sizeof t_cache.text};
}

}  // namespace drovik_tramet_ui::http
