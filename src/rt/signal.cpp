#include "rt/signal.hpp"

#include "rt/thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>

namespace ow::rt {
namespace {

// Written by the handler (async-signal-safe), read by the "ow-signals" thread.
int g_pipe[2] = {-1, -1};

void on_signal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = write(g_pipe[1], &byte, 1);
  errno = saved;
}

int number(Signal signal) { return signal == Signal::interrupt ? SIGINT : SIGTERM; }

struct Registry {
  std::mutex mutex;
  bool started = false;
  std::optional<watch::Sender<std::uint64_t>> senders[2];
  bool installed[2] = {false, false};
};

Registry& registry() {
  static auto* instance = new Registry;  // never destroyed: the reader thread uses it to the end
  return *instance;
}

void read_loop() {
  auto& reg = registry();
  for (;;) {
    unsigned char byte;
    auto n = read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int index = byte == SIGINT ? 0 : byte == SIGTERM ? 1 : -1;
    if (index < 0) continue;
    std::lock_guard lock(reg.mutex);
    reg.senders[index]->send_modify([](std::uint64_t& count) { ++count; });
  }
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
  if (!reg.started) {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    for (auto& sender : reg.senders) sender.emplace(watch::channel<std::uint64_t>(0).first);
    try {
      Thread("ow-signals", read_loop, 256u << 10).detach();
    } catch (const std::system_error& e) {
      close(g_pipe[0]);
      close(g_pipe[1]);
      return std::unexpected(e.code());
    }
    reg.started = true;
  }
  int index = signal == Signal::interrupt ? 0 : 1;
  if (!reg.installed[index]) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(number(signal), &action, nullptr) != 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    reg.installed[index] = true;
  }
  return reg.senders[index]->subscribe();
}

void restore_default_action(Signal signal) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  int index = signal == Signal::interrupt ? 0 : 1;
  if (!reg.installed[index]) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number(signal), &action, nullptr);
  reg.installed[index] = false;
}

}  // namespace ow::rt
