// Bounds that keep every input, however hostile, from exhausting the stack, memory or time.
#ifndef TRAMET_UI_TEMPLATES_LIMITS_HPP_
#define TRAMET_UI_TEMPLATES_LIMITS_HPP_

#include <cstddef>

namespace drovik_tramet_ui::templates {

// Deepest nesting of statements (if, for, block, macro) and, separately, of one expression
// (parentheses, unary operators, attribute/index/call/filter chains) that the parser accepts.
inline constexpr int kMaxNesting = 64;

// Deepest chain of includes, macro calls and super() calls active at once while rendering.
inline constexpr int kMaxCallDepth = 32;

// Longest extends chain (a template, its parent, the parent's parent, ...).
inline constexpr std::size_t kMaxExtendsDepth = 32;

// Statements and expressions one render may evaluate; stops runaway loops.
inline constexpr std::size_t kMaxRenderSteps = 4'000'000;

// Bytes one render may produce, output and intermediate strings together.
inline constexpr std::size_t kMaxRenderBytes = 64u * 1024u * 1024u;

// Deepest array/object nesting a written value may have.
inline constexpr int kMaxValueDepth = 128;

}  // namespace drovik_tramet_ui::templates

#endif  // TRAMET_UI_TEMPLATES_LIMITS_HPP_
