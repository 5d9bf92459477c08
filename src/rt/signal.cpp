#include "base/try.hpp"
#include "rt/signal.hpp"

#include "rt/thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ow::rt {
namespace {

constexpr int kSignals = 3;

// Written by the handler (async-signal-safe), read by the "ow-signals" thread.
int g_pipe[2] = {-1, -1};

void on_signal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = write(g_pipe[1], &byte, 1);
  errno = saved;
}

int index_of(Signal signal) { return static_cast<int>(signal); }

int number(Signal signal) {
  switch (signal) {
    case Signal::interrupt: return SIGINT;
    case Signal::terminate: return SIGTERM;
    case Signal::window_change: return SIGWINCH;
  }
  return SIGTERM;
}

int index_of_number(int signo) {
  if (signo == SIGINT) return 0;
  if (signo == SIGTERM) return 1;
  if (signo == SIGWINCH) return 2;
  return -1;
}

struct Subscriber {
  int index;
  int fd;  // our end of a socket pair; the caller holds the other
};

struct Registry {
  std::mutex mutex;
  bool started = false;
  std::optional<watch::Sender<std::uint64_t>> senders[kSignals];
  bool installed[kSignals] = {false, false, false};
  std::vector<Subscriber> subscribers;
};

Registry& registry() {
  static auto* instance = new Registry;  // never destroyed: the reader thread uses it to the end
  return *instance;
}

std::unexpected<std::error_code> last_error() { return std::unexpected(std::error_code(errno, std::generic_category())); }

// A socket rather than a pipe: MSG_NOSIGNAL keeps a closed subscriber from raising SIGPIPE in a
// process that never ignored it, and the failed send tells us to forget it.
void notify_subscribers(Registry& reg, int index) {
  auto& subs = reg.subscribers;
  for (auto it = subs.begin(); it != subs.end();) {
    if (it->index == index) {
      const char byte = 1;
      if (::send(it->fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EINTR) {
        ::close(it->fd);
        it = subs.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// Subscribers whose caller closed its end, so that dropped ones do not pile up between signals.
void sweep_closed_subscribers(Registry& reg) {
  auto& subs = reg.subscribers;
  for (auto it = subs.begin(); it != subs.end();) {
    pollfd p{.fd = it->fd, .events = POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
      ::close(it->fd);
      it = subs.erase(it);
      continue;
    }
    ++it;
  }
}

void read_loop() {
  auto& reg = registry();
  for (;;) {
    unsigned char byte;
    auto n = read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int index = index_of_number(byte);
    if (index < 0) continue;
    std::lock_guard lock(reg.mutex);
    // Descriptors first: whoever sees the count change may rely on the byte being there.
    notify_subscribers(reg, index);
    reg.senders[index]->send_modify([](std::uint64_t& count) { ++count; });
  }
}

// Both with the registry locked.
std::expected<void, std::error_code> start(Registry& reg) {
  if (reg.started) return {};
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return last_error();
  for (auto& sender : reg.senders) sender.emplace(watch::channel<std::uint64_t>(0).first);
  try {
    Thread("ow-signals", read_loop, 256u << 10).detach();
  } catch (const std::system_error& e) {
    close(g_pipe[0]);
    close(g_pipe[1]);
    return std::unexpected(e.code());
  }
  reg.started = true;
  return {};
}

std::expected<void, std::error_code> install(Registry& reg, Signal signal) {
  int index = index_of(signal);
  if (reg.installed[index]) return {};
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(number(signal), &action, nullptr) != 0) return last_error();
  reg.installed[index] = true;
  return {};
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

std::expected<watch::Receiver<std::uint64_t>, std::error_code> listen(Signal signal) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  OW_TRY(start(reg));
  OW_TRY(install(reg, signal));
  return reg.senders[index_of(signal)]->subscribe();
}

std::expected<int, std::error_code> delivery_descriptor(Signal signal) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  OW_TRY(start(reg));
  OW_TRY(install(reg, signal));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return last_error();
  sweep_closed_subscribers(reg);
  reg.subscribers.push_back({index_of(signal), pair[1]});
  return pair[0];
}

void restore_default_action(Signal signal) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  int index = index_of(signal);
  if (!reg.installed[index]) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number(signal), &action, nullptr);
  reg.installed[index] = false;
}

}  // namespace ow::rt
