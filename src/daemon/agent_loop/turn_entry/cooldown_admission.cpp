#include "daemon/agent_loop/turn_entry/cooldown_admission.hpp"

#include <variant>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "config/request_options.hpp"
#include "daemon/agent_loop/stream_consumer/route_activation.hpp"
#include "daemon/agent_loop/turn_lifecycle/watch_change.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::turn_policy";

using turn_runner::TurnRunner;

std::uint64_t whole_millis(rt::Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

rt::Duration as_duration(model_routing::RemainingTime remaining) {
  using namespace std::chrono;
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(duration_cast<seconds>(rt::Duration::max()).count()) - 1;
  const std::uint64_t secs = std::min(remaining.seconds, kMaxSecs);
  return duration_cast<rt::Duration>(seconds(secs)) + duration_cast<rt::Duration>(nanoseconds(remaining.nanoseconds));
}

enum class AdvanceResult : std::uint8_t { scan_again, persist_failed };

// The provider of the first skipped candidate: the one whose cooldown the advance names.
std::string cooling_provider(const model_routing::RouteStateV1& state, const model_routing::RouteCooldownScan& scan,
                             const config::Config& config) {
  if (!scan.skipped.empty()) {
    for (const auto& candidate : state.snapshot_ref().route.candidates) {
      if (candidate.position != scan.skipped.front()) continue;
      if (auto resolved = config::resolve_qualified_model(candidate.selector, config)) return resolved->model.provider;
      return candidate.selector;
    }
  }
  return scan.label;
}

rt::Task<AdvanceResult> cooldown_skip_advance_route(std::shared_ptr<TurnRunner> runner,
                                                    model_routing::RouteCooldownScan scan,
                                                    std::shared_ptr<const config::EffectiveConfig> config) {
  const model_routing::RouteSlot slot = runner->session.model_route;
  std::optional<model_routing::RouteStateV1> previous;
  std::optional<model_routing::RouteStateV1> advanced;
  slot->with([&](std::optional<model_routing::RouteStateV1>& current) {
    if (!current) return;
    previous = current;
    const std::string reason =
        "provider `" + cooling_provider(*current, scan, config->config) + "` is rate-limited (cooldown)";
    current->cooldown_skip_advance(scan.position, scan.skipped, reason);
    advanced = current;
  });
  if (!advanced) co_return AdvanceResult::scan_again;

  core::SelectionRoutingSnapshotV1 snapshot = advanced->snapshot();
  core::Message record{core::Message::ModelRoutingV1{snapshot, base::now_utc()}};
  auto persisted = co_await turn_runner_impl::append_message(runner, std::move(record));
  if (persisted) {
    auto state = model_routing::RouteStateV1::make(std::move(snapshot));
    if (state) {
      // The runner's provider, selection and tools follow the route before the first request.
      auto activated = co_await activate_route_candidate(runner, std::move(*state));
      if (!activated)
        OW_LOG_WARN(kTarget, "cooldown admission advance failed to activate the candidate",
                    {"error", activated.error().display()}, {"prompt_id", runner->identity.prompt_id.to_string()});
    }
    co_return AdvanceResult::scan_again;
  }
  const bool skipped = slot->with([&](std::optional<model_routing::RouteStateV1>& current) {
    auto rollback = model_routing::rollback_route_slot(current, *advanced, previous);
    current = std::move(rollback.value);
    return rollback.skipped;
  });
  if (skipped)
    OW_LOG_WARN(kTarget, "skipped cooldown admission rollback: the shared slot holds a concurrent writer's advance");
  OW_LOG_WARN(kTarget, "cooldown admission advance failed to persist; keeping the previous route",
              {"error", persisted.error().display()}, {"prompt_id", runner->identity.prompt_id.to_string()});
  co_return AdvanceResult::persist_failed;
}

enum class WaitEnd : std::uint8_t { elapsed, cancelled, shut_down };

// The signals the waits of one admission watch. They are taken before the first wait event goes
// out, so a cancel sent by a client that saw the event is never missed.
struct WaitSignals {
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel;
  std::optional<rt::watch::Receiver<bool>> shutdown;

  explicit WaitSignals(const TurnRunner& runner)
      : cancel(runner.signals.turn_cancel), shutdown(runner.signals.shutdown) {
    // Only changes from now on end a wait.
    if (cancel) cancel->mark_unchanged();
    if (shutdown) shutdown->mark_unchanged();
  }
};

rt::Task<WaitEnd> wait_cooldown(WaitSignals& signals, std::shared_ptr<rt::Clock> clock, rt::Instant deadline) {
  WatchChange<std::uint64_t> on_cancel{signals.cancel ? &*signals.cancel : nullptr, false};
  WatchChange<bool> on_shutdown{signals.shutdown ? &*signals.shutdown : nullptr, true};
  rt::Deadline timer = rt::on_deadline(*clock, deadline);
  auto won = co_await rt::select_random(on_cancel, on_shutdown, timer);
  if (won.index() == 0) co_return WaitEnd::cancelled;
  if (won.index() == 1) co_return WaitEnd::shut_down;
  co_return WaitEnd::elapsed;
}

}  // namespace

