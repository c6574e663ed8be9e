// Small text helpers for field names and values: ASCII case, optional whitespace, token lists,
// and copying fields in map order. Shared by the connection layer, the client and the proxy.
#ifndef TRAMET_UI_HTTP_FIELD_VALUES_HPP_
#define TRAMET_UI_HTTP_FIELD_VALUES_HPP_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

namespace drovik_tramet_ui::http {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Returns `s` with ASCII letters in lower case; other bytes are kept.
std::string ascii_lowered(std::string_view s);

// Compares ASCII case-insensitively, as field names and tokens are compared.
bool iequals(std::string_view a, std::string_view b);

// Returns `s` without the spaces and tabs at either end.
std::string_view trim_ows(std::string_view s);

// Calls `fn` for every element of a comma-separated field value, whitespace trimmed, empty
// elements skipped.
template <typename Fn>
void for_each_token(std::string_view value, Fn fn) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view token = trim_ows(value.substr(0, comma));
    if (!token.empty()) fn(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Fields of a message looked up by a known name. Beast's index compares names byte by byte,
// case-insensitively, twice for a name that is there: some 600 instructions for
// `content-length`. The few fields of a usual message are walked in order instead, comparing
// the name's code; past `kWalkedFields` the index is used, so a look-up never costs more than
// a bounded walk and the index's.
inline constexpr std::size_t kWalkedFields = 16;

// True when `fields` has a field `name`.
bool has_field(const boost::beast::http::fields& fields, boost::beast::http::field name);

// Calls `fn(value)` for every value of the field `name`, in order.
template <typename Fn>
void for_each_value(const boost::beast::http::fields& fields, boost::beast::http::field name,
                    Fn fn) {
  std::size_t walked = 0;
  for (auto it = fields.begin(); it != fields.end() && walked <= kWalkedFields; ++it) ++walked;
  if (walked > kWalkedFields) {
    const auto range = fields.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) fn(std::string_view(it->value()));
    return;
  }
  for (const auto& field : fields) {
    if (field.name() == name) fn(std::string_view(field.value()));
  }
}

// True when some value of the field `name` lists `wanted` (case-insensitive).
bool has_token(const boost::beast::http::fields& fields, boost::beast::http::field name,
               std::string_view wanted);

// True when the transfer codings of `fields` are exactly one "chunked".
bool is_exactly_chunked(const boost::beast::http::fields& fields);

// Copies `from` into `to` in map order: each name at its first appearance, with all its values
// in order, under its lower-case name. Only names for which `keep(name)` holds are copied. The
// names already copied are looked up in a hash set, so the walk stays linear in `from`.
// `from` is Beast's fields (or anything with their `begin`, `end` and `equal_range`), `to`
// anything with their `insert(name, value)`: the copy reaches them through nothing else, which
// lets a test count its steps.
template <typename From, typename To, typename Keep>
void copy_in_map_order(const From& from, To& to, Keep keep) {
  std::unordered_set<std::string> copied;
  for (const auto& field : from) {
    const std::string_view name = field.name_string();
    if (!keep(name)) continue;
    auto [at, first] = copied.insert(ascii_lowered(name));
    if (!first) continue;
    auto range = from.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) to.insert(*at, it->value());
  }
}

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_FIELD_VALUES_HPP_
