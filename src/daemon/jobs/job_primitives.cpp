#include "daemon/jobs/job_primitives.hpp"

#include <signal.h>

namespace ow::daemon::jobs {

void ProcessGroupControl::set_pgid(std::optional<std::int32_t> pgid) {
  std::lock_guard lock(mutex_);
  pgid_ = pgid;
}

std::optional<std::int32_t> ProcessGroupControl::pgid() const {
  std::lock_guard lock(mutex_);
  return pgid_;
}

void ProcessGroupControl::signal(int signo) const {
  const std::optional<std::int32_t> id = pgid();
  // 0 and negative ids would signal our own group or a single process: never the job's group.
  if (!id || *id <= 0) return;
  (void)::kill(-static_cast<pid_t>(*id), signo);
}

void ProcessGroupControl::terminate() const { signal(SIGTERM); }
void ProcessGroupControl::kill() const { signal(SIGKILL); }

rt::Task<void> FinalizationLatch::wait_released() const {
  rt::watch::Receiver<bool> rx = tx_.subscribe();
  while (!rx.borrow_and_update()) {
    const auto changed = co_await rx.changed();
    if (!changed) co_return;
  }
}

}  // namespace ow::daemon::jobs
