#include "cli/tui/attachment/hydration.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/tui/reducer/snapshots.hpp"
#include "rt/task.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::array<std::string_view, 10> kNoRefetchKinds = {
    "plugin_event",         "heartbeat",         "job_promoted",     "job_completed", "job_expiring",
    "job_cancelled",        "compaction_cancelled", "compaction_failed", "compaction_retry", "retry_wait"};

PrehydrationRefetch classify_event(const core::DaemonEvent& event) {
  const std::string_view type = event.type_name();
  if (std::find(kNoRefetchKinds.begin(), kNoRefetchKinds.end(), type) != kNoRefetchKinds.end()) {
    return PrehydrationRefetch::None;
  }
  if (const auto* job = event.get_if<core::DaemonEvent::JobUpdated>()) {
    return job->subagent_handle ? PrehydrationRefetch::Full : PrehydrationRefetch::None;
  }
  if (const auto* changed = event.get_if<core::DaemonEvent::SessionStateChanged>()) {
    const bool local = std::all_of(changed->domains.begin(), changed->domains.end(), [](const auto& domain) {
      return domain.as_str() == "todos" || domain.as_str() == "conversation_updates";
    });
    return local ? PrehydrationRefetch::StateOnly : PrehydrationRefetch::Full;
  }
  return PrehydrationRefetch::Full;
}

// Each call holds its own copy of the transport, so an abandoned fetch never outlives it.
rt::Task<std::expected<core::SessionStateSnapshot, client::TuiTransportError>> call_state(
    client::ProductionDaemonTransport transport) {
  co_return co_await transport.get_state();
}
rt::Task<std::expected<core::SessionHistorySnapshot, client::TuiTransportError>> call_history(
    client::ProductionDaemonTransport transport) {
  co_return co_await transport.get_history(std::nullopt, std::nullopt);
}
rt::Task<std::expected<core::PermissionMonitorResponse, client::TuiTransportError>> call_monitor(
    client::ProductionDaemonTransport transport) {
  co_return co_await transport.get_permission_monitor();
}
rt::Task<std::expected<core::JobsWindowResponseV1, client::TuiTransportError>> call_jobs(
    client::ProductionDaemonTransport transport) {
  core::JobsWindowRequestV1 request;
  co_return co_await transport.list_jobs_window(std::move(request));
}

template <class T>
rt::Task<std::expected<T, client::TuiTransportError>> joined(rt::JoinHandle<std::expected<T, client::TuiTransportError>> handle) {
  auto result = co_await handle.join();
  if (!result) {
    if (result.error().payload) std::rethrow_exception(result.error().payload);
    rt::throw_cancelled();
  }
  co_return std::move(*result);
}

// The daemon announces the instruction files it loaded at start-up once, to the first
// subscriber, and no history item holds them: a refetch cannot bring them back.
bool loads_context(const client::SseEvent& item) {
  const auto* event = std::get_if<client::SseEvent::Event>(&item.v);
  return event && event->envelope.event.get_if<core::DaemonEvent::ContextLoaded>() != nullptr;
}

}  // namespace

PrehydrationRefetch classify_prehydration_item(const client::SseEvent& item, std::uint64_t since,
                                               std::uint64_t& highest) {
  const auto* event = std::get_if<client::SseEvent::Event>(&item.v);
  if (!event || !event->envelope.seq) return PrehydrationRefetch::Full;
  const std::uint64_t seq = *event->envelope.seq;
  highest = std::max(highest, seq);
  if (seq <= since) return PrehydrationRefetch::None;
  return classify_event(event->envelope.event);
}

DrainPass drain_prehydration_events_since(TuiEventReceiver& receiver, std::uint64_t since,
                                          std::vector<TuiExternalEvent>& kept) {
  DrainPass pass{since, PrehydrationRefetch::None};
  for (;;) {
    auto item = receiver.try_recv();
    if (!item) break;
    if (auto* daemon = std::get_if<TuiExternalEvent::DaemonEvent>(&item->v)) {
      if (!daemon->item) continue;
      pass.refetch = std::max(pass.refetch, classify_prehydration_item(*daemon->item, since, pass.highest));
      if (loads_context(*daemon->item)) kept.push_back(std::move(*item));
    } else if (std::holds_alternative<TuiExternalEvent::LeaseLost>(item->v) ||
               std::holds_alternative<TuiExternalEvent::EventStreamClosed>(item->v)) {
      kept.push_back(std::move(*item));
    }
  }
  return pass;
}

