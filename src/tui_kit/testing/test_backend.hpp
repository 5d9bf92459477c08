// A backend that draws into an in-memory buffer the way a terminal would, and keeps the cursor
// position and visibility, for tests that compare whole screens.
#pragma once

#include <cstdint>

#include "tui_kit/backend.hpp"
#include "tui_kit/buffer.hpp"

namespace ow::tui::testing {

class TestBackend : public Backend {
 public:
  TestBackend(std::uint16_t width, std::uint16_t height) : buffer_(Rect{0, 0, width, height}) {}

  // Each cell replaces the one at its place, and a wide symbol blanks the cells its glyph
  // covers, as on a terminal. Cells outside the screen are ignored.
  IoResult<void> draw(std::span<const CellUpdate> updates) override;
  IoResult<void> hide_cursor() override {
    cursor_visible_ = false;
    return {};
  }
  IoResult<void> show_cursor() override {
    cursor_visible_ = true;
    return {};
  }
  IoResult<Position> get_cursor_position() override { return cursor_; }
  IoResult<void> set_cursor_position(Position position) override {
    cursor_ = position;
    return {};
  }
  IoResult<void> clear() override {
    buffer_.reset();
    return {};
  }
  IoResult<Size> size() const override { return buffer_.area().size(); }
  IoResult<void> flush() override { return {}; }

  // A new screen size; the screen is blank afterwards, as after a terminal clear.
  void resize(std::uint16_t width, std::uint16_t height) { buffer_.resize(Rect{0, 0, width, height}); }

  const Buffer& buffer() const noexcept { return buffer_; }
  Position cursor_position() const noexcept { return cursor_; }
  bool cursor_visible() const noexcept { return cursor_visible_; }

 private:
  Buffer buffer_;
  Position cursor_;
  bool cursor_visible_ = true;
};

}  // namespace ow::tui::testing
