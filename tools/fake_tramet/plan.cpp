/*
 * Decodes query strings and turns their recognised keys into a Plan. A query is split into pairs
 * first and decoded afterwards, and the pairs are then applied in order, so later ones override
 * earlier ones. Values are checked while they are applied: numbers against a limit, header text
 * against bytes that would break the answer's framing. A failure stops at the offending pair and
 * leaves the changes made before it in the plan, so a caller should drop the plan when this
 * happens.
 */
#include "plan.hpp"

#include <array>
#include <charconv>

namespace drovik_tramet_ui::fake_tramet {
namespace {

// Used in both directions, by `apply_fake` and `fault_name`. "none", "chunked" and "interim" are
// absent because `apply_fake` handles them itself: the first resets, the other two are flags that
// combine with a fault.
constexpr std::array<std::pair<std::string_view, Fault>, 8> kFaults{{
    {"echo", Fault::echo},
    {"close", Fault::close},
    {"malformed", Fault::malformed},
    {"broken_body", Fault::broken_body},
    {"close_after_head", Fault::close_after_head},
    {"partial_head", Fault::partial_head},
    {"bad_chunk", Fault::bad_chunk},
    {"eof_body", Fault::eof_body},
}};

// Largest delay a query may ask for: ten minutes.
constexpr std::uint64_t kMaxDelayMs = 600'000;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text must be decimal digits. A sign, a trailing character, an empty text, an overflow
// or a value above `max` fails with a message that names the key.
boost::system::result<std::uint64_t, Failure> parse_number(std::string_view key,
                                                           std::string_view text,
                                                           std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) {
    return Failure{"bad value for " + std::string(key) + ": \"" + std::string(text) + "\""};
  }
  return value;
}

// Names take effect from left to right. A plan holds one fault, so "echo,close" ends as close,
// whereas the flags add up. "none" clears what came before it: "echo,none,chunked" leaves just
// chunked.
boost::system::result<void, Failure> apply_fake(std::string_view names, Plan& plan) {
  while (!names.empty()) {
    const auto comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    if (name.empty()) continue;
    if (name == "none") {
      plan.fault = Fault::none;
      plan.chunked = false;
      plan.interim = false;
      continue;
    }
    if (name == "chunked") {
      plan.chunked = true;
      continue;
    }
    if (name == "interim") {
      plan.interim = true;
      continue;
    }
    bool known = false;
    for (const auto& [fault_text, fault] : kFaults) {
      if (fault_text == name) {
        plan.fault = fault;
        known = true;
      }
    }
    if (!known) return Failure{"unknown fake mode \"" + std::string(name) + "\""};
  }
  return {};
}

// Accepts the characters HTTP allows in a header name: visible ASCII without the delimiters listed
// here.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

boost::system::result<void, Failure> apply_header(std::string_view line, Plan& plan) {
  const auto colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  bool valid = colon != std::string_view::npos && !name.empty();
  for (char c : name) valid = valid && is_token_char(c);
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // The value was percent-decoded earlier, so "%0D%0A" arrives as a real line break, which would
  // end the header line early and start another.
  for (char c : value) valid = valid && c != '\r' && c != '\n' && c != '\0';
  if (!valid) return Failure{"bad header \"" + std::string(line) + "\", expected \"Name: value\""};
  plan.headers.emplace_back(name, value);
  return {};
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%4" is copied unchanged. "%41" gives 4
    // * 16 + 1 = 65, the letter "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

QueryParams parse_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Segments are cut before decoding, so an encoded "%26" or "%3D" stays part of a key or value
    // instead of acting as a separator.
    const std::string_view segment = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (segment.empty()) continue;
    const auto eq = segment.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(percent_decode(segment), std::string{});
    } else {
      params.emplace_back(percent_decode(segment.substr(0, eq)),
                          percent_decode(segment.substr(eq + 1)));
    }
  }
  return params;
}

// The loop runs on after a match so that the last pair wins. The returned view points into
// `params`, which must outlive it.
std::optional<std::string_view> find_param(const QueryParams& params, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : params) {
    if (k == key) found = v;
  }
  return found;
}

std::string_view fault_name(Fault fault) {
  for (const auto& [name, f] : kFaults) {
    if (f == fault) return name;
  }
  return "none";
}

boost::system::result<void, Failure> apply_params(const QueryParams& params, Plan& plan) {
  for (const auto& [key, value] : params) {
    if (key == "fake") {
      if (auto r = apply_fake(value, plan); !r) return r;
    } else if (key == "delay_ms" || key == "chunk_delay_ms") {
      auto ms = parse_number(key, value, kMaxDelayMs);
      if (!ms) return ms.error();
      (key == "delay_ms" ? plan.delay : plan.chunk_delay) = std::chrono::milliseconds(*ms);
    } else if (key == "status") {
      auto status = parse_number(key, value, 999);
      // A status needs three digits: the limit of 999 is applied by `parse_number`, the lower
      // bound of 100 here.
      if (!status || *status < 100) return Failure{"bad value for status: \"" + value + "\""};
      plan.status = static_cast<unsigned>(*status);
    } else if (key == "body") {
      plan.body = value;
    } else if (key == "ctype") {
      // The type goes into a header line, so line breaks and NUL are refused here as they are in
      // `apply_header`.
      for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return Failure{"bad value for ctype"};
      }
      plan.content_type = value;
    } else if (key == "size") {
      auto size = parse_number(key, value, kMaxPatternSize);
      if (!size) return size.error();
      plan.size = *size;
    } else if (key == "header") {
      if (auto r = apply_header(value, plan); !r) return r;
    }
  }
  return {};
}

}  // namespace drovik_tramet_ui::fake_tramet
