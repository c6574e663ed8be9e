// The models that the substitute server pretends to have loaded.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_MODELS_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_MODELS_HPP_

#include <array>
#include <cstdint>
#include <string_view>

namespace drovik_tramet_ui::fake_tramet {

struct ModelInfo {
  std::string_view id;
  std::string_view owned_by;
  std::int64_t created;  // Unix time, fixed so that listings are deterministic
};

inline constexpr std::array<ModelInfo, 4> kModels{{
    {"tramet-small", "tramet", 1'700'000'000},
    {"tramet-large", "tramet", 1'700'086'400},
    {"tramet-embed", "tramet", 1'700'172'800},
    {"tramet-voice", "drovik", 1'700'259'200},
}};

inline constexpr std::string_view kDefaultChatModel = "tramet-small";
inline constexpr std::string_view kDefaultEmbeddingModel = "tramet-embed";
inline constexpr std::string_view kDefaultVoiceModel = "tramet-voice";

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_MODELS_HPP_
