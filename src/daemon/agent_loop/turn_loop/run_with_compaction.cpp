#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"

#include <limits>
#include <string_view>

#include "base/try.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/turn_runner_impl/budget_admission.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/turn_runner/request_preparation.hpp"

namespace ow::daemon::agent_loop {
namespace {

using turn_runner::TurnRunner;

constexpr std::string_view kUnreachableRequestAssembly =
    "internal error: entered unreachable code: request assembly returned an incompatible loop control";
constexpr std::string_view kUnreachablePreamble =
    "internal error: entered unreachable code: iteration preamble returned an incompatible loop control";
constexpr std::string_view kUnreachableToolBatch =
    "internal error: entered unreachable code: tool batch returned an incompatible loop control";
constexpr std::string_view kUnreachableCompletion =
    "internal error: entered unreachable code: completion returned an incompatible loop control";

enum class Flow { go_on, restart, end };

// Continue goes on; Restart restarts where the phase may ask for it; Return and errors end the
// loop with `end`. Anything else breaks the phase's contract.
Flow settle(PhaseResult result, bool restart_allowed, std::string_view contract, std::optional<TurnResult>& end) {
  if (!result) {
    end.emplace(std::unexpect, std::move(result.error()));
    return Flow::end;
  }
  if (std::holds_alternative<LoopControl::Continue>(result->value)) return Flow::go_on;
  if (restart_allowed && std::holds_alternative<LoopControl::Restart>(result->value)) return Flow::restart;
  if (auto* done = std::get_if<LoopControl::Return>(&result->value)) {
    end.emplace(std::move(done->result));
    return Flow::end;
  }
  incompatible_loop_control(contract);
}

std::optional<TurnResult> failed(TurnError error) { return TurnResult(std::unexpect, std::move(error)); }

std::uint32_t completed_iterations(std::uint64_t iteration) {
  const std::uint64_t completed = iteration == 0 ? 0 : iteration - 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(completed, std::numeric_limits<std::uint32_t>::max()));
}

void note_attempt_start(TurnRunner& runner, TurnLoopFrame& frame) {
  frame.retry.begin_iteration();
  frame.retry.begin_attempt();
  runner.note_provider_attempt_start(frame.retry.attempt);
  turn_runner_impl::InertTitleInferenceBreaker inert;
  turn_runner_impl::TitleInferenceBreaker& breaker =
      runner.session.title_inference_breaker ? *runner.session.title_inference_breaker : inert;
  turn_runner_impl::maybe_spawn_title_inference(runner, completed_iterations(frame.retry.iteration), breaker);
}

// Steps 5 to 13: from the route refresh to the pre-request context. Nothing: go on.
rt::Task<std::optional<TurnResult>> bring_context_up_to_date(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  auto route = co_await reactivate_if_shared_route_changed(runner);
  if (!route) co_return failed(std::move(route.error()));
  if (*route) frame->forced_tool_choice = **route;
  if (!runner->is_main_session()) {
    co_await inject_subagent_message(runner);
    co_await inject_subagent_notification(runner);
  }
  note_attempt_start(*runner, *frame);

  auto locked = co_await maybe_lock_edit_format_on_first_iteration(runner, frame);
  if (!locked) co_return failed(std::move(locked.error()));
  prepare_iteration_tool_names(*runner, *frame);
  auto drained = co_await drain_pending_agent_compaction(runner, frame);
  if (!drained) co_return failed(std::move(drained.error()));
  auto rerouted = co_await reactivate_if_shared_route_changed(runner);
  if (!rerouted) co_return failed(std::move(rerouted.error()));
  if (*rerouted) frame->forced_tool_choice = **rerouted;
  auto chain = co_await inject_agents_md_chain(runner, frame);
  if (!chain) co_return failed(std::move(chain.error()));
  auto delivered = co_await deliver_agents_md_post_boundary(runner, std::move(*chain));
  if (!delivered) co_return failed(std::move(delivered.error()));
  auto prepared = co_await prepare_pre_request_context(runner, frame);
  if (!prepared) co_return failed(std::move(prepared.error()));
  co_return std::nullopt;
}

// Steps 14 to 21. Nothing: the next iteration (after a restart or a finished batch).
rt::Task<std::optional<TurnResult>> request_and_respond(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                        IterationPhases* phases) {
  std::optional<TurnResult> end;
  PhaseResult assembled = co_await phases->assemble_request(runner, frame);
  if (settle(std::move(assembled), false, kUnreachableRequestAssembly, end) != Flow::go_on) co_return end;
  PhaseResult preamble = co_await phases->run_pre_model_turn_hooks_and_queue_safe_point(runner, frame);
  if (settle(std::move(preamble), true, kUnreachablePreamble, end) != Flow::go_on) co_return end;

  auto preparation = turn_runner::RequestPreparationContext::make(runner->identity.prompt_id, frame->retry.attempt);
  PhaseResult shaped = co_await phases->shape_and_commit_request(runner, frame, &preparation);
  if (settle(std::move(shaped), true, kUnreachableRequestShaping, end) != Flow::go_on) co_return end;

  auto start = co_await phases->start_provider_stream(runner, frame, &preparation);
  if (!start) co_return failed(std::move(start.error()));
  if (std::holds_alternative<ProviderStreamStart::Restart>(start->value)) co_return std::nullopt;
  if (auto* done = std::get_if<ProviderStreamStart::Return>(&start->value)) co_return std::move(done->result);
  StartedProviderStream stream = std::move(std::get<ProviderStreamStart::Started>(start->value).stream);
  StreamAccumulators accumulators;
  PhaseResult consumed = co_await phases->consume_provider_attempt(runner, frame, &stream, &accumulators);
  if (settle(std::move(consumed), true, kUnreachableStreamConsumption, end) != Flow::go_on) co_return end;

  runner->loop.pending_pre_model_block.reset();
  PhaseResult finalized = co_await phases->finalize_stream_and_assistant_message(runner, frame, &accumulators);
  if (!finalized) co_return failed(std::move(finalized.error()));
  auto* proceed = std::get_if<LoopControl::Proceed>(&finalized->value);
  if (proceed == nullptr) {
    if (std::holds_alternative<LoopControl::Continue>(finalized->value)) {
      incompatible_loop_control(kUnreachableAssistantFinalization);
    }
    settle(std::move(finalized), true, kUnreachableAssistantFinalization, end);
    co_return end;
  }
  FinalizedResponse response = std::move(proceed->response);
  if (response.has_visible_content || !response.tool_calls.empty()) frame->give_up_count = 0;

  if (!response.tool_calls.empty()) {
    PhaseResult batch = co_await phases->execute_tool_batch(runner, frame, &response);
    settle(std::move(batch), false, kUnreachableToolBatch, end);
    co_return end;
  }
  PhaseResult completed = co_await phases->complete_no_tool_response(runner, frame, &response);
  settle(std::move(completed), false, kUnreachableCompletion, end);
  co_return end;
}

// One iteration from the loop top. Nothing: go back to the loop top.
rt::Task<std::optional<TurnResult>> run_iteration(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                  IterationPhases* phases) {
  turn_runner_impl::clear_terminal_confirmation(*runner);
  runner->bump_last_activity();
  runner->loop.iteration_marks.clear();

  std::optional<TurnResult> stopped = co_await check_subagent_budget_stop(runner, frame);
  if (stopped) co_return stopped;
  // The sub-agent's own exit tool: this iteration's offer is not resolved yet.
  const std::optional<std::string_view> exit_tool = runner->identity.required_exit_tool;
  turn_runner_impl::admit_malformed_exit_corrective_retry(*runner, exit_tool, frame->retry, frame->max_tool_turns,
                                                          frame->wrap_up.force_exit_tool,
                                                          frame->pending_corrective_retries);
  turn_runner_impl::admit_budget_wrap_up(*runner, exit_tool, frame->retry, frame->max_tool_turns, frame->wrap_up,
                                         "loop_top");
  std::optional<TurnResult> ended = co_await check_turn_continuation(runner, frame);
  if (ended) co_return ended;

  std::optional<TurnResult> failure = co_await bring_context_up_to_date(runner, frame);
  if (failure) co_return failure;
  co_return co_await request_and_respond(runner, frame, phases);
}

}  // namespace