std::shared_ptr<const config::EffectiveConfig> admission_config(const TurnRunner& runner) {
  if (runner.session.app) return runner.session.app->models.config.load();
  return runner.session.config;
}

rt::Task<AdmissionOutcome> admit_main_session_cooldowns(std::shared_ptr<TurnRunner> runner,
                                                        std::shared_ptr<const config::EffectiveConfig> config) {
  const std::shared_ptr<provider_health::ProviderCooldowns> cooldowns = runner->health.provider_cooldowns;
  const model_routing::RouteSlot slot = runner->session.model_route;
  if (!cooldowns || !slot || !config) co_return AdmissionOutcome::admitted;
  const std::shared_ptr<rt::Clock> clock_handle = cooldowns->clock();
  rt::Clock& clock = *clock_handle;
  std::uint32_t failed_persists = 0;
  for (;;) {
    auto scan = slot->with([&](const std::optional<model_routing::RouteStateV1>& state) {
      return state ? std::optional(model_routing::scan_route_for_cooldowns(*state, *cooldowns, config->config))
                   : std::nullopt;
    });
    if (!scan || scan->kind == model_routing::RouteCooldownScan::Kind::clear) co_return AdmissionOutcome::admitted;
    if (scan->kind == model_routing::RouteCooldownScan::Kind::skip) {
      const AdvanceResult advanced = co_await cooldown_skip_advance_route(runner, std::move(*scan), config);
      if (advanced == AdvanceResult::persist_failed) {
        if (++failed_persists >= kMaxConsecutiveAdvancePersistFailures) co_return AdmissionOutcome::persist_failed;
      } else {
        failed_persists = 0;
      }
      continue;
    }

    const rt::Duration remaining = as_duration(scan->remaining);
    OW_LOG_INFO(kTarget, "every route candidate is cooling; waiting for the earliest expiry",
                {"event", "provider.cooldown.wait"}, {"prompt_id", runner->identity.prompt_id.to_string()},
                {"provider", scan->provider}, {"remaining_ms", whole_millis(remaining)});
    rt::Instant deadline = rt::saturating_deadline(clock.now(), remaining);
    WaitSignals signals(*runner);
    for (;;) {
      core::DaemonEvent event(core::DaemonEvent::ProviderCooldownWait{
          runner->identity.prompt_id, scan->provider, whole_millis(deadline - clock.now()),
          runner->identity.subagent_handle});
      (void)co_await turn_runner_impl::send_event(runner, std::move(event));
      std::optional<provider_health::ActiveCooldownGuard> guard;
      if (runner->session.app)
        guard.emplace(provider_health::ActiveCooldownGuard::publish(runner->health.active_cooldown, scan->provider,
                                                                    deadline));
      const WaitEnd end = co_await wait_cooldown(signals, clock_handle, deadline);
      guard.reset();
      if (end == WaitEnd::cancelled) co_return AdmissionOutcome::cancelled;
      if (end == WaitEnd::shut_down) co_return AdmissionOutcome::shut_down;
      const auto left = cooldowns->remaining(scan->provider);
      if (!left) break;
      deadline = rt::saturating_deadline(clock.now(), *left);
    }
  }
}

}  // namespace ow::daemon::agent_loop
