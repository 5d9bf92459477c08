// Styled text: a span is a text in one style, a line is spans with a line style and an
// optional alignment, a text is lines. Widths are display columns (the sum of the graphemes'
// widths); positions inside a line count characters (Unicode scalar values) over the
// concatenated span texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui_kit/style.hpp"

namespace ow::tui {

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Span {
  std::string content;
  Style style;

  std::size_t width() const noexcept;
  std::size_t char_count() const noexcept;
  friend bool operator==(const Span&, const Span&) = default;
};

// Where a character offset of a line falls: the span that holds that character and the byte
// inside its content (a span boundary belongs to the next non-empty span). An offset at or
// past the end gives {spans.size(), 0}.
struct SpanPosition {
  std::size_t span = 0;
  std::size_t byte = 0;
  friend bool operator==(SpanPosition, SpanPosition) = default;
};

struct Line {
  std::vector<Span> spans;
  Style style;
  std::optional<Alignment> alignment;

  std::size_t width() const noexcept;
  std::size_t char_count() const noexcept;
  SpanPosition locate_char(std::size_t char_offset) const noexcept;
  friend bool operator==(const Line&, const Line&) = default;
};

struct Text {
  std::vector<Line> lines;

  // The widest line.
  std::size_t width() const noexcept;
  std::size_t height() const noexcept { return lines.size(); }
  friend bool operator==(const Text&, const Text&) = default;
};

}  // namespace ow::tui
