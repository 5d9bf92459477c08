// The daemon's background tasks besides serving: the heartbeat, the notification drain
// scheduler, the start-up context delivery, the session-start hooks and the provider-stream
// liveness watchdog. Each watches the shutdown signal it was given at spawn time (only changes
// after that count; a sender that goes away counts too).
#pragma once

#include "daemon/serve/launch_helpers.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/launch_approvals/request_launch_approval.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::serve {

enum class SendOutcome { sent, closed, shutdown };
// Waits for room in the event channel unless the shutdown signal changes first.
// The launch-approval questions over the daemon's question road, saving into `store`.
std::shared_ptr<launch_approvals::LaunchApprovalQuestions> launch_questions(
    const std::shared_ptr<state::AppState>& state, std::optional<ow::launch_approvals::LaunchApprovalStore> store);

rt::Task<SendOutcome> send_unless_shutdown(dispatch::EventSender sender, core::DaemonEvent event,
                                           rt::watch::Receiver<bool>* shutdown);

// The heartbeat cell's value for `now`: nanoseconds since the epoch, 0 when out of range.
std::int64_t heartbeat_nanos(std::chrono::system_clock::time_point now);

// Every `period` (the first beat one period after the start) records the time in the cell and
// sends a `heartbeat` event.
rt::Task<void> heartbeat_task(dispatch::EventSender events, std::shared_ptr<std::atomic<std::int64_t>> last_heartbeat,
                              std::string session_id, rt::watch::Receiver<bool> shutdown,
                              std::chrono::milliseconds period);
// The heartbeat of the state, every 10 seconds.
rt::JoinHandle<void> spawn_heartbeat(const std::shared_ptr<state::AppState>& state);

// Asks the notification drain once per request; ends when the request channel or the shutdown
// signal closes, or the signal changes.
rt::Task<void> notification_drain_scheduler(std::shared_ptr<state::AppState> state, rt::watch::Receiver<bool> shutdown,
                                            rt::mpsc::Receiver<std::monostate> requests);

struct StartupContextEntry {
  std::string path;
  std::string hash;
};
// Waits up to `deadline` for the first event-stream subscriber, polling every 25 ms, then
// sends one `context_loaded` event per entry; drops them (with a debug line) when nobody came.
rt::Task<void> startup_context_delivery(std::vector<StartupContextEntry> entries, dispatch::EventSender events,
                                        dispatch::EnvelopeSender broadcast, rt::watch::Receiver<bool> shutdown,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(2));

// What the session-start hooks run with, copied from the state before the task starts.
struct SessionStartSnapshot {
  std::shared_ptr<hooks::HookDispatcher> dispatcher;
  hooks::DispatchEnv env;
};
SessionStartSnapshot session_start_snapshot(const state::AppState& state, const std::filesystem::path& bash_path);
// The session_start hooks, then the post_clear hooks, each reminder persisted into history.
rt::Task<void> session_start_hooks_task(std::shared_ptr<state::AppState> state, SessionStartSnapshot snapshot);

// One daemon's questions about the project's hooks file, shared by start-up and every reload:
// one question at a time per file and bytes (a reload while it is open asks nothing more, so one
// card is drawn), and a "no" holds for the daemon's life (a reload finding the same bytes does
// not ask again; the next daemon does).
class ProjectHooksApprovals {
 public:
  // `name` and `digest` of the file are not yet decided (neither asked nor declined).
  bool should_ask(const ProjectHooksApproval& approval);
  void finished(const ProjectHooksApproval& approval, bool declined);

 private:
  static std::string key_of(const ProjectHooksApproval& approval);
  std::mutex mutex_;
  std::set<std::string> asking_;
  std::set<std::string> declined_;
};

// Asks whether the project's own hooks may run (hook points see the global ones meanwhile). Yes
// installs the combined dispatcher and runs the project's session_start hooks once, so that
// their start-up context is not lost; no leaves the project layer off for this daemon.
rt::Task<void> project_hooks_approval_task(std::shared_ptr<state::AppState> state, ProjectHooksApproval approval,
                                           std::filesystem::path bash_path,
                                           std::shared_ptr<ProjectHooksApprovals> approvals);

// What a configuration reload re-discovers from: the session's own extra directories and the
// hooks files of start-up, loaded under the same approval rule (an unapproved project layer is
// staged global-only and asked about once the reload is live, unless `approvals` holds that
// question open or declined).
void install_reload_discovery(std::shared_ptr<state::AppState> state, const ExtraDirs& own,
                              std::optional<std::filesystem::path> global_config,
                              std::optional<std::filesystem::path> project_config_dir, std::filesystem::path bash_path,
                              std::shared_ptr<ProjectHooksApprovals> approvals);

// Stand-in for the provider-stream liveness watchdog: it watches nothing yet and ends on the
// shutdown signal.
rt::Task<void> liveness_watchdog_task(rt::watch::Receiver<bool> shutdown);

}  // namespace ow::daemon::serve
