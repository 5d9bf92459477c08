// LaTeX math in markdown source: the delimiter rewrites the markdown renderer applies before
// parsing, and the Unicode rendering of one math span's content.
//
// For now no span converts: the rewrites return their input and substitute_math_span answers
// nothing, so math shows as written (the renderer's own fallback).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tui_text/rewritten.hpp"

namespace ow::tui_text {

// \[...\] to $$...$$ and \(...\) to $...$ where the content looks like math.
Rewritten normalize_math_delimiters(std::string_view text);

// Doubles the backslash of each unescaped \( \) \[ \] outside code, so a markdown parser
// still shows the delimiter.
Rewritten preserve_math_delimiters(std::string_view text);

// The Unicode rendering of one span's content (without delimiters), or nothing when the
// content should be shown as written.
std::optional<std::string> substitute_math_span(std::string_view content);

}  // namespace ow::tui_text
