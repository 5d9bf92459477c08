#include "tui_text/math_unicode/math_unicode.hpp"

namespace ow::tui_text {

Rewritten normalize_math_delimiters(std::string_view text) { return Rewritten::unchanged(text); }

Rewritten preserve_math_delimiters(std::string_view text) { return Rewritten::unchanged(text); }

std::optional<std::string> substitute_math_span(std::string_view) { return std::nullopt; }

}  // namespace ow::tui_text
