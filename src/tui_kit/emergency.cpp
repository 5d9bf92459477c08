#include "tui_kit/emergency.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

namespace ow::tui {
namespace {

constexpr char kRestore[] =
    "\x1b[?2026l"
    "\x1b[?2004l"
    "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"
    "\x1b[?1049l"
    "\x1b[<1u"
    "\x1b[?25h";

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Written only while disarmed, read only after a successful take of g_armed.
char g_bytes[kEmergencyPrefixCapacity + sizeof kRestore];
std::size_t g_size = 0;
int g_tty_fd = -1;
bool g_has_settings = false;
termios g_settings{};
std::atomic<bool> g_armed{false};

std::atomic<bool> g_installed{false};
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previous_terminate = nullptr;
// A fatal signal from a stack overflow has no stack left to run on.
alignas(16) char g_alternate_stack[64 * 1024];

static_assert(std::atomic<bool>::is_always_lock_free);

void write_bytes(const char* data, std::size_t size) noexcept {
  int waits = 0;
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < 10) {
      // A dying process must not hang on a terminal that stopped reading.
      pollfd p{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
      (void)::poll(&p, 1, 100);
    } else {
      return;
    }
  }
}

void restore_settings() noexcept {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      timespec pause{.tv_sec = 0, .tv_nsec = 5'000'000};
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
    (void)::tcflush(g_tty_fd, TCIFLUSH);
  }
  if (!g_has_settings) return;
  while (::tcsetattr(g_tty_fd, TCSANOW, &g_settings) != 0 && errno == EINTR) {
  }
}

void on_fatal_signal(int signal_number) {
  const int saved_errno = errno;
  emergency_restore();
  struct sigaction next{};
  next.sa_handler = SIG_DFL;
  sigemptyset(&next.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != signal_number) continue;
    const bool has_handler = (g_previous[i].sa_flags & SA_SIGINFO) != 0 ||
                             (g_previous[i].sa_handler != SIG_DFL && g_previous[i].sa_handler != SIG_IGN);
    if (has_handler) next = g_previous[i];
  }
  (void)::sigaction(signal_number, &next, nullptr);
  errno = saved_errno;
  // Blocked while this handler runs: delivered under the new disposition once it returns. A
  // fault instead happens again when the faulting instruction is retried.
  (void)::raise(signal_number);
}

[[noreturn]] void on_terminate() {
  emergency_restore();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

const std::string_view kEmergencyRestoreBytes(kRestore, sizeof kRestore - 1);

bool arm_emergency_restore(std::string_view prefix, int tty_fd, const termios* saved) noexcept {
  if (prefix.size() > kEmergencyPrefixCapacity) return false;
  g_armed.store(false, std::memory_order_release);
  std::memcpy(g_bytes, prefix.data(), prefix.size());
  std::memcpy(g_bytes + prefix.size(), kRestore, sizeof kRestore - 1);
  g_size = prefix.size() + sizeof kRestore - 1;
  g_tty_fd = tty_fd;
  g_has_settings = saved != nullptr;
  if (saved != nullptr) g_settings = *saved;
  g_armed.store(true, std::memory_order_release);
  return true;
}

void disarm_emergency_restore() noexcept { g_armed.store(false, std::memory_order_release); }

bool emergency_restore_armed() noexcept { return g_armed.load(std::memory_order_acquire); }

void emergency_restore() noexcept {
  if (!g_armed.exchange(false, std::memory_order_acq_rel)) return;
  const int saved_errno = errno;
  write_bytes(g_bytes, g_size);
  if (g_tty_fd >= 0) restore_settings();
  errno = saved_errno;
}

void install_emergency_handlers() noexcept {
  if (g_installed.exchange(true)) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t alternate{};
    alternate.ss_sp = g_alternate_stack;
    alternate.ss_size = sizeof g_alternate_stack;
    (void)::sigaltstack(&alternate, nullptr);
  }
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    (void)::sigaction(kSignals[i], &action, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace ow::tui
