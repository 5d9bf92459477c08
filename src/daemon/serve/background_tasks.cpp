#include "daemon/serve/background_tasks.hpp"

#include <functional>

#include "daemon/state/plugin_hook_executor.hpp"
#include "daemon/routes/reload/discovery_source.hpp"
#include "daemon/serve/launch_helpers.hpp"

#include <algorithm>
#include <limits>

#include <boost/json/object.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/launch_approvals/request_launch_approval.hpp"
#include "daemon/notification_drain/notification_drain.hpp"
#include "daemon/session_hooks/session_hooks.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::serve {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon";
constexpr std::string_view kHeartbeatTarget = "ostrawind_daemon::heartbeat";
constexpr std::string_view kLivenessTarget = "ostrawind_daemon::liveness_watchdog";

rt::Task<bool> send_waiting(dispatch::EventSender sender, core::DaemonEvent event) {
  auto sent = co_await sender.send(std::move(event));
  co_return sent.has_value();
}

rt::Task<void> publish_sync_best_effort(std::weak_ptr<state::AppState> weak, core::SyncRecordKindV1 record) {
  if (std::shared_ptr<state::AppState> state = weak.lock()) (void)co_await state->publish_sync_record_best_effort(std::move(record));
}

}  // namespace

// Not a coroutine: gcc 12 frees the captures of a lambda made inside one twice.
std::shared_ptr<launch_approvals::LaunchApprovalQuestions> launch_questions(
    const std::shared_ptr<state::AppState>& state, std::optional<ow::launch_approvals::LaunchApprovalStore> store) {
  launch_approvals::LaunchApprovalPorts ports;
  ports.registry = state->permission_state.interrogatives;
  ports.events = state->event_sender();
  std::weak_ptr<state::AppState> weak = state;
  ports.publish_sync = [weak](core::SyncRecordKindV1 record) { return publish_sync_best_effort(weak, std::move(record)); };
  ports.shutdown = state->events.shutdown_receiver;
  ports.store = std::move(store);
  ports.hooks = session_hooks::app_state_interrogative_hook_context(*state);
  return std::make_shared<launch_approvals::LaunchApprovalQuestions>(std::move(ports));
}

rt::Task<SendOutcome> send_unless_shutdown(dispatch::EventSender sender, core::DaemonEvent event,
                                           rt::watch::Receiver<bool>* shutdown) {
  auto attempt = sender.try_send(std::move(event));
  if (attempt) co_return SendOutcome::sent;
  if (attempt.error().is_closed()) co_return SendOutcome::closed;
  // Full: wait for room in a child task the shutdown signal can abandon.
  auto child = rt::spawn(send_waiting(sender, std::move(attempt.error().value)), "event-send");
  rt::AbortOnDrop abandon(child.abort_handle());
  auto joined = child.on_join();
  auto stop = shutdown->on_changed();
  auto won = co_await rt::select_random(joined, stop);
  if (won.index() == 1) co_return SendOutcome::shutdown;
  abandon.release();
  const auto& result = std::get<0>(won);
  co_return result && *result ? SendOutcome::sent : SendOutcome::closed;
}

