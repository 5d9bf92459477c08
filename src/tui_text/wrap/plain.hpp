// Wrapping one line's plain text into rows: line feeds force breaks, break opportunities of
// the Unicode line-breaking algorithm (and after hyphens inside words) cut it into fragments,
// over-long fragments are cut between graphemes, and an optimal fit chooses the breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ow::tui_text {

// The line breaker's measure: the sum of the characters' own widths (wide 2; combining,
// zero-width and control characters 0). Complete escape sequences, ESC "[" up to a final
// byte in 0x40-0x7E and ESC "]" up to BEL or ESC "\", count 0; an unterminated one counts as
// the ordinary characters it is. Ill-formed bytes count as U+FFFD.
std::size_t per_char_width(std::string_view text);

// The rows of `text` at `width` columns. Every row after the first of the call starts with
// `continuation_indent` (when not empty) and has `width` minus the indent's width to fill.
std::vector<std::string> wrap_plain(std::string_view text, std::string_view continuation_indent,
                                    std::uint16_t width);

}  // namespace ow::tui_text
