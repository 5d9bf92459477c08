// A small recursive-descent reader of LaTeX math that turns one span's content into plain
// Unicode text. Conversion is all or nothing: the first construct it does not support fails
// the whole conversion, and the caller shows the span as written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ow::tui_text {

// Groups nest at most this deep; deeper input fails instead of exhausting the stack.
inline constexpr std::size_t kMaxLatexDepth = 256;

struct LatexParser {
  std::string_view text;
  std::size_t pos = 0;
  bool in_frac_argument = false;
  std::size_t depth = 0;  // atoms being converted, one inside another
};

// Atoms until `terminator` (consumed) or the end; nothing on failure. Every whitespace run
// becomes one space.
std::optional<std::string> parse_sequence(LatexParser& parser, std::optional<char32_t> terminator);
std::optional<std::string> parse_atom(LatexParser& parser);
std::optional<std::string> parse_frac_argument(LatexParser& parser);
std::optional<std::string> parse_braced_group(LatexParser& parser);
void skip_whitespace(LatexParser& parser);

// A fresh parser over the whole content, with no terminator.
std::optional<std::string> convert_latex(std::string_view content);

}  // namespace ow::tui_text
