// The reload route's admission and the queued reload's run, for the arbiter that starts it.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "daemon/routes/reload/commit.hpp"
#include "daemon/routes/reload/error.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes::config_reload {

// Not queued: the request holds the turn slot now. Queued: the arbiter runs it later.
struct ReloadAdmission {
  bool queued = false;
};

// Under the arbitration lock: shutdown refuses, a free slot is taken, a held one queues the
// reload unless one is queued already or prompt input waits. A refusal changes nothing.
std::expected<ReloadAdmission, ReloadError> admit_reload(const std::shared_ptr<state::AppState>& app);

// Held for a queued reload's whole run; its end clears the queue flag, forgets the run's task
// and hands the slot on.
class QueuedReloadGuard {
 public:
  explicit QueuedReloadGuard(std::shared_ptr<state::AppState> app) : app_(std::move(app)) {}
  QueuedReloadGuard(const QueuedReloadGuard&) = delete;
  QueuedReloadGuard& operator=(const QueuedReloadGuard&) = delete;
  ~QueuedReloadGuard();
  void release();

 private:
  std::shared_ptr<state::AppState> app_;
};

// The arbiter's start of a queued reload, on the slot it took for it.
std::optional<rt::JoinHandle<void>> spawn_queued_reload(std::shared_ptr<state::AppState> app);
rt::Task<void> run_queued_reload(std::shared_ptr<state::AppState> app, std::shared_ptr<state::AppState> clone);

// Nothing without approvals; otherwise their prompts in a detached task.
void spawn_plugin_reload_approvals(const std::shared_ptr<state::AppState>& app,
                                   std::optional<PluginReloadApprovals> approvals);

}  // namespace ow::daemon::routes::config_reload
