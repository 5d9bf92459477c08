#include "tui_kit/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/recording_backend.hpp"

namespace ow::tui {
namespace {

using Calls = std::vector<std::string>;
using testing::RecordingBackend;

auto text_at(std::uint16_t x, std::uint16_t y, std::string text, std::optional<Position> cursor = std::nullopt) {
  return [=](Frame& frame) {
    frame.buffer().set_string(x, y, text, Style{});
    if (cursor) frame.set_cursor_position(*cursor);
  };
}

TEST(Terminal, DrawCallsTheBackendInOrder) {
  Terminal<RecordingBackend> terminal(RecordingBackend(4, 2));

  ASSERT_TRUE(terminal.draw(text_at(0, 0, "ab", Position{2, 1})).has_value());
  EXPECT_EQ(terminal.backend().take_calls(),
            (Calls{"clear", "draw(2)", "show_cursor", "set_cursor_position(2, 1)", "flush"}))
      << "the first frame finds the size changed from nothing";

  ASSERT_TRUE(terminal.draw(text_at(0, 0, "ab")).has_value());
  EXPECT_EQ(terminal.backend().take_calls(), (Calls{"draw(0)", "hide_cursor", "flush"})) << "unchanged, no cursor";

  ASSERT_TRUE(terminal.draw(text_at(0, 0, "a")).has_value());
  EXPECT_EQ(terminal.backend().take_calls(), (Calls{"draw(1)", "hide_cursor", "flush"}))
      << "the back buffer starts blank, so a cell no longer painted is drawn blank";
  EXPECT_TRUE(testing::assert_buffer_eq(terminal.backend().screen().buffer(), testing::with_lines({"a   ", "    "})));
}

TEST(Terminal, ResizeClearsAndRedrawsEverything) {
  Terminal<RecordingBackend> terminal(RecordingBackend(4, 2));
  ASSERT_TRUE(terminal.draw(text_at(1, 1, "xyz")).has_value());
  terminal.backend().take_calls();

  terminal.backend().screen().resize(5, 3);
  std::optional<Rect> area;
  ASSERT_TRUE(terminal.draw([&](Frame& frame) {
                        area = frame.area();
                        frame.buffer().set_string(1, 1, "xyz", Style{});
                      })
                  .has_value());
  EXPECT_EQ(area, (Rect{0, 0, 5, 3}));
  EXPECT_EQ(terminal.backend().take_calls(), (Calls{"clear", "draw(3)", "hide_cursor", "flush"}));
  EXPECT_TRUE(testing::assert_buffer_eq(terminal.backend().screen().buffer(),
                                        testing::with_lines({"     ", " xyz ", "     "})));
}

TEST(Terminal, ClearMakesTheNextFrameRedrawEveryCell) {
  Terminal<RecordingBackend> terminal(RecordingBackend(4, 1));
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "ab")).has_value());
  ASSERT_TRUE(terminal.clear().has_value());
  EXPECT_EQ(terminal.backend().take_calls().back(), "clear");
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "ab")).has_value());
  EXPECT_EQ(terminal.backend().take_calls(), (Calls{"draw(2)", "hide_cursor", "flush"}));
}

// A writer that fails its first flush.
class FlakyWriter {
 public:
  IoResult<void> write(std::string_view bytes) {
    bytes_.append(bytes);
    return {};
  }
  IoResult<void> flush() {
    if (fail_next_) {
      fail_next_ = false;
      bytes_.clear();
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    flushed_.append(bytes_);
    bytes_.clear();
    return {};
  }
  void fail_next() { fail_next_ = true; }
  std::string take_flushed() { return std::exchange(flushed_, {}); }

 private:
  std::string bytes_;
  std::string flushed_;
  bool fail_next_ = false;
};

TEST(Terminal, ThroughTheAnsiBackend) {
  Terminal<AnsiBackend<StringWriter>> terminal(
      AnsiBackend<StringWriter>(StringWriter{}, [] { return IoResult<Size>(Size{6, 2}); }));
  ASSERT_TRUE(terminal.draw(text_at(1, 0, "hi")).has_value());
  EXPECT_EQ(terminal.backend().writer().take(), "\x1b[2J\x1b[1;2Hhi\x1b[0m\x1b[?25l");

  ASSERT_TRUE(terminal.draw(text_at(1, 0, "hi", Position{3, 0})).has_value());
  EXPECT_EQ(terminal.backend().writer().take(), "\x1b[?25h\x1b[1;4H") << "an empty diff: only the cursor";
  EXPECT_EQ(terminal.backend().writer().flushes(), 2);
}

TEST(Terminal, AFailedFrameIsReturnedAndTheNextOneStartsOver) {
  Terminal<AnsiBackend<FlakyWriter>> terminal(
      AnsiBackend<FlakyWriter>(FlakyWriter{}, [] { return IoResult<Size>(Size{4, 1}); }));
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "a")).has_value());
  terminal.backend().writer().take_flushed();

  terminal.backend().writer().fail_next();
  const IoResult<void> failed = terminal.draw(text_at(0, 0, "ab"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::io_error);

  // The failed flush dropped the frame's bytes: everything again, after a clear.
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "ab")).has_value());
  EXPECT_EQ(terminal.backend().writer().take_flushed(), "\x1b[2J\x1b[1;1Hab\x1b[0m\x1b[?25l");
}

}  // namespace
}  // namespace ow::tui
