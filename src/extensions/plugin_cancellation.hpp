// The cancellation flag of one plugin invocation or lifecycle registration: set once, never
// cleared; every waiter wakes when it is set.
#pragma once

#include <atomic>

#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace ow::extensions {

class PluginInvocationCancellation {
 public:
  void cancel() {
    cancelled_.exchange(true);
    notify_.notify_waiters();
  }
  bool is_cancelled() const { return cancelled_.load(); }
  // Arm before checking the flag; selectable.
  rt::Notify::Notified notified() { return notify_.notified(); }
  // Completes once the flag is set, at once when it already is.
  rt::Task<void> wait();

 private:
  rt::Notify notify_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace ow::extensions
