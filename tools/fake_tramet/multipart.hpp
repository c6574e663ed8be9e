// Parsing of multipart/form-data bodies, as sent to the transcription route.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_MULTIPART_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_MULTIPART_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "failure.hpp"

namespace drovik_tramet_ui::fake_tramet {

// One part of a form. `data` points into the body that was parsed and lives as long as it.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // empty when the part has none
  std::string_view data;
};

// Returns the boundary named by a "multipart/form-data; boundary=..." content type, unquoted.
// Fails when the type is not multipart/form-data or has no usable boundary.
boost::system::result<std::string, Failure> form_boundary(std::string_view content_type);

// Splits `body` into its parts using the boundary of `content_type`. Fails when the body does
// not start with a delimiter, a part has no blank line after its headers, or the closing
// delimiter is missing.
boost::system::result<std::vector<FormPart>, Failure> parse_form(std::string_view content_type,
                                                                 std::string_view body);

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_MULTIPART_HPP_
