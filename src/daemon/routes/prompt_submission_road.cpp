#include "daemon/routes/prompt_submission_steps.hpp"

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/source_control/refresh/refresh.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes::prompt_detail {
namespace {

using Accepted = std::expected<core::PromptAccepted, PromptError>;

Accepted refused(PromptError error) { return Accepted(std::unexpect, std::move(error)); }

void log_accepted(const Submission& s, const TurnPlan& plan) {
  if (!base::log::enabled(base::log::Level::info, kTarget)) return;
  const prompt::PromptResolution& r = plan.resolved.resolution;
  std::vector<base::log::Field> fields;
  fields.emplace_back("event", "prompt.accepted");
  fields.emplace_back("session_id", std::string(s.app->session_id().as_str()));
  fields.emplace_back("prompt_id", s.prompt_id.to_string());
  fields.emplace_back("model", plan.model);
  fields.emplace_back("facet", plan.facet);
  if (auto turns = s.request.effective_max_tool_turns()) fields.emplace_back("max_tool_turns", *turns);
  fields.emplace_back("skill_ref_count", r.skill_refs.size());
  fields.emplace_back("subagent_ref_count", r.subagent_refs.size());
  fields.emplace_back("model_group_ref_count", r.model_group_refs.size());
  fields.emplace_back("file_ref_count", r.file_refs.size());
  base::log::emit(base::log::Level::info, kTarget, "prompt accepted", std::span<const base::log::Field>(fields));
}

// Steps G to I, holding the admission lock and the slot's reservation. Every refusal drops the
// reservation, which gives the slot back.
rt::Task<Accepted> run_turn_road(SubmissionPtr s, rt::MutexGuard<std::monostate> admission,
                                 session_switch::TurnSlotReservation reservation) {
  std::optional<rt::MutexGuard<std::monostate>> admitted(std::move(admission));
  // Declared after the admission guard so that a refusal frees the slot before the next prompt
  // may decide: that one then finds the slot free instead of busy.
  session_switch::TurnSlotReservation held(std::move(reservation));
  co_await build_pre_turn_reminders(s);
  auto planned = co_await plan_turn(s);
  if (!planned) co_return refused(std::move(planned.error()));
  TurnPlan plan = std::move(*planned);
  auto persisted = co_await persist_turn(s, &plan);
  if (!persisted) co_return refused(std::move(persisted.error()));

  const std::shared_ptr<state::AppState>& app = s->app;
  if (app->safety.human_presence) app->safety.human_presence->record_human_admission();
  {
    auto activity = co_await session_metadata::persist_prompt_activity(
        sessions_root(*app), app->session_id(), app->session.session_metadata_lock, plan.resolved.content);
    if (!activity) OW_LOG_WARN(kTarget, "failed to update session.json last_activity_at", {"err", activity.error()});
  }
  // Events before the deltas: clients hear of records whose effects are not applied yet, never
  // of effects whose records they cannot read.
  send_record_events(*s, plan);
  if (!s->pre_turn.deltas.empty() || !plan.resolved.deltas.empty()) {
    app->session.session_state.with([&](core::DurableSessionState& state) {
      const base::Timestamp applied_at = base::now_utc();
      for (const core::StateDelta& delta : s->pre_turn.deltas) core::apply_delta(state, delta, applied_at);
      for (const core::StateDelta& delta : plan.resolved.deltas) core::apply_delta(state, delta, applied_at);
    });
  }
  co_await drain_batch(app, std::move(plan.batch_ids));

  // The task waits for the gate, so its release cannot run before the handle is stored and the
  // reservation disarmed: none of the three steps below suspends.
  auto [open_gate, gate] = rt::oneshot::channel<std::monostate>();
  rt::JoinHandle<void> task =
      rt::spawn(run_turn_task(app, std::move(plan.runner), s->services.turn, std::move(gate)), "turn-task");
  std::optional<rt::JoinHandle<void>> earlier = app->lifecycle.turn_task.with(
      [&](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::move(task)); });
  held.disarm();
  (void)open_gate.send(std::monostate{});
  earlier.reset();
  admitted.reset();

  rt::spawn(source_control::refresh_source_control(app), "source-control-refresh");
  log_accepted(*s, plan);
  co_return core::PromptAccepted{s->prompt_id, app->session_id(), std::move(plan.references), std::nullopt, std::nullopt};
}

}  // namespace

rt::Task<Accepted> run_submission(SubmissionPtr s) {
  prelude(*s);
  if (auto denied = co_await run_pre_user_prompt_hooks(s)) co_return refused(std::move(*denied));
  co_await run_notification_hooks(s);
  if (auto failed = co_await build_start_reminders(s)) co_return refused(std::move(*failed));

  const std::shared_ptr<state::AppState>& app = s->app;
  rt::MutexGuard<std::monostate> admission = co_await app->session.turn_admission_lock.lock();
  // Tried, never waited for: a lock held at this instant counts as a busy slot.
  const std::optional<bool> taken = app->session.turn_slot.try_with([](bool& busy) {
    if (busy) return false;
    busy = true;
    return true;
  });
  if (!taken || !*taken) {
    std::shared_ptr<const BusyTurnRoad> busy = s->services.busy;
    BusyPrompt prompt{s->prompt_id, s->request.content, s->request.images, s->runs};
    co_return co_await busy->take(app, std::move(prompt));
  }
  session_switch::TurnSlotReservation reservation(app);
  co_return co_await run_turn_road(s, std::move(admission), std::move(reservation));
}

}  // namespace ow::daemon::routes::prompt_detail
