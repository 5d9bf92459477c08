// A backend that writes down every call it gets, in order, and passes it on to an in-memory
// screen, for tests of what a terminal or a wrapping backend asks and in which order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tui_kit/testing/test_backend.hpp"

namespace ow::tui::testing {

class RecordingBackend : public Backend {
 public:
  RecordingBackend(std::uint16_t width, std::uint16_t height) : screen_(width, height) {}

  // "draw(N)" with the number of cells, "hide_cursor", "show_cursor", "get_cursor_position",
  // "set_cursor_position(x, y)", "clear", "flush".
  const std::vector<std::string>& calls() const noexcept { return calls_; }
  std::vector<std::string> take_calls() { return std::exchange(calls_, {}); }
  // What a terminal would show after the calls so far.
  const TestBackend& screen() const noexcept { return screen_; }
  TestBackend& screen() noexcept { return screen_; }

  IoResult<void> draw(std::span<const CellUpdate> updates) override {
    calls_.push_back("draw(" + std::to_string(updates.size()) + ")");
    return screen_.draw(updates);
  }
  IoResult<void> hide_cursor() override {
    calls_.push_back("hide_cursor");
    return screen_.hide_cursor();
  }
  IoResult<void> show_cursor() override {
    calls_.push_back("show_cursor");
    return screen_.show_cursor();
  }
  IoResult<Position> get_cursor_position() override {
    calls_.push_back("get_cursor_position");
    return screen_.get_cursor_position();
  }
  IoResult<void> set_cursor_position(Position p) override {
    calls_.push_back("set_cursor_position(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")");
    return screen_.set_cursor_position(p);
  }
  IoResult<void> clear() override {
    calls_.push_back("clear");
    return screen_.clear();
  }
  // Not recorded: a terminal asks for the size on every frame.
  IoResult<Size> size() const override { return screen_.size(); }
  IoResult<void> flush() override {
    calls_.push_back("flush");
    return screen_.flush();
  }

 private:
  TestBackend screen_;
  std::vector<std::string> calls_;
};

}  // namespace ow::tui::testing
