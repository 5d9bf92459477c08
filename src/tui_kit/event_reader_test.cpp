// The event reader, the event source and the asynchronous adapter on a real pseudo-terminal:
// the test writes into the master side as the terminal would.
#include "tui_kit/event_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string_view>

#include "rt/rt.hpp"
#include "tui_kit/async_input.hpp"
#include "tui_kit/event_source.hpp"
#include "tui_kit/tty.hpp"

namespace ow::tui {
namespace {

using namespace std::chrono_literals;

class Pty {
 public:
  Pty() {
    winsize ws{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    raw_.emplace(slave_);
    (void)raw_->enable();
  }
  ~Pty() {
    raw_.reset();
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_master() {
    ::close(master_);
    master_ = -1;
  }
  void set_size(std::uint16_t columns, std::uint16_t rows) {
    winsize ws{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  EventReader reader() const { return EventReader(TtyInput::adopt(::dup(slave_))); }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::optional<RawMode> raw_;
};

Event key(KeyCode code, std::uint8_t modifiers = 0) { return Event{KeyEvent{code, modifiers}}; }
InputItem item(Event event) { return InputItem{std::move(event)}; }

std::string describe(const std::optional<InputItem>& item) {
  if (!item) return "pending";
  if (const Event* e = item->get_if<Event>()) return to_string(*e);
  if (const ReadError* r = item->get_if<ReadError>()) return "read error: " + r->error.message();
  return "end of stream";
}

TEST(EventReader, ReadsKeysAndTreatsAnEscAloneInItsReadAsEsc) {
  Pty pty;
  EventReader reader = pty.reader();
  reader.push_input("x");
  pty.type("a\x1b[A");
  EXPECT_EQ(describe(reader.poll_event(10s)), "key Char('x')");
  EXPECT_EQ(describe(reader.poll_event(10s)), "key Char('a')");
  EXPECT_EQ(describe(reader.poll_event(10s)), "key Up");
  EXPECT_EQ(describe(reader.try_next()), "pending");
  pty.type("\x1b");
  EXPECT_EQ(describe(reader.poll_event(10s)), "key Esc");
}

TEST(EventReader, PollingWithNothingTypedTimesOut) {
  Pty pty;
  EventReader reader = pty.reader();
  EXPECT_EQ(describe(reader.poll_event(20ms)), "pending");
}

TEST(EventReader, TheEndOfTheInputIsTheEndOfTheStream) {
  Pty pty;
  EventReader reader = pty.reader();
  pty.type("q");
  EXPECT_EQ(describe(reader.poll_event(10s)), "key Char('q')");
  pty.close_master();
  EXPECT_EQ(describe(reader.poll_event(10s)), "end of stream");
  EXPECT_EQ(describe(reader.try_next()), "end of stream");
}

TEST(EventReader, SeveralWindowChangesBeforeAReadGiveOneResizeWithTheLatestSize) {
  Pty pty;
  EventReader reader = pty.reader();
  // Subscribed after the reader, so rt has written to the reader's descriptor by the time this
  // one holds a byte.
  auto probe = rt::delivery_descriptor(rt::Signal::window_change);
  ASSERT_TRUE(probe.has_value());
  pty.set_size(100, 30);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::raise(SIGWINCH), 0);
  for (int seen = 0; seen < 3;) {
    pollfd p{.fd = *probe, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    char bytes[8];
    const ssize_t n = ::read(*probe, bytes, sizeof bytes);
    if (n > 0) seen += static_cast<int>(n);
  }
  ::close(*probe);
  EXPECT_EQ(reader.try_next(), item(Event{Resize{100, 30}}));
  EXPECT_EQ(describe(reader.try_next()), "pending");
}

struct Source {
  explicit Source(Pty& pty, std::string leftover = {})
      : source(std::move(leftover), [&pty] { return pty.reader(); }) {}
  ReaderEventSource source;
};

TEST(ReaderEventSource, ADisarmedReaderDeliversNothingItHadQueued) {
  Pty pty;
  Source s(pty, "l");
  EXPECT_EQ(describe(s.source.poll_next()), "pending");
  EXPECT_TRUE(s.source.wait_descriptors().empty());
  EXPECT_EQ(s.source.generation(), 0u);

  pty.type("ab");
  s.source.arm();
  s.source.arm();
  EXPECT_EQ(s.source.generation(), 1u);
  EXPECT_EQ(describe(s.source.poll_next()), "key Char('l')");
  // One read takes "ab": a comes out, b waits in this reader's queue.
  EXPECT_EQ(describe(s.source.poll_next()), "key Char('a')");

  s.source.disarm();
  EXPECT_EQ(describe(s.source.poll_next()), "pending");
  s.source.arm();
  EXPECT_EQ(s.source.generation(), 2u);
  // Neither b nor the leftover of the first reader.
  EXPECT_EQ(describe(s.source.poll_next()), "pending");
  pty.type("c");
  EXPECT_EQ(describe(s.source.reader()->poll_event(10s)), "key Char('c')");
}

// The branch against a deadline, on a runtime; the deadline wins a tie.
rt::Task<std::string> next_or_give_up(TerminalEventSource* source, rt::Duration patience) {
  auto won = co_await rt::select_biased(rt::on_sleep(patience), on_terminal_item(*source));
  if (won.index() == 0) co_return "gave up";
  co_return describe(std::get<1>(won));
}

std::string run(rt::Runtime& runtime, rt::Task<std::string> task) { return runtime.block_on(std::move(task)); }

// Counts polls, so the test knows when the branch has looked at what was typed.
class CountingSource final : public TerminalEventSource {
 public:
  explicit CountingSource(TerminalEventSource& inner) : inner_(inner) {}
  void arm() override { inner_.arm(); }
  void disarm() override { inner_.disarm(); }
  std::optional<InputItem> poll_next() override {
    ++polls;
    return inner_.poll_next();
  }
  std::uint64_t generation() const override { return inner_.generation(); }
  std::vector<int> wait_descriptors() const override { return inner_.wait_descriptors(); }

  std::atomic<int> polls{0};

 private:
  TerminalEventSource& inner_;
};

void wait_for_polls(const CountingSource& source, int count) {
  for (int i = 0; i < 10'000 && source.polls.load() < count; ++i) ::usleep(1000);
}

TEST(AsyncInput, WaitsForTheTerminalWithoutTouchingItsFlags) {
  Pty pty;
  Source s(pty);
  s.source.arm();
  CountingSource counting(s.source);
  const int fd = s.source.wait_descriptors().front();
  const int flags = ::fcntl(fd, F_GETFL);
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});

  auto waiter = runtime.spawn(next_or_give_up(&counting, 60s));
  // Polled before and after arming its waits.
  wait_for_polls(counting, 2);
  // Half a sequence first: the wait fires, finds nothing to decode yet, and must wait again.
  pty.type("\x1b[");
  wait_for_polls(counting, 3);
  pty.type("A");
  waiter.state()->wait_blocking();
  EXPECT_EQ(waiter.try_join().value().value(), "key Up");
  EXPECT_EQ(::fcntl(fd, F_GETFL), flags);

  EXPECT_EQ(run(runtime, next_or_give_up(&s.source, 20ms)), "gave up");
}

TEST(AsyncInput, ADisarmedSourceIsNeverReady) {
  Pty pty;
  Source s(pty);
  pty.type("z");
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
  EXPECT_EQ(run(runtime, next_or_give_up(&s.source, 20ms)), "gave up");
  s.source.arm();
  EXPECT_EQ(runtime.block_on(next_terminal_item(s.source)), item(key(KeyCode::character('z'))));
}

}  // namespace
}  // namespace ow::tui
