#include "daemon/source_control/refresh/refresh.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "daemon/source_control/repo_latch.hpp"
#include "daemon/source_control/source_control.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::source_control {

rt::Task<void> refresh_source_control(std::shared_ptr<state::AppState> app) {
  SnapshotProbe probe = [](const std::filesystem::path& directory) { return current_snapshot(directory); };
  co_await refresh_source_control(std::move(app), std::move(probe));
}

rt::Task<void> refresh_source_control(std::shared_ptr<state::AppState> app, SnapshotProbe snapshot) {
  std::shared_ptr<state::SourceControlSlot> slot = app->session.source_control;
  const std::filesystem::path project_dir = app->identity.session_context.project_dir;
  const std::uint64_t run = slot->begin_run();
  RepoLatchProbe latch = app->session.session_state.with(
      [&](const core::DurableSessionState& state) { return repo_latch_probe(state, project_dir); });

  auto job = rt::spawn_blocking(
      [latch, snapshot]() mutable -> std::optional<core::SourceControlSnapshot> {
        latch.compare_kinds();
        if (latch.suppressed()) return std::nullopt;
        return snapshot(latch.current_dir);
      },
      "source-control-refresh");
  auto joined = co_await job.join();
  std::optional<core::SourceControlSnapshot> next;
  if (joined) next = std::move(*joined);   // a failed job counts as absent

  if (slot->store_from_run(run, std::move(next)) != state::SourceControlSlot::Store::changed) co_return;
  std::vector<core::SessionStateDomain> domains{core::SessionStateDomain::source_control()};
  core::DaemonEvent event(core::DaemonEvent::SessionStateChanged{std::move(domains), std::nullopt});
  auto sent = co_await app->event_sender().send(std::move(event));
  if (!sent) {
    OW_LOG_DEBUG(kRefreshTarget, "source-control refresh: event channel closed, dropping event",
                 {"err", "sending on a closed channel"});
  }
}

}  // namespace ow::daemon::source_control