rt::Task<std::expected<AttachSnapshots, std::string>> fetch_attach_snapshots(client::ProductionDaemonTransport transport) {
  auto state = rt::spawn(call_state(transport), "attach-state");
  auto history = rt::spawn(call_history(transport), "attach-history");
  auto monitor = rt::spawn(call_monitor(transport), "attach-permission-monitor");
  auto jobs = rt::spawn(call_jobs(transport), "attach-jobs");
  rt::AbortOnDrop a(state.abort_handle()), b(history.abort_handle()), c(monitor.abort_handle()), d(jobs.abort_handle());
  auto state_result = co_await joined(std::move(state));
  auto history_result = co_await joined(std::move(history));
  auto monitor_result = co_await joined(std::move(monitor));
  auto jobs_result = co_await joined(std::move(jobs));
  using R = std::expected<AttachSnapshots, std::string>;
  if (!state_result) co_return R(std::unexpected("failed to fetch initial session state: " + state_result.error().display()));
  if (!history_result) {
    co_return R(std::unexpected("failed to fetch initial session history: " + history_result.error().display()));
  }
  if (!monitor_result) {
    co_return R(std::unexpected("failed to fetch permission monitor state: " + monitor_result.error().display()));
  }
  if (!jobs_result) co_return R(std::unexpected("failed to fetch initial async jobs: " + jobs_result.error().display()));
  co_return R(AttachSnapshots{std::move(*state_result), std::move(*history_result), std::move(*monitor_result),
                              std::move(*jobs_result)});
}

rt::Task<std::expected<core::SessionStateSnapshot, std::string>> fetch_attach_state(
    client::ProductionDaemonTransport transport) {
  auto result = co_await transport.get_state();
  using R = std::expected<core::SessionStateSnapshot, std::string>;
  if (!result) co_return R(std::unexpected("failed to fetch initial session state: " + result.error().display()));
  co_return R(std::move(*result));
}

rt::Task<std::expected<HydrationCounters, std::string>> drain_and_refetch(client::ProductionDaemonTransport transport,
                                                                         TuiEventReceiver* receiver,
                                                                         AttachSnapshots* snapshots,
                                                                         std::vector<TuiExternalEvent>* kept) {
  using R = std::expected<HydrationCounters, std::string>;
  HydrationCounters counters;
  std::uint64_t since = 0;
  for (std::uint64_t refetches = 0; refetches < 2; ++refetches) {
    const DrainPass pass = drain_prehydration_events_since(*receiver, since, *kept);
    ++counters.drain_iters;
    since = pass.highest;
    if (pass.refetch == PrehydrationRefetch::None) break;
    if (pass.refetch == PrehydrationRefetch::StateOnly) {
      auto state = co_await fetch_attach_state(transport);
      if (!state) co_return R(std::unexpected(std::move(state.error())));
      snapshots->state = std::move(*state);
    } else {
      auto all = co_await fetch_attach_snapshots(transport);
      if (!all) co_return R(std::unexpected(std::move(all.error())));
      *snapshots = std::move(*all);
    }
    ++counters.fetch_count;
  }
  co_return R(counters);
}

AppState build_attached_state(const AttachIdentity& identity, const core::HealthResponse& health,
                              const AttachSnapshots& snapshots, const config::TuiConfig& config, rt::Instant now) {
  AppState state = new_attached(identity.session_id, health.project_path.string(), identity.active_model,
                                snapshots.monitor, now);
  state.available_facets = identity.available_facets;
  state.animations_enabled = config.animations.enabled;
  state.expand_file_edit_cards = config.expand_file_edit_cards;
  state.minimize_autonomous_permission_cards = config.minimize_autonomous_permission_cards;
  state.show_ignored_files_in_picker = config.show_ignored_files_in_picker;
  (void)apply_history_snapshot(state, snapshots.history);
  (void)apply_state_snapshot(state, snapshots.state, now);
  // A snapshot taken inside a turn must not leave it shown running; later events rebuild it.
  state.prompt_busy = false;
  state.cancel_pending = false;
  state.current_prompt_id.reset();
  state.current_turn.reset();
  std::vector<JobRow> rows;
  rows.reserve(snapshots.jobs.snapshots.size());
  for (const core::JobSnapshot& job : snapshots.jobs.snapshots) rows.push_back(JobRow{job, false, false});
  state.replace_async_jobs(std::move(rows));
  if (identity.announce_attach) {
    state.status_flash = Flash::lasting("attached session " + identity.session_id.as_str(), FlashLevel::info, now);
  }
  return state;
}

}  // namespace ow::cli::tui
