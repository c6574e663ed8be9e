/*
 * Cuts a target at its delimiters, without decoding or validating; the parts are views, so the
 * target's storage must outlive them, while `origin_form` builds its own string.
 */
#include "http/request_target.hpp"

namespace drovik_tramet_ui::http {

TargetParts split_target(std::string_view target) {
  bool absolute = false;
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos && target.find_first_of("/?") > scheme_end) {
      absolute = true;
      target.remove_prefix(scheme_end + 3);
      const auto path_start = target.find_first_of("/?");
      target = path_start == std::string_view::npos ? std::string_view{}
                                                    : target.substr(path_start);
    }
  }
  const auto question = target.find('?');
  TargetParts parts{target.substr(0, question), {}};
  if (question != std::string_view::npos) parts.query = target.substr(question);
  if (absolute && parts.path.empty()) parts.path = "/";
  return parts;
}

std::string_view request_path(std::string_view target) { return split_target(target).path; }

std::string origin_form(std::string_view target) {
  const TargetParts parts = split_target(target);
  std::string out(parts.path.empty() ? std::string_view("/") : parts.path);
  out.append(parts.query);
  return out;
}

}  // namespace drovik_tramet_ui::http
