// What the toolkit needs of a terminal: write changed cells, place and show or hide the
// cursor, clear, tell its size, flush. Every operation reports an I/O result.
#pragma once

#include <expected>
#include <span>
#include <system_error>

#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"

namespace ow::tui {

template <class T>
using IoResult = std::expected<T, std::error_code>;

class Backend {
 public:
  virtual ~Backend() = default;

  // The cells of one frame's diff, in the order the diff gives them.
  virtual IoResult<void> draw(std::span<const CellUpdate> updates) = 0;
  virtual IoResult<void> hide_cursor() = 0;
  virtual IoResult<void> show_cursor() = 0;
  virtual IoResult<Position> get_cursor_position() = 0;
  virtual IoResult<void> set_cursor_position(Position position) = 0;
  // The whole screen.
  virtual IoResult<void> clear() = 0;
  virtual IoResult<Size> size() const = 0;
  virtual IoResult<void> flush() = 0;
};

}  // namespace ow::tui
