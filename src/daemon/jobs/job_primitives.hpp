// The small shared types beside the job registry: a process group to signal, the one-shot
// latch a sub-agent's end waits on, and the guard that holds sub-agent admission shut.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::jobs {

// The group id of a running process; the signals go to the whole group and do nothing while
// no id is recorded. Signal failures are ignored: the group may be gone already.
class ProcessGroupControl {
 public:
  void set_pgid(std::optional<std::int32_t> pgid);
  std::optional<std::int32_t> pgid() const;
  void terminate() const;   // SIGTERM
  void kill() const;        // SIGKILL

 private:
  void signal(int signo) const;
  mutable std::mutex mutex_;
  std::optional<std::int32_t> pgid_;
};

// Released once, never reset. Waiters bound their wait with their own deadline.
class FinalizationLatch {
 public:
  static std::shared_ptr<FinalizationLatch> new_latch() { return std::make_shared<FinalizationLatch>(); }
  FinalizationLatch() : tx_(rt::watch::channel(false).first) {}
  bool is_done() const { return tx_.borrow(); }
  void release() const { (void)tx_.send_replace(true); }
  // Returns at once when already released.
  rt::Task<void> wait_released() const;

 private:
  rt::watch::Sender<bool> tx_;
};

// Holds sub-agent admission shut while it lives: the flag is set on construction and cleared
// when the guard goes.
class SubagentQuiescenceGuard {
 public:
  explicit SubagentQuiescenceGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
    (void)flag_->exchange(true);
  }
  ~SubagentQuiescenceGuard() {
    if (flag_) (void)flag_->exchange(false);
  }
  SubagentQuiescenceGuard(SubagentQuiescenceGuard&&) noexcept = default;
  SubagentQuiescenceGuard(const SubagentQuiescenceGuard&) = delete;
  SubagentQuiescenceGuard& operator=(const SubagentQuiescenceGuard&) = delete;
  SubagentQuiescenceGuard& operator=(SubagentQuiescenceGuard&&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace ow::daemon::jobs
