// Synthesised speech for the substitute server: a short sine tone in a WAV container.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_AUDIO_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_AUDIO_HPP_

#include <cstdint>
#include <string>

namespace drovik_tramet_ui::fake_tramet {

inline constexpr std::uint32_t kSampleRate = 16000;

// Returns a complete RIFF/WAVE file: mono, 16-bit little-endian PCM at kSampleRate, holding
// `milliseconds` of a sine tone at `frequency_hz` with short fades at both ends.
std::string make_wav(double frequency_hz, std::uint32_t milliseconds);

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_AUDIO_HPP_
