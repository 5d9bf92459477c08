#include "cli/tui/cursor_guard_backend/cursor_guard_backend.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tui_kit/terminal.hpp"

namespace ow::cli::tui {
namespace {

using ::ow::tui::IoResult;
using ::ow::tui::Size;

// Records bytes like the string writer; the write numbered `fail_at` (0-based) and every
// flush after `fail_flush` fail.
struct FaultyWriter {
  std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  std::shared_ptr<int> writes = std::make_shared<int>(0);
  int fail_at = -1;
  bool fail_flush = false;

  IoResult<void> write(std::string_view b) {
    if ((*writes)++ == fail_at) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes->append(b);
    return {};
  }
  IoResult<void> flush() {
    if (fail_flush) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes->append("<flush>");
    return {};
  }
};

using Guard = CursorGuardBackend<FaultyWriter>;

Guard make_guard(FaultyWriter writer, LinkPlanSlot slot = nullptr) {
  return Guard(Guard::Inner(std::move(writer), [] { return IoResult<Size>(Size{6, 2}); }), std::move(slot));
}

constexpr std::string_view kBegin = "\x1b[?2026h";
constexpr std::string_view kEnd = "\x1b[?2026l";
constexpr std::string_view kHide = "\x1b[?25l";
constexpr std::string_view kShow = "\x1b[?25h";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Whole frames through the toolkit terminal: what reaches the terminal, byte for byte.
TEST(CursorGuardBackend, FramesThroughTheTerminal) {
  FaultyWriter writer;
  ::ow::tui::Terminal<Guard> terminal(make_guard(writer));
  // First frame: the toolkit clears (outside any bracket), then one bracketed update.
  ASSERT_TRUE(terminal.draw([](::ow::tui::Frame& f) {
    f.buffer().set_string(0, 0, "hi", {});
    f.set_cursor_position({2, 0});
  }));
  EXPECT_EQ(*writer.bytes, cat({"\x1b[2J", kBegin, kHide, "\x1b[1;1Hhi\x1b[0m", "\x1b[1;3H", kShow, kEnd, "<flush>"}));
  writer.bytes->clear();

  // Same cells, cursor shown: no bracket, and the show follows the move.
  ASSERT_TRUE(terminal.draw([](::ow::tui::Frame& f) {
    f.buffer().set_string(0, 0, "hi", {});
    f.set_cursor_position({1, 1});
  }));
  EXPECT_EQ(*writer.bytes, cat({"\x1b[2;2H", kShow, "<flush>"}));
  writer.bytes->clear();

  // Changed cells, no cursor: hidden twice, bracket closed before the flush.
  ASSERT_TRUE(terminal.draw([](::ow::tui::Frame& f) { f.buffer().set_string(0, 0, "ho", {}); }));
  EXPECT_EQ(*writer.bytes, cat({kBegin, kHide, "\x1b[1;2Ho\x1b[0m", kHide, kEnd, "<flush>"}));
  EXPECT_FALSE(terminal.backend().sync_update_open());
}

TEST(CursorGuardBackend, ShowRequestIsDroppedByAFramesCells) {
  FaultyWriter writer;
  Guard guard = make_guard(writer);
  ASSERT_TRUE(guard.show_cursor());
  EXPECT_EQ(*writer.bytes, "");
  ::ow::tui::Cell cell;
  cell.set_symbol("x");
  const ::ow::tui::CellUpdate update{0, 0, &cell};
  ASSERT_TRUE(guard.draw(std::span(&update, 1)));
  ASSERT_TRUE(guard.set_cursor_position({0, 0}));
  EXPECT_EQ(*writer.bytes, cat({kBegin, kHide, "\x1b[1;1Hx\x1b[0m", "\x1b[1;1H"}));
}

TEST(CursorGuardBackend, LinkedRunsAreWrappedAndAnEmptyPlanDrawsPlainly) {
  FaultyWriter writer;
  auto slot = std::make_shared<std::optional<FrameLinkEmission>>();
  ::ow::tui::Terminal<Guard> terminal(make_guard(writer, slot));
  const auto paint = [](::ow::tui::Frame& f) { f.buffer().set_string(0, 0, "ab cd", {}); };

  *slot = FrameLinkEmission{};  // a plan without links
  ASSERT_TRUE(terminal.draw(paint));
  EXPECT_EQ(writer.bytes->find("\x1b]8;"), std::string::npos);
  writer.bytes->clear();

  ASSERT_TRUE(terminal.clear());
  writer.bytes->clear();
  slot->emplace();
  (*slot)->links.push_back({::ow::tui::Rect{3, 0, 2, 1}, ::ow::tui::escape::link_opener(4, "https://x")});
  ASSERT_TRUE(terminal.draw(paint));
  EXPECT_EQ(*writer.bytes, cat({kBegin, kHide, "\x1b[1;1Hab\x1b[0m", "\x1b]8;id=L4;https://x\x1b\\",
                                "\x1b[1;4Hcd\x1b[0m", "\x1b]8;;\x1b\\", kHide, kEnd, "<flush>"}));
}

TEST(CursorGuardBackend, AnErrorAfterTheBracketOpenedTriesToEndIt) {
  ::ow::tui::Cell cell;
  cell.set_symbol("x");
  const ::ow::tui::CellUpdate update{0, 0, &cell};
  struct Row {
    const char* name;
    int fail_at;  // writes: 0 begin, 1 hide, 2 cells, then the best-effort end
    bool fail_flush;
    std::string bytes;
    bool still_open;
  };
  const std::vector<Row> rows = {
      {"cell write fails", 2, false, cat({kBegin, kHide, kEnd, "<flush>"}), false},
      {"hide fails", 1, false, cat({kBegin, kEnd, "<flush>"}), false},
      {"best-effort end cannot flush", 2, true, cat({kBegin, kHide, kEnd}), true},
  };
  for (const Row& row : rows) {
    FaultyWriter writer;
    writer.fail_at = row.fail_at;
    writer.fail_flush = row.fail_flush;
    Guard guard = make_guard(writer);
    EXPECT_FALSE(guard.draw(std::span(&update, 1))) << row.name;
    EXPECT_EQ(*writer.bytes, row.bytes) << row.name;
    EXPECT_EQ(guard.sync_update_open(), row.still_open) << row.name;
  }
}

TEST(CursorGuardBackend, CursorMoveFailureInsideAFrameClosesTheBracket) {
  ::ow::tui::Cell cell;
  cell.set_symbol("x");
  const ::ow::tui::CellUpdate update{0, 0, &cell};
  FaultyWriter writer;
  writer.fail_at = 3;  // begin, hide, cells, then the move
  Guard guard = make_guard(writer);
  ASSERT_TRUE(guard.draw(std::span(&update, 1)));
  ASSERT_TRUE(guard.show_cursor());
  EXPECT_FALSE(guard.set_cursor_position({0, 0}));
  EXPECT_EQ(*writer.bytes, cat({kBegin, kHide, "\x1b[1;1Hx\x1b[0m", kEnd, "<flush>"}));
  EXPECT_FALSE(guard.sync_update_open());
}

}  // namespace
}  // namespace ow::cli::tui
