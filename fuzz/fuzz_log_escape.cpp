// The escaping of log messages, against a reference that decodes UTF-8 by the book: BEL, BS,
// FF, ESC and DEL become "\xNN", the code points U+0080 to U+009F (when well-formed) become
// "\u{NN}", and every other byte, invalid UTF-8 included, is copied. The whole line around the
// message is checked for its frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/log_line.hpp"

namespace {

using namespace drovik_tramet_ui::log;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_log_escape: %s\n", what);
  std::abort();
}

constexpr char kHex[] = "0123456789abcdef";

std::string reference_escape(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b == 0x07 || b == 0x08 || b == 0x0C || b == 0x1B || b == 0x7F) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else if (b == 0xC2 && i + 1 < in.size() &&
               static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
      // A two-byte sequence is well-formed on its own; C2 can only ever start one.
      const auto c = static_cast<unsigned char>(in[i + 1]);
      out += "\\u{";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      out += "}";
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string escaped = "keep:";
  append_escaped(escaped, input);
  if (escaped.compare(0, 5, "keep:") != 0) fail("append_escaped changed what was there");
  if (escaped.substr(5) != reference_escape(input)) fail("escaping differs from the reference");

  for (bool colour : {false, true}) {
    std::string line;
    const Timestamp t{static_cast<std::int64_t>(size % 100'000) * 86'399, static_cast<std::uint32_t>(size % 1'000'000'000)};
    append_line(line, t, Level::warn, "drovik_tramet_ui::api", input, colour);
    if (line.empty() || line.back() != '\n') fail("a line does not end in a line feed");
    const std::string tail = " " + reference_escape(input) + "\n";
    if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
      fail("the line does not end in the escaped message");
    }
    if (line.find("drovik_tramet_ui::api") == std::string::npos) fail("the target is missing");
    // Only the colour sequences may put ESC on the line, never the message.
    const std::string head = line.substr(0, line.size() - tail.size());
    if (!colour && head.find('\x1b') != std::string::npos) fail("ESC without colour");
  }
  return 0;
}
