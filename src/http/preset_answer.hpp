// An answer that never changes (the health probe, an embedded file), prepared once and sent
// any number of times.
//
// Building an answer per request costs a field container, an allocation per field, a copy of
// the body, the length rules and the lower-casing of every name. A preset does all of that at
// start-up: it keeps the status line and the fields exactly as the connection layer would
// write them for the same answer, and each answer made from it carries only a pointer to the
// preset and a view of the body, which must outlive it. The connection layer then adds what
// it owns (the connection token and the date) as for any other answer, so the bytes a caller
// sees are those of the answer the preset was made from.
#ifndef TRAMET_UI_HTTP_PRESET_ANSWER_HPP_
#define TRAMET_UI_HTTP_PRESET_ANSWER_HPP_

#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace drovik_tramet_ui::http {

class PresetAnswer {
 public:
  // Prepares `prototype` (its status and fields; its body is not looked at) with `body`, which
  // must outlive the preset, finished as the answer to a GET. Throws std::invalid_argument
  // when the prototype has a `connection` field: that is the connection layer's to write.
  PresetAnswer(const Response& prototype, std::string_view body);

  // Answers refer to the preset by address.
  PresetAnswer(const PresetAnswer&) = delete;
  PresetAnswer& operator=(const PresetAnswer&) = delete;

  // An answer made from the preset: its status, no fields of its own, the body's bytes
  // referred to. No allocation.
  Response answer() const;

  // The answer as the preset was given it (before the length rules), with its body: what a
  // handler that built it per request would have returned.
  const Response& prototype() const { return prototype_; }

  // The status line and the finished fields, each line ending in CRLF, without the empty line.
  std::string_view head() const { return head_; }
  // True when the fields hold a `date`, so the connection layer adds none.
  bool has_date() const { return has_date_; }

 private:
  Response prototype_;
  std::string_view body_;
  std::string head_;
  bool has_date_ = false;
};

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_PRESET_ANSWER_HPP_
