#include "text.hpp"

namespace drovik_tramet_ui {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Returns how many bytes at the start of `bytes` belong to a valid prefix of a UTF-8 sequence
// (the "maximal subpart"), and whether the whole sequence is complete and valid.
struct Scan {
  std::size_t length;
  bool complete;
};

Scan scan(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= bytes.size()) return {i, false};
    const auto c = static_cast<unsigned char>(bytes[i]);
    const bool ok = (i == 1) ? (c >= lo && c <= hi) : is_continuation(c);
    if (!ok) return {i, false};
  }
  return {i, true};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  const Scan s = scan(bytes);
  return s.complete ? s.length : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Scan s = scan(bytes);
    if (!s.complete) return false;
    bytes.remove_prefix(s.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Scan s = scan(bytes);
    if (s.complete) {
      out.append(bytes.substr(0, s.length));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(s.length);
  }
  return out;
}

}  // namespace drovik_tramet_ui
