#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/history/carried_turn_usage.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {
namespace {

constexpr std::string_view kTurnUsageTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::usage_accounting";

std::uint64_t history_estimate(const TurnRunner& runner, std::span<const core::Message> history) {
  return compaction_core::estimate_history_tokens(history, runner.model.model.variant);
}

void store_published(state::AppState& app, std::optional<usage::UsageSnapshot> snapshot) {
  if (snapshot) app.session.published_stable_usage.set(std::move(snapshot));
}

}  // namespace

std::optional<usage::UsageSnapshot> last_usage_snapshot(const TurnRunner& runner) {
  return runner.attempt.last_usage->get();
}

std::optional<usage::UsageSnapshot> estimate_stable_usage_for_history(const TurnRunner& runner,
                                                                       std::span<const core::Message> history) {
  const std::uint64_t estimate = history_estimate(runner, history);
  if (estimate == 0) return std::nullopt;
  return usage::with_estimated_input_when_unreported(usage::UsageSnapshot{}, runner.model.input_includes_cache(),
                                                     estimate);
}

std::optional<usage::UsageSnapshot> publish_usage_from_history(const TurnRunner& runner,
                                                                std::span<const core::Message> history) {
  return runner.attempt.last_usage->with([&](std::optional<usage::UsageSnapshot>& slot) {
    const std::uint64_t estimate = history_estimate(runner, history);
    std::optional<usage::UsageSnapshot> next;
    if (slot) {
      next = usage::with_estimated_input_when_unreported(*slot, runner.model.input_includes_cache(), estimate);
    } else if (estimate > 0) {
      next = usage::with_estimated_input_when_unreported(usage::UsageSnapshot{}, runner.model.input_includes_cache(),
                                                         estimate);
    }
    slot = next;
    return next;
  });
}

std::optional<PreparedAppendUsage> prepare_append_usage(const TurnRunner& runner,
                                                        const std::vector<core::Message>& messages) {
  if (!runner.is_main_session()) return std::nullopt;
  PreparedAppendUsage prepared;
  prepared.previous = runner.attempt.last_usage->get();
  runner.emitter.conversation->with([&](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    std::vector<core::Message> prospective = conversation;
    prospective.insert(prospective.end(), messages.begin(), messages.end());
    prepared.usage = publish_usage_from_history(runner, prospective);
  });
  // The slot changes only when the transaction applies the append.
  runner.attempt.last_usage->set(prepared.previous);
  return prepared;
}

void finalize_append_result(const TurnRunner& runner, bool append_failed,
                            const std::optional<usage::UsageSnapshot>& previous) {
  if (append_failed && runner.is_main_session()) runner.attempt.last_usage->set(previous);
}

void publish_stable_usage(const TurnRunner& runner) {
  if (runner.session.app) store_published(*runner.session.app, runner.attempt.last_usage->get());
}

void publish_completed_history_usage(const TurnRunner& runner) {
  const auto slot = runner.attempt.last_usage->get();
  if (slot && slot->source == core::UsageSource::provider) {
    publish_stable_usage(runner);
    return;
  }
  if (!runner.session.app) return;
  auto estimate = runner.emitter.conversation->with(
      [&](const auto& c) { return estimate_stable_usage_for_history(runner, c.messages()); });
  store_published(*runner.session.app, std::move(estimate));
}

void publish_stable_usage_for_terminal_error(const TurnRunner& runner) {
  if (!runner.session.app) return;
  state::AppState& app = *runner.session.app;
  if (app.session.published_stable_usage.get()) return;
  auto estimate = runner.emitter.conversation->with(
      [&](const auto& c) { return estimate_stable_usage_for_history(runner, c.messages()); });
  if (!estimate) return;
  app.session.published_stable_usage.with([&](std::optional<usage::UsageSnapshot>& published) {
    if (!published) published = std::move(estimate);
  });
}

usage::CacheMissAlert compute_cache_miss_alert(const TurnRunner& runner) {
  return runner.emitter.pending_cache_miss_alert->with([](usage::CacheMissAlert& pending) {
    const usage::CacheMissAlert taken = pending;
    pending.alert = false;
    return taken;
  });
}

rt::Task<std::expected<void, TurnError>> record_completed_turn_usage(std::shared_ptr<TurnRunner> runner) {
  const bool main_with_app = runner->is_main_session() && runner->session.app;
  if (main_with_app) {
    if (const auto snapshot = last_usage_snapshot(*runner)) {
      usage::TurnUsageRecordV1 record =
          usage::turn_usage_record_from_snapshot(*snapshot, runner->effective_context_window(),
                                                 runner->model.input_includes_cache(), base::now_utc().unix_millis());
      history::HistoryTx tx = history::HistoryTx::for_state(runner->session.app);
      // The side file follows with the turn's next append (the turn outcome), or at the turn's end.
      auto recorded = co_await history::record_turn_usage_carried(tx, std::move(record));
      if (!recorded)
        OW_LOG_DEBUG(kTurnUsageTarget, "turn-usage recording rejected (structural); advisory, ring unchanged",
                     {"error", recorded.error().display()});
    }
  }
  const usage::CacheMissAlert alert = compute_cache_miss_alert(*runner);
  core::DaemonEvent::MessageComplete complete{runner->identity.prompt_id, runner->identity.subagent_handle,
                                              std::nullopt};
  if (alert.alert) complete.cache_miss_alert = core::CacheMissAlert{alert.occupancy};
  core::DaemonEvent event(std::move(complete));
  auto sent = co_await send_event(runner, std::move(event));
  if (sent && main_with_app) {
    state::AppState::Session& session = runner->session.app->session;
    session.terminal_confirmation.set(runner->identity.prompt_id);
    // The one place a finished main-session turn makes a session_idle owed; the slot's release
    // sends it once nothing else waits.
    session.arbitration->pending_session_idle.set(runner->identity.prompt_id);
  }
  co_return sent;
}

}  // namespace ow::daemon::agent_loop::turn_runner_impl
