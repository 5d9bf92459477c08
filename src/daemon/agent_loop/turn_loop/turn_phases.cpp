#include "daemon/agent_loop/turn_loop/turn_phases.hpp"

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::turn_phases";
constexpr std::string_view kProgressUpdateTool = "progress_update";
constexpr std::uint64_t kFirstProgressReportIteration = 4;
constexpr std::uint64_t kProgressReportInterval = 12;

std::uint32_t saturate_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

rt::Task<std::optional<TurnResult>> check_subagent_budget_stop(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                               TurnLoopFrame* frame) {
  const bool stop = frame->retry.iteration >= frame->max_tool_turns && !runner->is_main_session() &&
                    runner->identity.required_exit_tool.has_value() && frame->wrap_up.force_exit_tool &&
                    frame->pending_corrective_retries == 0;
  if (!stop) co_return std::nullopt;
  HarnessExhaustionReason reason{HarnessExhaustionReason::BudgetWithoutExitTool{saturate_u32(frame->max_tool_turns)}};
  core::DaemonEvent event(
      core::DaemonEvent::HarnessError{runner->identity.prompt_id, reason.display(), runner->identity.subagent_handle});
  auto sent = co_await turn_runner_impl::send_event(runner, std::move(event));
  if (!sent) co_return TurnResult(std::unexpect, std::move(sent.error()));
  co_return TurnResult(std::unexpect, TurnError::harness_exhausted(std::move(reason)));
}

rt::Task<std::optional<TurnResult>> check_turn_continuation(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                            TurnLoopFrame* frame) {
  const auto& signals = runner->signals;
  if (signals.turn_cancel && probe_watch(*signals.turn_cancel) == WatchState::changed) {
    co_return co_await user_cancel_result(runner);
  }
  if (signals.shutdown && probe_watch(*signals.shutdown) != WatchState::unchanged) {
    core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, daemon_shutting_down_error(),
                                                          runner->identity.subagent_handle});
    // Best effort: the shutdown ends the turn whether or not the event went out.
    (void)co_await turn_runner_impl::send_event(runner, std::move(event));
    co_return co_await finish_turn_with_outcome(runner);
  }
  if (frame->retry.iteration < frame->max_tool_turns) co_return std::nullopt;

  core::ProviderError cap{
      core::ProviderError::IterationCapReached{saturate_u32(frame->max_tool_turns), runner->loop.pending_pre_model_block}};
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, cap, runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  co_return model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(std::move(cap))));
}

rt::Task<std::expected<std::optional<bool>, TurnError>> reactivate_if_shared_route_changed(
    std::shared_ptr<turn_runner::TurnRunner>) {
  // Activation (cooldown re-check, durable route record, candidate install) comes with the
  // model-group switch; until then the runner keeps its candidate.
  co_return std::optional<bool>{};
}

rt::Task<void> inject_subagent_message(std::shared_ptr<turn_runner::TurnRunner>) { co_return; }

rt::Task<void> inject_subagent_notification(std::shared_ptr<turn_runner::TurnRunner>) { co_return; }

rt::Task<std::expected<void, TurnError>> maybe_lock_edit_format_on_first_iteration(
    std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) {
  co_return std::expected<void, TurnError>{};
}

bool progress_report_due(std::uint64_t iteration, std::optional<std::uint64_t> last_progress_report) {
  if (!last_progress_report) return iteration >= kFirstProgressReportIteration;
  return iteration >= *last_progress_report && iteration - *last_progress_report >= kProgressReportInterval;
}

void prepare_iteration_tool_names(const turn_runner::TurnRunner& runner, TurnLoopFrame& frame) {
  // The session's registry; runners without an application state offer neither tool.
  std::shared_ptr<const core::ToolMap> registry;
  if (runner.session.app) registry = runner.session.app->services.tool_registry.load();
  const auto offers = [&](std::string_view name) { return registry && registry->find(name) != registry->end(); };
  frame.exit_tool_name.reset();
  if (runner.identity.required_exit_tool && offers(*runner.identity.required_exit_tool)) {
    frame.exit_tool_name = runner.identity.required_exit_tool;
  }
  frame.progress_tool_name.reset();
  if (!runner.is_main_session() && offers(kProgressUpdateTool)) frame.progress_tool_name = std::string(kProgressUpdateTool);
  if (frame.progress_tool_name && !frame.wrap_up.force_exit_tool &&
      progress_report_due(frame.retry.iteration, frame.last_progress_report)) {
    frame.force_progress = true;
  }
}

rt::Task<std::expected<void, TurnError>> drain_pending_agent_compaction(std::shared_ptr<turn_runner::TurnRunner>,
                                                                        TurnLoopFrame*) {
  co_return std::expected<void, TurnError>{};
}

rt::Task<std::expected<std::set<std::string>, TurnError>> inject_agents_md_chain(
    std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) {
  co_return std::set<std::string>{};
}

rt::Task<std::expected<void, TurnError>> deliver_agents_md_post_boundary(std::shared_ptr<turn_runner::TurnRunner>,
                                                                         std::set<std::string>) {
  co_return std::expected<void, TurnError>{};
}

rt::Task<std::expected<void, TurnError>> prepare_pre_request_context(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                     TurnLoopFrame* frame) {
  const std::string handle = runner->identity.subagent_handle.value_or("");
  if (frame->wrap_up.force_exit_tool) {
    OW_LOG_DEBUG(kTarget, "skipping pre-request compaction while forcing exit_tool retry", {"subagent_handle", handle});
  } else if (frame->force_progress) {
    OW_LOG_DEBUG(kTarget, "skipping pre-request compaction while forcing progress_update", {"subagent_handle", handle},
                 {"iteration", frame->retry.iteration});
  }
  co_return std::expected<void, TurnError>{};
}

}  // namespace ow::daemon::agent_loop
