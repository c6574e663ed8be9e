/*
 * Compares and trims field text by ASCII rules alone, and answers yes-or-no questions about a
 * message's fields. The token checks pass values through `for_each_value` and `for_each_token`, so
 * repeated fields and comma-separated lists are treated as one list.
 */
#include "http/field_values.hpp"

namespace drovik_tramet_ui::http {

namespace bhttp = boost::beast::http;

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_field(const bhttp::fields& fields, bhttp::field name) {
  std::size_t walked = 0;
  for (const auto& field : fields) {
    if (field.name() == name) return true;
    // Sixteen fields without a match hand the question to the index, which also covers the fields
    // not walked.
    if (++walked == kWalkedFields) return fields.find(name) != fields.end();
  }
  return false;
}

bool has_token(const bhttp::fields& fields, bhttp::field name, std::string_view wanted) {
  bool found = false;
  for_each_value(fields, name, [&](std::string_view value) {
    for_each_token(value, [&](std::string_view t) { found = found || iequals(t, wanted); });
  });
  return found;
}

bool is_exactly_chunked(const bhttp::fields& fields) {
  int codings = 0;
  bool chunked = false;
  for_each_value(fields, bhttp::field::transfer_encoding, [&](std::string_view value) {
    for_each_token(value, [&](std::string_view t) {
      ++codings;
      chunked = iequals(t, "chunked");
    });
  });
  // For "gzip, chunked" the last token leaves `chunked` true, but two codings were counted, so the
  // result is false.
  return codings == 1 && chunked;
}

}  // namespace drovik_tramet_ui::http
