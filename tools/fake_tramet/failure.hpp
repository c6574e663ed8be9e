// The failure value that the substitute server's parsing steps return instead of throwing.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_FAILURE_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_FAILURE_HPP_

#include <string>

namespace drovik_tramet_ui::fake_tramet {

// One line that says what was wrong with the input.
struct Failure {
  std::string description;
};

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_FAILURE_HPP_
