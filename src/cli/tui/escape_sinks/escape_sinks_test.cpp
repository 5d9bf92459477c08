#include "cli/tui/escape_sinks/escape_sinks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "tui_kit/writer.hpp"

namespace ow::cli::tui {
namespace {

struct Recorder final : TerminalEscapeSink {
  std::vector<std::string> written;
  int fail_at = -1;  // the call that fails
  int calls = 0;
  ::ow::tui::IoResult<void> emit_escape(std::string_view bytes) override {
    if (calls++ == fail_at) return std::unexpected(std::make_error_code(std::errc::io_error));
    written.emplace_back(bytes);
    return {};
  }
};

TEST(GatedTerminalEscapeSink, DisabledDropsEverythingAlsoOnFlush) {
  auto inner = std::make_shared<Recorder>();
  GatedTerminalEscapeSink gate(false, inner);
  ASSERT_TRUE(gate.emit_escape("a"));
  gate.set_active(true);
  ASSERT_TRUE(gate.emit_escape("b"));
  ASSERT_TRUE(gate.flush_pending());
  EXPECT_TRUE(inner->written.empty());
}

TEST(GatedTerminalEscapeSink, DefersInOrderAndKeepsTheQueueAfterAFailedWrite) {
  auto inner = std::make_shared<Recorder>();
  GatedTerminalEscapeSink gate(true, inner);
  ASSERT_TRUE(gate.emit_escape("now"));
  EXPECT_EQ(inner->written, (std::vector<std::string>{"now"}));
  gate.set_active(true);
  for (const char* s : {"1", "2", "3"}) ASSERT_TRUE(gate.emit_escape(s));
  EXPECT_EQ(inner->written.size(), 1u);
  inner->fail_at = 2;  // the second queued one
  EXPECT_FALSE(gate.flush_pending());
  EXPECT_EQ(gate.pending_count(), 2u);
  ASSERT_TRUE(gate.flush_pending());
  EXPECT_EQ(inner->written, (std::vector<std::string>{"now", "1", "2", "3"}));
}

TEST(ProductionTerminalEscapeSink, RefusesControlBytesAndWritesTheTitle) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::unsetenv("TMUX");
  ::unsetenv("STY");
  ProductionTerminalEscapeSink sink(fds[1]);
  for (const char* bad : {"a\tb", "a\x7f", "x\u009c"}) EXPECT_FALSE(sink.emit_escape(bad)) << bad;
  ASSERT_TRUE(sink.emit_escape("\u2588 ostrawind"));
  ::close(fds[1]);
  char buf[64];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "\x1b]0;\u2588 ostrawind\x07");
}

TEST(RingWithWriter, OneBelWhenEnabled) {
  ::ow::tui::StringWriter writer;
  ASSERT_TRUE(ring_with_writer(false, writer));
  EXPECT_EQ(writer.bytes(), "");
  ASSERT_TRUE(ring_with_writer(true, writer));
  EXPECT_EQ(writer.bytes(), "\x07");
  EXPECT_EQ(writer.flushes(), 1);
}

}  // namespace
}  // namespace ow::cli::tui
