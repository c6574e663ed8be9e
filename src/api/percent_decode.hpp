// Percent-decoding of the static route's path parameter.
#ifndef TRAMET_UI_API_PERCENT_DECODE_HPP_
#define TRAMET_UI_API_PERCENT_DECODE_HPP_

#include <optional>
#include <string>
#include <string_view>

namespace drovik_tramet_ui::api {

// Decodes every "%" followed by two hexadecimal digits into that byte; a "%" without two
// digits behind it, and "+", stay as they are. Returns nothing when the decoded bytes are not
// valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_PERCENT_DECODE_HPP_
