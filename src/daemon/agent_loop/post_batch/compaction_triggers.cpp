#include "daemon/agent_loop/post_batch/compaction_triggers.hpp"

#include <limits>
#include <vector>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::post_batch";

using Outcome = ThresholdCompactionOutcome;
using Kind = CompactionRunOutcome::Kind;

// The reason's own form, without the optional around it.
std::string reason_text(const core::FailureReason& reason) { return compaction::policy::failure_reason_debug(reason); }

std::string prompt_text(const turn_runner::TurnRunner& runner) { return runner.identity.prompt_id.to_string(); }

// After a completed compaction: a calibrated estimate under the admission boundary re-arms the
// threshold path once per unit of budget.
bool rearm_after_completed(const turn_runner::TurnRunner& runner, StreamRetryState& retry) {
  const bool estimate_under = provider_history::estimate_under_threshold(runner, retry.overhead_calibration);
  return retry.try_rearm_stream_compaction(estimate_under);
}

rt::Task<std::expected<Outcome, TurnError>> main_threshold(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                           TurnLoopFrame* frame, CompactionServices services,
                                                           ThresholdAdmission trigger) {
  bool unclaimed = false;
  if (!services.threshold_latch->compare_exchange_strong(unclaimed, true)) co_return Outcome{};
  frame->retry.stream_compaction_tried = true;
  std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) co_return Outcome{};

  std::shared_ptr<SummaryCompaction> compaction = services.compaction;
  std::optional<ThresholdAdmission> flags = trigger;
  CompactionRunOutcome run =
      co_await compaction->run_compaction_with_held_slot(runner, core::CompactionReason::threshold, flags);
  switch (run.kind) {
    case Kind::completed: {
      if (services.failures) services.failures->with([](ConsecutiveCompactionFailureState& s) { s.reset(); });
      iteration_preamble::reset_reasoning_loop_checkpoint(*runner, *frame);
      if (rearm_after_completed(*runner, frame->retry)) {
        services.threshold_latch->store(false);
        OW_LOG_DEBUG(kTarget, "threshold compaction re-armed after calibrated estimate fell below admission",
                     {"prompt_id", prompt_text(*runner)},
                     {"remaining_rearm_budget", frame->retry.stream_compaction_rearm_budget});
      }
      co_return Outcome{std::nullopt, true, trigger};
    }
    case Kind::terminal_failure: {
      OW_LOG_WARN(kTarget, "threshold compaction failed terminally; continuing turn", {"prompt_id", prompt_text(*runner)},
                  {"reason", reason_text(run.failure)});
      if (!services.failures) co_return Outcome{std::nullopt, false, trigger};
      const ConsecutiveCompactionFailureState state = record_terminal_compaction_failure(*services.failures, run.failure);
      Outcome outcome{std::nullopt, false, trigger};
      if (state.count >= 2) {
        core::Message reminder = turn_runner::compaction_failure_escalation_message(state.count, state.last_failure);
        if (std::optional<core::DaemonEvent> event = safe_points::message_to_event(reminder))
          outcome.escalation.emplace(std::move(reminder), std::move(*event));
      }
      co_return outcome;
    }
    case Kind::cancelled:
      OW_LOG_INFO(kTarget, "threshold compaction cancelled; continuing turn", {"prompt_id", prompt_text(*runner)},
                  {"reason", reason_text(run.failure)});
      co_return Outcome{std::nullopt, false, trigger};
    case Kind::declined:
      break;
  }
  co_return Outcome{};
}

rt::Task<Outcome> subagent_threshold(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                     CompactionServices services, ThresholdAdmission trigger) {
  frame->retry.stream_compaction_tried = true;
  const std::string handle = runner->identity.subagent_handle.value_or("");
  std::shared_ptr<SummaryCompaction> compaction = services.compaction;
  std::shared_ptr<CompactionSubject> subject = compaction->subagent(*runner);
  bool completed = false;
  if (!subject) {
  } else if (subject->suppressed()) {
    OW_LOG_DEBUG(kTarget, "subagent threshold compaction declined: suppression window active", {"subagent_handle", handle});
  } else {
    core::CompactionId id = core::CompactionId::new_v7();
    if (!subject->try_claim_active(id)) {
      OW_LOG_DEBUG(kTarget, "subagent threshold compaction declined: compaction already active",
                   {"subagent_handle", handle});
    } else {
      CompactionRunOutcome run = co_await compaction->run_compaction_task(runner, subject, id, trigger);
      subject->finish();
      completed = run.kind == Kind::completed;
      if (completed && services.warm_after_subagent_compaction) services.warm_after_subagent_compaction();
    }
  }
  iteration_preamble::reset_reasoning_loop_checkpoint(*runner, *frame);
  if (!completed) co_return Outcome{};
  if (rearm_after_completed(*runner, frame->retry)) {
    OW_LOG_DEBUG(kTarget, "subagent threshold compaction re-armed after calibrated estimate fell below admission",
                 {"prompt_id", prompt_text(*runner)},
                 {"remaining_rearm_budget", frame->retry.stream_compaction_rearm_budget});
  }
  co_return Outcome{std::nullopt, true, trigger};
}

}  // namespace

