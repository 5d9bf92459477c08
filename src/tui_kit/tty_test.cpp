#include "tui_kit/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "tui_kit/emergency.hpp"
#include "tui_kit/escape.hpp"
#include "tui_kit/writer.hpp"

namespace ow::tui {
namespace {

class Pty {
 public:
  Pty() {
    winsize ws{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  termios settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(RawMode, AppliesARawCopyAndRestoresExactlyTheSavedSettings) {
  Pty pty;
  termios before = pty.settings();
  before.c_cc[VINTR] = 0x05;  // something cfmakeraw leaves alone, to see it come back
  ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &before), 0);
  before = pty.settings();
  termios expected_raw = before;
  ::cfmakeraw(&expected_raw);

  RawMode raw(pty.slave());
  ASSERT_TRUE(raw.enable().has_value());
  EXPECT_TRUE(raw.enabled());
  EXPECT_TRUE(same_settings(pty.settings(), expected_raw));
  EXPECT_TRUE(same_settings(raw.saved(), before));
  ASSERT_TRUE(raw.enable().has_value()) << "enabling twice keeps the first saved settings";
  EXPECT_TRUE(same_settings(raw.saved(), before));
  EXPECT_FALSE(readable(pty.master())) << "no bytes are written for raw mode";

  ASSERT_TRUE(raw.disable().has_value());
  EXPECT_FALSE(raw.enabled());
  EXPECT_TRUE(same_settings(pty.settings(), before));
  ASSERT_TRUE(raw.disable().has_value());

  {
    RawMode dropped(pty.slave());
    ASSERT_TRUE(dropped.enable().has_value());
  }
  EXPECT_TRUE(same_settings(pty.settings(), before)) << "dropping an enabled mode restores";
}

TEST(RawMode, FailsOnSomethingThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  RawMode raw(fds[0]);
  const IoResult<void> result = raw.enable();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::inappropriate_io_control_operation);
  EXPECT_FALSE(raw.enabled());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WindowSize, OfAPty) {
  Pty pty;
  EXPECT_EQ(window_size(pty.slave()), (IoResult<Size>(Size{80, 24})));
  winsize ws{.ws_row = 3, .ws_col = 10, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(::ioctl(pty.master(), TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(window_size(pty.slave()), (IoResult<Size>(Size{10, 3})));

  ws = {};
  ASSERT_EQ(::ioctl(pty.master(), TIOCSWINSZ, &ws), 0);
  EXPECT_FALSE(window_size(pty.slave()).has_value()) << "0 x 0 is no answer";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(window_size(fds[0]).has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FlushPendingInput, DiscardsWhatWasTyped) {
  Pty pty;
  RawMode raw(pty.slave());
  ASSERT_TRUE(raw.enable().has_value());
  ASSERT_EQ(::write(pty.master(), "typed", 5), 5);
  // The line discipline takes the bytes asynchronously; wait until the slave sees them.
  pollfd p{.fd = pty.slave(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_TRUE(flush_pending_input(pty.slave()).has_value());
  EXPECT_FALSE(readable(pty.slave()));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(flush_pending_input(fds[0]).has_value()) << "the failure of the last attempt is returned";
  ::close(fds[0]);
  ::close(fds[1]);
}

// Standard error redirected into a pipe while it lives.
class CapturedStderr {
 public:
  CapturedStderr() {
    if (::pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  std::string take() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int pipe_[2];
  int saved_ = -1;
};

TEST(EmergencyRestore, WritesItsBytesOnceAndPutsTheSettingsBack) {
  std::string expected_bytes;
  for (const std::string_view part :
       {escape::kEndSynchronizedUpdate, escape::kDisableBracketedPaste, escape::kDisableMouseCapture,
        escape::kLeaveAlternateScreen, escape::kPopKeyboardFlags, escape::kShowCursor}) {
    expected_bytes.append(part);
  }
  EXPECT_EQ(kEmergencyRestoreBytes, expected_bytes);

  Pty pty;
  RawMode raw(pty.slave());
  const termios before = pty.settings();
  ASSERT_TRUE(raw.enable().has_value());
  const std::string title_clear = escape::clear_window_title(escape::Passthrough::Tmux);
  ASSERT_TRUE(arm_emergency_restore(title_clear, pty.slave(), &raw.saved()));
  EXPECT_TRUE(emergency_restore_armed());
  {
    CapturedStderr err;
    emergency_restore();
    emergency_restore();
    EXPECT_EQ(err.take(), title_clear + expected_bytes) << "written once, the prefix first";
  }
  EXPECT_FALSE(emergency_restore_armed());
  EXPECT_TRUE(same_settings(pty.settings(), before));

  ASSERT_TRUE(arm_emergency_restore("", -1, nullptr));
  disarm_emergency_restore();
  {
    CapturedStderr err;
    emergency_restore();
    EXPECT_EQ(err.take(), "") << "disarmed: nothing";
  }
  EXPECT_FALSE(arm_emergency_restore(std::string(kEmergencyPrefixCapacity + 1, 'x'), -1, nullptr));
  EXPECT_FALSE(emergency_restore_armed());
}

TEST(FdWriter, OneWriteOfEverythingAtFlush) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter writer(fds[1]);
  ASSERT_TRUE(writer.write("ab").has_value());
  ASSERT_TRUE(writer.write("cd").has_value());
  EXPECT_FALSE(readable(fds[0])) << "nothing before the flush";
  ASSERT_TRUE(writer.flush().has_value());
  char buffer[16];
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string_view(buffer, 4), "abcd");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FdWriter, WaitsOutAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string frame;
  for (int i = 0; frame.size() < (1u << 20); ++i) frame += std::to_string(i) + ",";
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  FdWriter writer(fds[1]);
  ASSERT_TRUE(writer.write(frame).has_value());
  const IoResult<void> flushed = writer.flush();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(received.size(), frame.size());
  EXPECT_TRUE(received == frame);
}

TEST(FdWriter, AFailedWriteIsReturnedAndNotRetried) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter writer(fds[1]);
  ::close(fds[1]);
  ::dup2(fds[0], fds[1]);  // the number now names the read end: writes fail with EBADF
  ASSERT_TRUE(writer.write("lost").has_value());
  const IoResult<void> failed = writer.flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(writer.pending_size(), 0u);
  EXPECT_TRUE(writer.flush().has_value()) << "nothing left to send again";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ow::tui
