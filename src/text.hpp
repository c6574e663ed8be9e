// UTF-8 checks and the lossy conversion of byte strings (paths) to text.
#ifndef TRAMET_UI_TEXT_HPP_
#define TRAMET_UI_TEXT_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace drovik_tramet_ui {

// Returns the length of the valid UTF-8 sequence at the start of `bytes`, or 0 when the
// sequence there is invalid or truncated. `bytes` must not be empty.
std::size_t utf8_sequence_length(std::string_view bytes);

// Returns true when `bytes` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Returns `bytes` as text with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace drovik_tramet_ui

#endif  // TRAMET_UI_TEXT_HPP_
