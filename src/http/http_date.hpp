// The `date` header value in IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
#ifndef TRAMET_UI_HTTP_HTTP_DATE_HPP_
#define TRAMET_UI_HTTP_HTTP_DATE_HPP_

#include <cstdint>
#include <string_view>

namespace drovik_tramet_ui::http {

// Formats `unix_seconds` as IMF-fixdate into `out`, which must hold 29 characters.
void format_http_date(std::int64_t unix_seconds, char* out);

// Returns the current time as IMF-fixdate. The text is formatted at most once a second per
// thread and stays valid until the next call on the same thread.
std::string_view current_http_date();

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_HTTP_DATE_HPP_
