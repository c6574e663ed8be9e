// Percent-decoding of the static route's parameter and the page's mount-prefix rule.
//
// Checked against the rules themselves: the decoded text is valid UTF-8, is what decoding
// each "%XX" (and nothing else) gives, and is refused only when that is not valid UTF-8; the
// mount prefix is "" or the header value with its trailing slashes removed, and is "" exactly
// when the value holds a byte other than tab or 0x20 to 0x7E.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "api/index_handler.hpp"
#include "api/percent_decode.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_url: %s\n", what);
  std::abort();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string reference_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, at most U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return false;
    }
    i += n + 1;
  }
  return true;
}

bool prefix_byte_ok(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b <= 0x7E);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string expected = reference_decode(input);
  const std::optional<std::string> decoded = drovik_tramet_ui::api::percent_decode_utf8(input);
  if (valid_utf8(expected)) {
    if (!decoded) fail("valid UTF-8 refused");
    if (*decoded != expected) fail("decoded text differs from the %XX rule");
  } else if (decoded) {
    fail("invalid UTF-8 accepted");
  }

  // Beast holds a field value of at most 65,533 bytes.
  if (size > 60'000) return 0;
  boost::beast::http::fields headers;
  headers.insert("x-forwarded-prefix", input);
  // A second value is never looked at.
  headers.insert("x-forwarded-prefix", "/second");
  const std::string prefix = drovik_tramet_ui::api::mount_prefix(headers);
  // Beast trims the value's surrounding spaces and tabs on insert; the rule sees what it holds.
  const std::string_view held = headers.find("x-forwarded-prefix")->value();
  bool clean = true;
  for (char c : held) clean = clean && prefix_byte_ok(c);
  std::string_view want = clean ? held : std::string_view{};
  while (!want.empty() && want.back() == '/') want.remove_suffix(1);
  if (prefix != want) fail("mount prefix differs from the rule");
  return 0;
}