rt::Task<std::expected<ThresholdCompactionOutcome, TurnError>> maybe_run_main_threshold_compaction(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame, CompactionServices services) {
  using Result = std::expected<ThresholdCompactionOutcome, TurnError>;
  if (frame->retry.stream_compaction_tried) co_return Result(Outcome{});
  if (!frame->compaction) co_return Result(Outcome{});
  CompactionAdmissionContext context{runner, frame->retry.iteration, frame->retry.overhead_calibration};
  std::shared_ptr<const CompactionStrategy> strategy = frame->compaction;
  OW_CO_TRY(auto admitted, co_await strategy->admission(std::move(context), nullptr));
  if (!admitted) co_return Result(Outcome{});
  const ThresholdAdmission trigger = *admitted;
  if (runner->is_main_session()) co_return co_await main_threshold(runner, frame, std::move(services), trigger);
  co_return Result(co_await subagent_threshold(runner, frame, std::move(services), trigger));
}

rt::Task<std::expected<void, TurnError>> run_threshold_compaction_before_request(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame, CompactionServices services) {
  using Result = std::expected<void, TurnError>;
  if (frame->compaction && !frame->compaction->compacts_at_threshold()) {
    // A strategy that never compacts stops the turn here once its own tool batches have taken
    // the context past the threshold. The first request is the prompt as the developer sent
    // it: the pre-send guard answers for that, with its figures. A turn that has answered ends
    // as it is.
    if (frame->retry.iteration <= 1) co_return Result{};
    CompactionAdmissionContext context{runner, frame->retry.iteration, frame->retry.overhead_calibration};
    co_return co_await frame->compaction->check(std::move(context), nullptr);
  }
  OW_CO_TRY(auto ran, co_await maybe_run_main_threshold_compaction(runner, frame, std::move(services)));
  if (!ran.escalation) co_return Result{};
  auto [reminder, event] = std::move(*ran.escalation);
  auto appended = co_await turn_runner_impl::append_message(runner, std::move(reminder));
  if (!appended)
    co_return Result(std::unexpect, turn_runner_impl::reminder_persist_error("compaction escalation", appended.error()));
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
  co_return Result{};
}

rt::Task<bool> attempt_main_capacity_recovery(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                              CompactionServices services) {
  StreamRetryState& retry = frame->retry;
  if (retry.capacity_recovery_attempted) co_return false;
  retry.capacity_recovery_attempted = true;
  if (retry.capacity_recovery_attempts_used != std::numeric_limits<std::uint32_t>::max())
    ++retry.capacity_recovery_attempts_used;
  std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) {
    OW_LOG_WARN(kTarget, "capacity recovery has no app state; declining pre-send recovery",
                {"prompt_id", prompt_text(*runner)});
    co_return false;
  }
  std::shared_ptr<SummaryCompaction> compaction = services.compaction;
  std::optional<ThresholdAdmission> fixed_trigger;
  CompactionRunOutcome run =
      co_await compaction->run_compaction_with_held_slot(runner, core::CompactionReason::capacity_rejection, fixed_trigger);
  switch (run.kind) {
    case Kind::completed: {
      iteration_preamble::reset_reasoning_loop_checkpoint(*runner, *frame);
      const std::uint64_t progress = app->session.session_history.mutation_counter->load();
      const std::uint64_t length = app->session.session_history.messages->with(
          [](const auto& messages) { return static_cast<std::uint64_t>(messages.size()); });
      retry.capacity_recovery_checkpoint = std::pair<std::uint64_t, std::uint64_t>{progress, length};
      co_return true;
    }
    case Kind::terminal_failure:
      OW_LOG_WARN(kTarget, "capacity recovery compaction failed terminally", {"prompt_id", prompt_text(*runner)},
                  {"reason", reason_text(run.failure)});
      if (services.failures) record_terminal_compaction_failure(*services.failures, run.failure);
      co_return false;
    case Kind::cancelled:
      OW_LOG_INFO(kTarget, "capacity recovery compaction cancelled", {"prompt_id", prompt_text(*runner)},
                  {"reason", reason_text(run.failure)});
      co_return false;
    case Kind::declined:
      OW_LOG_WARN(kTarget, "capacity recovery compaction was declined", {"prompt_id", prompt_text(*runner)},
                  {"error", run.error});
      co_return false;
  }
  co_return false;
}

}  // namespace ow::daemon::agent_loop::post_batch