rt::Task<TurnResult> run_with_compaction_inner(std::shared_ptr<TurnRunner> runner,
                                               std::shared_ptr<const CompactionStrategy> compaction) {
  OW_CO_TRY(auto opened, co_await begin_turn_invocation(runner, std::move(compaction)));
  std::unique_ptr<TurnLoopFrame> frame = std::move(opened);
  std::shared_ptr<IterationPhases> phases =
      runner->session.phases ? runner->session.phases : unavailable_iteration_phases();
  for (;;) {
    std::optional<TurnResult> ended = co_await run_iteration(runner, frame.get(), phases.get());
    if (ended) co_return std::move(*ended);
  }
}

rt::Task<TurnResult> run_with_compaction(std::shared_ptr<TurnRunner> runner,
                                         std::shared_ptr<const CompactionStrategy> compaction) {
  TurnResult result = co_await run_with_compaction_inner(runner, std::move(compaction));
  const bool owes_outcome = runner->is_main_session() && result && !result->cancelled &&
                            !turn_runner_impl::terminal_outcome_intent_for(*runner, runner->identity.prompt_id);
  if (owes_outcome) {
    auto recorded = co_await record_terminal_outcome(runner, runner->identity.prompt_id);
    if (!recorded) result = TurnResult(std::unexpect, std::move(recorded.error()));
  }
  co_return result;
}

}  // namespace ow::daemon::agent_loop
