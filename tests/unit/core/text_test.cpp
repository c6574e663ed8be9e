/*
 * Runs utf8_lossy and is_valid_utf8 over one table of valid and broken byte strings.
 */
#include "text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace drovik_tramet_ui {
namespace {

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

// U+FFFD in UTF-8. It must stay above kLossyCases, which uses it during initialisation.
const std::string kFffd = "\xEF\xBF\xBD";

class Utf8LossyTest : public testing::TestWithParam<LossyCase> {};

TEST_P(Utf8LossyTest, ReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out);
  // Input is valid exactly when the replacement changes nothing.
  EXPECT_EQ(is_valid_utf8(GetParam().in), GetParam().in == GetParam().out);
}

// E2 82 begins a possible character, so the pair gives one mark. C0 can begin none, and A0 may not
// follow ED, so there each byte gets its own.
const LossyCase kLossyCases[] = {
    {"Ascii", "/run/svc", "/run/svc"},
    {"TwoByte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"LoneContinuation", "a\x80z", "a" + kFffd + "z"},
    {"HighByte", "/x\xFF", "/x" + kFffd},
    {"TruncatedThree", "\xE2\x82", kFffd},
    {"TruncatedThenAscii", "\xE2\x82z", kFffd + "z"},
    {"Overlong", "\xC0\xAF", kFffd + kFffd},
    {"Surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"AboveMax", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Bytes, Utf8LossyTest, testing::ValuesIn(kLossyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovik_tramet_ui
