// A terminal drawn frame by frame: the caller paints a whole frame into a buffer, and only the
// cells that differ from the previous frame reach the backend.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "tui_kit/backend.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"

namespace ow::tui {

// What a draw callback paints into. The cursor stays hidden unless the callback places it.
class Frame {
 public:
  Frame(Rect area, Buffer& buffer) noexcept : area_(area), buffer_(buffer) {}

  Rect area() const noexcept { return area_; }
  Buffer& buffer() noexcept { return buffer_; }
  void set_cursor_position(Position position) noexcept { cursor_ = position; }
  std::optional<Position> cursor_position() const noexcept { return cursor_; }

 private:
  Rect area_;
  Buffer& buffer_;
  std::optional<Position> cursor_;
};

// Full screen only: the frame always covers the whole window and is drawn at absolute
// positions. The first draw finds the size changed (from nothing), so it clears the screen and
// does not trust whatever was there before.
template <class B>
class Terminal {
 public:
  explicit Terminal(B backend) : backend_(std::move(backend)) {}

  // One frame, in this order: a changed window size resizes both buffers and clears the
  // screen; the callback paints; the backend gets the diff against the previous frame; the
  // cursor is hidden, or shown and then moved (a backend may hold the show until it knows
  // where the cursor goes); the buffers swap and the new back buffer is reset; the backend
  // flushes. An error stops the sequence where it happened and is returned. What reached the
  // screen is then unknown, so the next draw starts over with a clear and every cell.
  template <class F>
  IoResult<void> draw(F&& paint) {
    IoResult<void> result = draw_frame(std::forward<F>(paint));
    if (!result) area_ = Rect{};
    return result;
  }

  // Clears the whole screen and forgets the previous frame, so the next draw writes every
  // cell that is not blank.
  IoResult<void> clear() {
    if (IoResult<void> cleared = backend_.clear(); !cleared) return cleared;
    buffers_[1 - current_].reset();
    return {};
  }

  IoResult<Size> size() const { return backend_.size(); }
  B& backend() noexcept { return backend_; }
  const B& backend() const noexcept { return backend_; }

 private:
  template <class F>
  IoResult<void> draw_frame(F&& paint) {
    IoResult<Size> size = backend_.size();
    if (!size) return std::unexpected(size.error());
    if (*size != area_.size()) {
      area_ = Rect{0, 0, size->width, size->height};
      buffers_[0].resize(area_);
      buffers_[1].resize(area_);
      if (IoResult<void> cleared = clear(); !cleared) return cleared;
    }
    Buffer& current = buffers_[current_];
    Frame frame(area_, current);
    std::forward<F>(paint)(frame);

    buffers_[1 - current_].diff(current, updates_);
    if (IoResult<void> drawn = backend_.draw(updates_); !drawn) return drawn;
    if (const std::optional<Position> cursor = frame.cursor_position()) {
      if (IoResult<void> shown = backend_.show_cursor(); !shown) return shown;
      if (IoResult<void> moved = backend_.set_cursor_position(*cursor); !moved) return moved;
    } else if (IoResult<void> hidden = backend_.hide_cursor(); !hidden) {
      return hidden;
    }
    buffers_[1 - current_].reset();
    current_ = 1 - current_;
    return backend_.flush();
  }

  B backend_;
  Rect area_;
  Buffer buffers_[2];
  int current_ = 0;
  std::vector<CellUpdate> updates_;
};

}  // namespace ow::tui
