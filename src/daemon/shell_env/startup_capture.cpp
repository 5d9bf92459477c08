#include "daemon/shell_env/startup_capture.hpp"

#include <mutex>
#include <optional>

namespace ow::daemon::shell_env {

namespace {

std::mutex g_mutex;
std::optional<rt::watch::Receiver<bool>> g_captured;

std::optional<rt::watch::Receiver<bool>> pending() {
  std::lock_guard lock(g_mutex);
  return g_captured;
}

}  // namespace

void begin_startup_shell_capture(rt::watch::Receiver<bool> captured) {
  std::lock_guard lock(g_mutex);
  g_captured = std::move(captured);
}

rt::Task<void> await_startup_shell_capture() {
  std::optional<rt::watch::Receiver<bool>> captured = pending();
  if (!captured) co_return;
  while (!captured->borrow_and_update()) {
    auto changed = co_await captured->changed();
    if (!changed) co_return;   // the capture's owner is gone
  }
}

}  // namespace ow::daemon::shell_env
