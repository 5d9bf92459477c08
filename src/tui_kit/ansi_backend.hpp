// The backend that speaks ANSI escape sequences to a real terminal through a writer (standard
// error in the interface). Cells go out with as few bytes as the diff allows: a cursor move
// only where a cell does not follow the previous one, SGR changes only where the style
// changes, and one reset at the end of each batch.
//
// It is the last wall between cell contents and the terminal: a symbol holding a control byte,
// DEL, a C1 code point or invalid UTF-8, whoever put it in the cell, goes out as one U+FFFD.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>

#include "tui_kit/backend.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/escape.hpp"
#include "tui_kit/tty.hpp"
#include "tui_kit/writer.hpp"

namespace ow::tui {

// Appends the bytes that draw `updates` on a terminal whose style is the default at the start;
// they end with ESC[0m, so it is the default again afterwards. Nothing for no updates.
void encode_cells(std::span<const CellUpdate> updates, std::string& out);

// Whether a cell symbol may be sent as it is: valid UTF-8 without C0 controls, DEL or C1.
bool is_terminal_safe(std::string_view symbol) noexcept;

template <Writer W>
class AnsiBackend final : public Backend {
 public:
  using SizeSource = std::function<IoResult<Size>()>;

  // The size comes from the terminal's window size unless the caller gives its own source.
  explicit AnsiBackend(W writer, SizeSource size = [] { return window_size(); })
      : writer_(std::move(writer)), size_(std::move(size)) {}

  IoResult<void> draw(std::span<const CellUpdate> updates) override {
    if (updates.empty()) return {};
    scratch_.clear();
    encode_cells(updates, scratch_);
    return writer_.write(scratch_);
  }
  IoResult<void> hide_cursor() override { return writer_.write(escape::kHideCursor); }
  IoResult<void> show_cursor() override { return writer_.write(escape::kShowCursor); }
  // The answer would arrive on the input stream, which the input decoder owns; nothing in the
  // interface asks for it.
  IoResult<Position> get_cursor_position() override {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  IoResult<void> set_cursor_position(Position position) override {
    scratch_.clear();
    escape::append_cursor_position(scratch_, position);
    return writer_.write(scratch_);
  }
  IoResult<void> clear() override { return writer_.write(escape::kClearAll); }
  IoResult<Size> size() const override { return size_(); }
  IoResult<void> flush() override { return writer_.flush(); }

  // For wrappers whose own sequences must stay in order with the cells.
  W& writer() noexcept { return writer_; }
  const W& writer() const noexcept { return writer_; }

 private:
  W writer_;
  SizeSource size_;
  std::string scratch_;
};

}  // namespace ow::tui
