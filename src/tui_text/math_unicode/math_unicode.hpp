// LaTeX math in markdown source: finding the spans between dollars, the delimiter rewrites
// the markdown renderer applies before parsing, and the Unicode rendering of one span's
// content when it converts completely. Dollars in code and dollars that are not math stay as
// written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui_text/math_unicode/code_mask.hpp"
#include "tui_text/rewritten.hpp"

namespace ow::tui_text {

// One piece of a split text; both views point into the caller's text.
struct MathSpan {
  std::optional<std::string_view> delimiter;  // "$" or "$$"; absent for plain text
  std::string_view content;
  friend bool operator==(const MathSpan&, const MathSpan&) = default;
};

// Never empty: a text without math is one plain piece, the empty text included.
std::vector<MathSpan> split_math_spans(std::string_view text);

// The Unicode rendering of one span's content (without delimiters), or nothing when the
// content should be shown as written.
std::optional<std::string> substitute_math_span(std::string_view content);

// \[...\] to $$...$$ and \(...\) to $...$ where the content looks like math.
Rewritten normalize_math_delimiters(std::string_view text);

// Doubles the backslash of each unescaped \( \) \[ \] outside code, so a markdown parser
// still shows the delimiter.
Rewritten preserve_math_delimiters(std::string_view text);

// Where `delimiter` next stands at an unmasked byte from `from` on, or nothing when a blank
// line, a fence line or the end comes first. An escaped backslash pair is stepped over whole.
std::optional<std::size_t> find_closing_delimiter(std::string_view text, std::size_t from,
                                                  std::string_view delimiter, const CodeMask& mask);

// A backslash before an ASCII letter or one of ! , : ; or any of ^ _ ~.
bool looks_like_math(std::string_view text) noexcept;

}  // namespace ow::tui_text
