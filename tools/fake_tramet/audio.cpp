/*
 * Builds a tone as a WAV file in memory: a 44-byte header, then the samples, with each number
 * appended through the two put helpers.
 */
#include "audio.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace drovik_tramet_ui::fake_tramet {
namespace {

// Shifting puts the low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

std::string make_wav(double frequency_hz, std::uint32_t milliseconds) {
  // 250 ms gives 16 * 250 = 4000 samples, hence 8000 data bytes.
  const std::uint32_t samples = kSampleRate / 1000 * milliseconds;
  const std::uint32_t data_bytes = samples * 2;
  // Fades of 10 ms keep the tone from clicking.
  const double fade = kSampleRate / 100.0;

  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // RIFF counts only what follows this field: the 44 header bytes less the first 8, plus the data.
  put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);              // size of the fmt chunk
  put_u16(out, 1);               // PCM
  put_u16(out, 1);               // channels
  put_u32(out, kSampleRate);     // sample rate
  put_u32(out, kSampleRate * 2); // byte rate
  put_u16(out, 2);               // block align
  put_u16(out, 16);              // bits per sample
  out += "data";
  put_u32(out, data_bytes);
  for (std::uint32_t i = 0; i < samples; ++i) {
    // Gain is 0 at both end samples and 0.5 at 80 samples from the nearer end.
    const double envelope = std::min({1.0, i / fade, (samples - 1 - i) / fade});
    const double t = static_cast<double>(i) / kSampleRate;
    const double value = 0.3 * envelope * std::sin(2 * std::numbers::pi * frequency_hz * t);
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767))));
  }
  return out;
}

}  // namespace drovik_tramet_ui::fake_tramet