std::int64_t heartbeat_nanos(std::chrono::system_clock::time_point now) {
  using Ns = std::chrono::duration<long double, std::nano>;
  const long double nanos = std::chrono::duration_cast<Ns>(now.time_since_epoch()).count();
  if (nanos > static_cast<long double>(std::numeric_limits<std::int64_t>::max()) ||
      nanos < static_cast<long double>(std::numeric_limits<std::int64_t>::min()))
    return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

rt::Task<void> heartbeat_task(dispatch::EventSender events, std::shared_ptr<std::atomic<std::int64_t>> last_heartbeat,
                              std::string session_id, rt::watch::Receiver<bool> shutdown,
                              std::chrono::milliseconds period) {
  rt::Interval interval(period, rt::MissedTickBehavior::delay);
  co_await interval.tick();   // the immediate first tick: the first beat comes one period later
  for (;;) {
    auto tick = interval.on_tick();
    auto stop = shutdown.on_changed();
    auto won = co_await rt::select_random(tick, stop);
    if (won.index() == 1) {
      OW_LOG_DEBUG(kHeartbeatTarget, "heartbeat task shutting down", {"session_id", session_id});
      co_return;
    }
    const auto now = rt::current_clock().utc_now();
    last_heartbeat->store(heartbeat_nanos(now), std::memory_order_relaxed);
    core::DaemonEvent beat(core::DaemonEvent::Heartbeat{base::Timestamp::from_system(now), std::nullopt});
    const SendOutcome outcome = co_await send_unless_shutdown(events, std::move(beat), &shutdown);
    if (outcome == SendOutcome::shutdown) {
      OW_LOG_DEBUG(kHeartbeatTarget, "heartbeat task shutting down mid-send", {"session_id", session_id});
      co_return;
    }
  }
}

rt::JoinHandle<void> spawn_heartbeat(const std::shared_ptr<state::AppState>& state) {
  return rt::spawn(heartbeat_task(state->events.event_sender, state->lifecycle.last_heartbeat_ns,
                                  state->session_id().as_str(), state->events.shutdown_sender->subscribe(), 10s),
                   "heartbeat");
}

rt::Task<void> notification_drain_scheduler(std::shared_ptr<state::AppState> state, rt::watch::Receiver<bool> shutdown,
                                            rt::mpsc::Receiver<std::monostate> requests) {
  for (;;) {
    auto stop = shutdown.on_changed();
    auto request = requests.on_recv();
    auto won = co_await rt::select_biased(stop, request);
    if (won.index() == 0) {
      if (!std::get<0>(won))
        OW_LOG_DEBUG(kTarget, "notification drain scheduler shutdown signal closed");
      co_return;
    }
    if (!std::get<1>(won)) co_return;   // every sender is gone
    notification_drain::request_notification_drain(state);
  }
}

rt::Task<void> startup_context_delivery(std::vector<StartupContextEntry> entries, dispatch::EventSender events,
                                        dispatch::EnvelopeSender broadcast, rt::watch::Receiver<bool> shutdown,
                                        std::chrono::milliseconds deadline) {
  rt::Clock& clock = rt::current_clock();
  const rt::Instant until = clock.now() + deadline;
  while (broadcast.receiver_count() == 0 && clock.now() < until) {
    auto stop = shutdown.on_changed();
    auto pause = rt::on_sleep(clock, 25ms);
    auto won = co_await rt::select_biased(stop, pause);
    if (won.index() == 0) co_return;
  }
  if (broadcast.receiver_count() == 0) {
    OW_LOG_DEBUG(kTarget, "startup context events: no SSE subscriber within deadline; dropping",
                 {"count", entries.size()});
    co_return;
  }
  for (StartupContextEntry& entry : entries) {
    core::DaemonEvent loaded(core::DaemonEvent::ContextLoaded{std::move(entry.path), std::move(entry.hash), std::nullopt});
    (void)co_await events.send(std::move(loaded));
  }
}

SessionStartSnapshot session_start_snapshot(const state::AppState& state, const std::filesystem::path& bash_path) {
  SessionStartSnapshot out;
  out.dispatcher = state.services.hook_dispatcher.get();
  hooks::DispatchEnv& env = out.env;
  env.session_id = state.session_id().as_str();
  env.project_dir = state.identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  env.bash_path = bash_path.string();
  env.facet_name = state.session.active_facet.get();
  env.model_name = state.models.active_model.with([](const core::ResolvedSelectionV1& s) { return s.model; });
  state.session.session_state.with([&](const core::DurableSessionState& s) {
    env.goal_active = s.goal.has_value();
    env.agent_cwd = s.cwd.current().string();
  });
  env.env = state.session.shell_env.with([](const core::SessionShellEnv& e) { return e.env_vars; });
  return out;
}

rt::Task<void> session_start_hooks_task(std::shared_ptr<state::AppState> state, SessionStartSnapshot snapshot) {
  // Named arguments only: gcc 12 mishandles temporaries inside co_await.
  const boost::json::value input = boost::json::object{{"session_id", std::string(state->session_id().as_str())}};
  const dispatch::ScopedEventSender events = state->event_sender();
  auto started = co_await session_hooks::run_session_start_hooks(input, snapshot.env, snapshot.dispatcher, events);
  if (started) {
    history::HistoryTx tx = history::HistoryTx::for_state(state);
    co_await session_hooks::persist_hook_reminder_locked(std::move(*started), std::move(tx));
  }
  const std::uint32_t clear_count = state->session.session_history.messages->with([](const history::HistoryLog& log) {
    const auto messages = log.messages();
    return static_cast<std::uint32_t>(std::count_if(messages.begin(), messages.end(), [](const core::Message& m) {
      return std::holds_alternative<core::Message::ContextCleared>(m.value);
    }));
  });
  const boost::json::value clear_input =
      boost::json::object{{"session_id", std::string(state->session_id().as_str())}, {"clear_count", clear_count}};
  auto cleared = co_await session_hooks::run_post_clear_hooks(clear_input, snapshot.env, snapshot.dispatcher, events);
  if (cleared) {
    history::HistoryTx tx = history::HistoryTx::for_state(state);
    co_await session_hooks::persist_hook_reminder_locked(std::move(*cleared), std::move(tx));
  }
}

std::string ProjectHooksApprovals::key_of(const ProjectHooksApproval& approval) {
  return approval.name + '\0' + approval.digest;
}

bool ProjectHooksApprovals::should_ask(const ProjectHooksApproval& approval) {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(approval);
  if (declined_.contains(key)) return false;
  return asking_.insert(key).second;
}

void ProjectHooksApprovals::finished(const ProjectHooksApproval& approval, bool declined) {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(approval);
  asking_.erase(key);
  if (declined) declined_.insert(key);
}

rt::Task<void> project_hooks_approval_task(std::shared_ptr<state::AppState> state, ProjectHooksApproval approval,
                                           std::filesystem::path bash_path,
                                           std::shared_ptr<ProjectHooksApprovals> approvals) {
  if (!approvals->should_ask(approval)) {
    OW_LOG_DEBUG(kTarget, "project hooks question already open or declined for this daemon",
                 {"file", approval.file.string()});
    co_return;
  }
  std::shared_ptr<launch_approvals::LaunchApprovalQuestions> questions = launch_questions(state, approval.store);
  const std::string kind(ow::launch_approvals::kProjectHooksKind);
  const launch_approvals::LaunchApprovalOutcome outcome =
      co_await questions->request_launch_approval(kind, approval.name, approval.digest, approval.question);
  approvals->finished(approval, outcome.kind == launch_approvals::LaunchApprovalOutcome::Kind::declined);
  if (!outcome.approved()) co_return;
  // One store of the slot: a dispatch already running keeps the dispatcher it copied.
  state->services.hook_dispatcher.set(state::with_plugin_hooks(*state, approval.combined));
  OW_LOG_INFO(kTarget, "project hooks approved and installed", {"file", approval.file.string()});
  SessionStartSnapshot snapshot = session_start_snapshot(*state, bash_path);
  const boost::json::value input = boost::json::object{{"session_id", std::string(state->session_id().as_str())}};
  const dispatch::ScopedEventSender events = state->event_sender();
  auto started = co_await session_hooks::run_session_start_hooks(input, snapshot.env, approval.project_only, events);
  if (started) {
    history::HistoryTx tx = history::HistoryTx::for_state(state);
    co_await session_hooks::persist_hook_reminder_locked(std::move(*started), std::move(tx));
  }
}

namespace {

std::function<void()> ask_again(std::shared_ptr<state::AppState> state, ProjectHooksApproval approval,
                                std::filesystem::path bash_path, std::shared_ptr<ProjectHooksApprovals> approvals) {
  auto held = std::make_shared<ProjectHooksApproval>(std::move(approval));
  return [state = std::move(state), held = std::move(held), bash_path = std::move(bash_path),
          approvals = std::move(approvals)] {
    rt::spawn(project_hooks_approval_task(state, *held, bash_path, approvals), "project-hooks-approval");
  };
}

}  // namespace

void install_reload_discovery(std::shared_ptr<state::AppState> state, const ExtraDirs& own,
                              std::optional<std::filesystem::path> global_config,
                              std::optional<std::filesystem::path> project_config_dir, std::filesystem::path bash_path,
                              std::shared_ptr<ProjectHooksApprovals> approvals) {
  (void)state;
  auto source = std::make_shared<routes::config_reload::ReloadDiscoverySource>();
  source->skills_dirs = own.skills;
  source->facets_dirs = own.facets;
  source->subagents_dirs = own.subagents;
  source->load_hooks = [global_config = std::move(global_config), project_config_dir = std::move(project_config_dir),
                        bash_path = std::move(bash_path),
                        approvals = std::move(approvals)](std::shared_ptr<state::AppState> app)
      -> std::expected<routes::config_reload::ReloadedHooks, std::string> {
    const std::filesystem::path& project_root = app->identity.session_context.project_dir;
    const std::optional<std::filesystem::path> global = resolve_effective_global_config_dir(global_config);
    auto loaded = OW_TRY(load_hooks_with_approvals(global, project_root, project_hooks_file(project_root, project_config_dir), global));
    routes::config_reload::ReloadedHooks hooks{std::move(loaded.dispatcher), std::move(loaded.registry), {}};
    if (loaded.pending_approval)
      hooks.ask_project_hooks = ask_again(app, std::move(*loaded.pending_approval), bash_path, approvals);
    return hooks;
  };
  routes::config_reload::install_reload_discovery_source(std::move(source));
}

rt::Task<void> liveness_watchdog_task(rt::watch::Receiver<bool> shutdown) {
  (void)co_await shutdown.changed();
  OW_LOG_INFO(kLivenessTarget, "liveness watchdog task exiting", {"event", "subagent.liveness_watchdog.shutdown"});
}

}  // namespace ow::daemon::serve
