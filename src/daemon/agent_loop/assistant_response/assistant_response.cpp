#include "daemon/agent_loop/assistant_response/assistant_response.hpp"

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/agent_loop/assistant_response/output_containment.hpp"
#include "daemon/agent_loop/assistant_response/response_support.hpp"
#include "daemon/agent_loop/assistant_response/tool_batch.hpp"
#include "daemon/agent_loop/block_finalization/block_finalization.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/request/attempt_preparation.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/agent_loop/request/request_reminders.hpp"
#include "daemon/agent_loop/response_heuristics.hpp"
#include "daemon/agent_loop/retry.hpp"
#include "daemon/agent_loop/safe_points/safe_points.hpp"
#include "daemon/agent_loop/stream_attempt/pre_send_guards.hpp"
#include "daemon/agent_loop/stream_attempt/stall_backoff.hpp"
#include "daemon/agent_loop/stream_consumer/backoff_wait.hpp"
#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"
#include "daemon/agent_loop/stream_consumer/stream_sync.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/autopsy/autopsy_files.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"

namespace ow::daemon::agent_loop::assistant_response {
namespace {

using namespace response_support;
using turn_runner::TurnRunner;

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::assistant_response";
constexpr std::string_view kWrapUpDisobedience =
    "wrap-up disobedience: provider returned non-exit response to the forced exit_tool request; batch not executed";

bool is_reasoning(const core::ContentBlock& block) { return block.value.index() >= 2; }
bool is_tool_use(const core::ContentBlock& block) {
  return std::holds_alternative<core::ContentBlock::ToolUse>(block.value);
}
bool any_tool_use(const std::vector<core::ContentBlock>& blocks) { return std::ranges::any_of(blocks, is_tool_use); }

std::string prompt_text(const TurnRunner& runner) { return runner.identity.prompt_id.to_string(); }
std::string handle_text(const TurnRunner& runner) { return runner.identity.subagent_handle.value_or(""); }

using tool_batch::error_result;

core::DaemonEvent tool_result_event(const TurnRunner& runner, const core::ToolResult& result) {
  std::optional<std::string> text;
  if (const auto* t = std::get_if<std::string>(&result.content.value)) text = *t;
  return core::DaemonEvent(core::DaemonEvent::ToolResult{runner.identity.prompt_id, result.tool_use_id, std::move(text),
                                                         std::nullopt, result.write_target, result.is_error,
                                                         runner.identity.subagent_handle});
}

// Ignored failures: the escalation and wrap-up paths only tell clients.
rt::Task<void> publish_tool_results_best_effort(std::shared_ptr<TurnRunner> runner,
                                                std::vector<core::ToolResult> results) {
  for (const auto& result : results) (void)co_await turn_runner_impl::send_event(runner, tool_result_event(*runner, result));
}

std::optional<std::vector<core::ThinkingRunDuration>> thinking_runs(StreamAccumulators& acc) {
  if (acc.idle_stalled || acc.lifetime_truncated) return std::nullopt;
  return finish_thinking_runs_and_attach(acc.thinking_runs, rt::current_clock().now());
}

core::Message assistant_message(const TurnRunner& runner, std::vector<core::ContentBlock> blocks,
                                std::optional<std::vector<core::ThinkingRunDuration>> runs) {
  return core::Message{
      core::Message::Assistant{std::move(blocks), runner.identity.prompt_id, base::now_utc(), std::move(runs), false}};
}

// The usage-dependent resets after a malformed-JSON retry sleep.
void reset_after_malformed_retry(TurnRunner& runner, StreamRetryState& retry) {
  runner.attempt.last_usage->with([](std::optional<usage::UsageSnapshot>& slot) { slot.reset(); });
  retry.first_usage_checked = false;
  retry.overhead_calibration = 0;
  retry.give_back_iteration();
}

rt::Task<PhaseResult> after_wait(std::shared_ptr<TurnRunner> runner, BackoffEnd end) {
  switch (end) {
    case BackoffEnd::cancelled: co_return finish(co_await user_cancel_result(runner));
    case BackoffEnd::shut_down: co_return finish(co_await finish_turn_with_outcome(runner));
    case BackoffEnd::elapsed: break;
  }
  co_return restart();
}

std::shared_ptr<const config::EffectiveConfig> runner_config(const TurnRunner& runner) {
  if (runner.session.config) return runner.session.config;
  if (runner.session.app) return runner.session.app->models.config.load();
  return nullptr;
}

// The malformed input kept on disk when autopsies are on; a failure only warns.
rt::Task<void> write_invalid_tool_json_diagnostic(std::shared_ptr<TurnRunner> runner, const MalformedToolJson* malformed) {
  const std::shared_ptr<const config::EffectiveConfig> config = runner_config(*runner);
  if (!config || !config->config.daemon || !config->config.daemon->logging.provider_autopsy) co_return;
  autopsy::InvalidToolJson input;
  input.sessions_root = runner->identity.sessions_root;
  input.session_id = runner->identity.session_id;
  input.prompt_id = runner->identity.prompt_id;
  input.block_index = malformed->block_index;
  input.tool_use_id = malformed->tool_use_id;
  input.tool_name = malformed->tool_name;
  input.raw_input = malformed->partial_json;
  auto written = co_await autopsy::write_invalid_tool_json_blocking(std::move(input));
  if (!written) OW_LOG_WARN(kTarget, "failed to write invalid tool JSON diagnostic", {"write_err", written.error().display()});
}

// Step 2.2: a retry after a short wait; nothing of the response is persisted.
rt::Task<PhaseResult> retry_malformed_tool_json(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                MalformedToolJson malformed) {
  StreamRetryState& retry = frame->retry;
  ++retry.malformed_tool_json_retries;
  const LoopDuration delay = malformed_tool_json_retry_delay(*frame->random);
  const std::uint64_t delay_ms = delay.secs * 1000 + delay.nanos / 1'000'000;
  const auto attempt = static_cast<std::uint32_t>(retry.malformed_tool_json_retries);
  OW_LOG_INFO(kTarget, "retrying provider call after malformed tool JSON finalization failure",
              {"event", "provider.retry"}, {"attempt", attempt}, {"max_retries", kMalformedToolJsonRetries},
              {"delay_ms", delay_ms}, {"block_index", malformed.block_index}, {"tool_name", malformed.tool_name},
              {"json_byte_len", malformed.json_byte_len});
  std::string summary = malformed_tool_json_error_summary(
      MalformedToolJsonSummary{malformed.tool_name, malformed.block_index, malformed.json_byte_len, malformed.error});
  BackoffAnnouncement announcement{attempt, static_cast<std::uint32_t>(kMalformedToolJsonRetries), delay_ms,
                                   "malformed_tool_json", std::move(summary)};
  const BackoffEnd end = co_await announce_and_wait(runner, std::move(announcement), delay.to_runtime());
  if (end == BackoffEnd::elapsed) reset_after_malformed_retry(*runner, retry);
  co_return co_await after_wait(runner, end);
}

// Step 2.3: the calls are answered with error results and the model sees them next time.
rt::Task<PhaseResult> escalate_malformed_tool_json(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                   StreamAccumulators* acc, BlockKinds kinds, BlockDeltas deltas) {
  std::shared_ptr<const core::CredentialInventory> scrubber = credential_inventory_for_scrubbing(*runner);
  EscalationBlocks escalation = finalize_blocks_for_escalation(std::move(kinds), std::move(deltas), scrubber.get());
  std::vector<core::ContentBlock> blocks = drop_empty_text_blocks(in_block_order(std::move(escalation.blocks)));
  std::optional<std::vector<core::ThinkingRunDuration>> runs = thinking_runs(*acc);
  if (!blocks.empty()) {
    auto [position, appended] = co_await persist_assistant_message(runner, assistant_message(*runner, blocks, runs));
    (void)position;
    if (!appended) {
      OW_LOG_WARN(kTarget, "failed to persist history after escalation assistant message",
                  {"error", appended.error().display()});
    }
  }
  std::vector<core::ToolResult> results;
  for (const auto& block : blocks) {
    const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
    if (!use) continue;
    const auto coerced = std::ranges::find(escalation.escalated, use->id, &EscalatedToolJson::tool_use_id);
    std::string text = coerced != escalation.escalated.end()
                           ? malformed_tool_escalation_message(*coerced)
                           : "tool execution deferred: another tool call in this batch had malformed arguments (tool: " +
                                 use->name + ")";
    results.push_back(error_result(use->id, std::move(text)));
  }
  const std::size_t total = results.size();
  co_await publish_tool_results_best_effort(runner, results);
  auto flushed = co_await turn_runner_impl::flush_tool_results(runner, std::move(results));
  if (!flushed) {
    TurnError stopped = co_await turn_runner_impl::announce_turn_stop(runner, std::move(flushed.error()));
    co_return fail(std::move(stopped));
  }
  OW_LOG_WARN(kTarget, "escalating malformed tool JSON to model as tool result error",
              {"malformed_count", escalation.escalated.size()}, {"total_tool_results", total},
              {"retries", kMalformedToolJsonRetries});
  frame->retry.malformed_tool_json_retries = 0;
  if (runner->model.model.flaky_model_containment && !blocks.empty()) {
    const bool note = frame->retry.note_containment_assistant_message(blocks);
    if (auto contained = co_await apply_output_loop_containment(runner, &frame->retry, note)) co_return std::move(*contained);
  }
  co_return restart();
}

// Step 7: the response is discarded and the model told to use the tool channel.
rt::Task<PhaseResult> bounce_tool_markup(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  StreamRetryState& retry = frame->retry;
  if (retry.tool_markup_bounces < std::numeric_limits<std::uint32_t>::max()) ++retry.tool_markup_bounces;
  if (retry.tool_markup_bounces <= kToolMarkupBounces) {
    core::Message reminder = tool_markup_bounce_reminder();
    core::Message copy = reminder;
    auto appended = co_await turn_runner_impl::append_message(runner, std::move(reminder));
    if (!appended) co_return fail(turn_runner_impl::reminder_persist_error("tool markup bounce reminder", appended.error()));
    co_await request::emit_system_reminder_event(runner, std::move(copy));
    retry.give_back_iteration();
    co_return restart();
  }
  co_return co_await give_up_with_model_error(
      runner, turn_runner_impl::text_policy::tool_markup_give_up_text(), "tool-markup give-up notification",
      other_error("tool_markup_bounce_exhausted", "repeated tool-call markup in assistant text"), false);
}

// Step 13: none when the wrap-up was obeyed.
rt::Task<std::optional<PhaseResult>> check_forced_wrap_up(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                          const std::vector<core::ContentBlock>& blocks,
                                                          const std::vector<core::ContentBlock::ToolUse>& calls) {
  const std::string expected = runner->identity.required_exit_tool.value_or("exit_tool");
  const bool obeyed = calls.size() == 1 && calls[0].name == expected &&
                      std::ranges::all_of(blocks, [&](const core::ContentBlock& b) {
                        const auto* use = std::get_if<core::ContentBlock::ToolUse>(&b.value);
                        return use && use->name == expected;
                      });
  if (obeyed) co_return std::nullopt;
  std::vector<core::ToolResult> results;
  for (const auto& call : calls) results.push_back(error_result(call.id, std::string(kWrapUpDisobedience)));
  co_await publish_tool_results_best_effort(runner, results);
  (void)co_await turn_runner_impl::flush_tool_results(runner, std::move(results));
  HarnessExhaustionReason reason{HarnessExhaustionReason::BudgetWithoutExitTool{
      static_cast<std::uint32_t>(std::min<std::uint64_t>(frame->max_tool_turns, std::numeric_limits<std::uint32_t>::max()))}};
  core::DaemonEvent harness(
      core::DaemonEvent::HarnessError{runner->identity.prompt_id, reason.display(), runner->identity.subagent_handle});
  auto sent = co_await turn_runner_impl::send_event(runner, std::move(harness));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return fail(TurnError::harness_exhausted(std::move(reason)));
}

// Step 14: cancelled results and the refusal message in one append, then their events.
rt::Task<std::expected<void, TurnError>> answer_refusal(std::shared_ptr<TurnRunner> runner, StreamAccumulators* acc,
                                                        const std::vector<core::ContentBlock::ToolUse>& calls) {
  using Result = std::expected<void, TurnError>;
  std::optional<std::string_view> reason;
  if (acc->refusal_reason) reason = *acc->refusal_reason;
  const std::string text = turn_runner_impl::text_policy::refusal_text(reason);
  std::vector<core::ToolResult> cancelled;
  append_cancelled_tool_results(cancelled, calls);
  std::vector<core::Message> messages;
  if (!cancelled.empty())
    messages.push_back(core::Message{core::Message::ToolResult{cancelled, runner->identity.prompt_id, base::now_utc()}});
  std::vector<core::ContentBlock> refusal_blocks;
  refusal_blocks.push_back(core::ContentBlock{core::ContentBlock::Text{text, std::nullopt}});
  messages.push_back(assistant_message(*runner, std::move(refusal_blocks), std::nullopt));
  auto appended = co_await turn_runner_impl::append_messages(runner, std::move(messages));
  if (!appended) co_return Result(std::unexpect, turn_runner_impl::reminder_persist_error("refusal response", appended.error()));

  for (const auto& result : cancelled) {
    OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, tool_result_event(*runner, result)));
  }
  if (runner->is_main_session()) {
    const core::PromptId prompt = runner->identity.prompt_id;
    std::vector<core::DaemonEvent> block;
    block.emplace_back(core::DaemonEvent::ContentBlockStart{prompt, 0, core::ContentBlockKind{core::ContentBlockKind::Text{}},
                                                            std::nullopt});
    block.emplace_back(core::DaemonEvent::ContentBlockDelta{
        prompt, 0, core::BlockDeltaPayload{core::BlockDeltaPayload::Text{text}}, std::nullopt});
    block.emplace_back(core::DaemonEvent::ContentBlockStop{prompt, 0, std::nullopt});
    for (auto& event : block) {
      OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
    }
  }
  co_return Result{};
}

// Step 15. None: go on to the plan.
rt::Task<std::optional<PhaseResult>> continue_cut_response(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                           StreamAccumulators* acc) {
  if (acc->lifetime_truncated) {
    // Each round keeps what was streamed; a model that never stops would otherwise be asked to
    // go on for ever.
    if (frame->retry.lifetime_continuations >= kMaxLifetimeContinuations) {
      co_return co_await end_with_model_error(
          runner, transport_other("provider stream reached its lifetime limit " +
                                  std::to_string(frame->retry.lifetime_continuations + 1) +
                                  " times in this turn; the streamed text is kept and the turn stops"));
    }
    ++frame->retry.lifetime_continuations;
    auto appended = co_await safe_points::append_safe_point_message(
        runner, turn_runner_impl::text_policy::stream_lifetime_continuation_text(), core::PromptId::new_v7());
    if (!appended) {
      co_return co_await end_with_model_error(
          runner, transport_other("failed to persist stream-lifetime continuation message: " + appended.error().display()));
    }
    OW_LOG_WARN(kTarget, "stream truncated at lifetime deadline; injected continuation prompt",
                {"event", "provider.stream.lifetime_continuation"}, {"session_id", runner->identity.session_id.as_str()},
                {"prompt_id", prompt_text(*runner)}, {"subagent_handle", handle_text(*runner)});
    co_return restart();
  }
  const std::uint32_t stalls = frame->retry.consecutive_idle_timeouts;
  if (stalls == 0) co_return std::nullopt;
  const LoopDuration delay =
      idle_stall_backoff(stalls, frame->stall_backoff_base_ms, frame->retry_config.max_computed_delay_ms, *frame->random);
  const BackoffEnd end = co_await stall_backoff_wait(delay, runner, stalls);
  if (end == BackoffEnd::elapsed) frame->retry.give_back_iteration();
  co_return co_await after_wait(runner, end);
}

// The boundary whose marker still waits for its observation, and that marker's fingerprint.
struct AwaitedMeasurement {
  core::CompactionId boundary_id;
  std::string request_fingerprint;
};

std::optional<AwaitedMeasurement> awaited_measurement(std::span<const core::Message> history) {
  const std::optional<NativeOccupancy> occupancy = native_occupancy(history);
  if (!occupancy || occupancy->kind != NativeOccupancy::Kind::needs_portable_conversion) return std::nullopt;
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto* marker = std::get_if<core::Message::NativeMeasurementMarkerV1>(&history[i].value);
    if (marker && marker->marker.boundary_id == occupancy->boundary_id)
      return AwaitedMeasurement{occupancy->boundary_id, marker->marker.request_fingerprint};
  }
  return std::nullopt;
}

// From the newest native boundary to the end, as the provider-visible part starts there.
std::uint64_t estimate_from_native_boundary(std::span<const core::Message> history, config::ModelVariant variant) {
  std::size_t from = 0;
  for (std::size_t i = history.size(); i-- > 0;) {
    if (std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(history[i].value)) {
      from = i;
      break;
    }
  }
  return compaction_core::estimate_history_tokens(history.subspan(from), variant);
}

std::uint32_t clamp_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

rt::Task<void> commit_native_measurement_observation(std::shared_ptr<TurnRunner> runner) {
  const std::optional<AwaitedMeasurement> awaited = runner->emitter.conversation->with(
      [](const auto& history) { return awaited_measurement(history.messages()); });
  if (!awaited) co_return;
  const std::string boundary = awaited->boundary_id.to_string();
  const std::optional<usage::UsageSnapshot> usage = turn_runner_impl::last_usage_snapshot(*runner);
  if (!usage) {
    OW_LOG_WARN(kTarget, "native measurement attempt committed without usage; portable conversion required",
                {"boundary_id", boundary});
    co_return;
  }
  if (usage->source != core::UsageSource::provider) {
    OW_LOG_WARN(kTarget, "native measurement attempt committed without provider-reported usage; portable conversion required",
                {"boundary_id", boundary}, {"source", "estimated"});
    co_return;
  }
  const config::ModelVariant variant = runner->model.model.variant;
  const std::uint64_t estimate = runner->emitter.conversation->with(
      [&](const auto& history) { return estimate_from_native_boundary(history.messages(), variant); });
  core::NativeMeasurementObservationV1 observation{awaited->boundary_id, awaited->request_fingerprint, usage->input_tokens,
                                                   clamp_u32(estimate)};
  std::vector<core::Message> records;
  records.push_back(core::Message{core::Message::NativeMeasurementObservationV1{std::move(observation)}});
  auto appended = co_await request::append_native_context_messages(runner, std::move(records));
  if (!appended) {
    OW_LOG_ERROR(kTarget, "failed to persist native measurement observation", {"boundary_id", boundary},
                 {"error", appended.error().display()});
  }
}

void log_context_budget(const TurnRunner& runner, const TurnLoopFrame& frame, std::size_t tool_count) {
  const std::optional<usage::UsageSnapshot> usage = turn_runner_impl::last_usage_snapshot(runner);
  const std::uint64_t content = provider_history::cached_estimate_history_tokens(runner);
  const std::uint64_t effective = provider_history::effective_overhead_calibration(runner, frame.retry.overhead_calibration);
  std::vector<base::log::Field> fields{{"event", "context_budget.status"},
                           {"session_id", runner.identity.session_id.as_str()},
                           {"prompt_id", prompt_text(runner)},
                           {"subagent_handle", handle_text(runner)},
                           {"iteration", frame.retry.iteration},
                           {"content_estimate", content},
                           {"retry.overhead_calibration", frame.retry.overhead_calibration},
                           {"effective_overhead_calibration", effective},
                           {"calibrated_estimate", effective + content},
                           {"tool_count", tool_count},
                           {"budget_threshold", kBudgetThreshold},
                           {"pre_send_threshold", static_cast<double>(pre_send_threshold(runner.model.model.compaction_threshold))}};
  if (const auto window = runner.effective_context_window()) fields.push_back({"context_window", *window});
  if (usage) {
    std::uint64_t occupancy = usage->input_tokens;
    if (!runner.model.input_includes_cache()) {
      occupancy += usage->cache_creation_input_tokens.value_or(0);
      occupancy += usage->cache_read_input_tokens.value_or(0);
    }
    fields.push_back({"provider_input_tokens", usage->input_tokens});
    fields.push_back({"provider_output_tokens", usage->output_tokens});
    fields.push_back({"provider_occupancy", occupancy});
  }
  base::log::emit(base::log::Level::info, kTarget, "context budget status before tool execution",
                 std::span<const base::log::Field>(fields));
}

}  // namespace

float pre_send_threshold(std::optional<float> compaction_threshold) {
  if (!compaction_threshold) return 0.85f;
  return std::min(*compaction_threshold + 0.05f, 0.98f);
}

core::Message tool_markup_bounce_reminder() {
  return system_reminder("tool_markup_bounce", "Use the Tool-Calling Channel",
                         "The text contained tool-call markup, but text markup is not a tool call. Use the structured "
                         "tool-calling channel to request a tool.",
                         core::KnownSystemReminderReason::ToolMarkupBounce{});
}

rt::Task<std::pair<std::uint64_t, history::Result<void>>> persist_assistant_message(std::shared_ptr<TurnRunner> runner,
                                                                                    core::Message message) {
  const std::uint64_t position =
      runner->emitter.conversation->with([](const auto& messages) { return messages.size(); });
  auto appended = co_await turn_runner_impl::append_message(runner, std::move(message));
  co_return std::pair{position, std::move(appended)};
}

rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                            StreamAccumulators* acc) {
  StreamRetryState& retry = frame->retry;
  const bool containment = runner->model.model.flaky_model_containment;

  // 1. Finalize, keeping copies for an escalation.
  BlockKinds kinds = std::exchange(acc->started_blocks, {});
  BlockDeltas deltas = std::exchange(acc->deltas_by_block, {});
  std::shared_ptr<const core::CredentialInventory> scrubber = credential_inventory_for_scrubbing(*runner);
  auto finalized = finalize_blocks(kinds, deltas, scrubber.get());
  IndexedBlocks indexed;
  if (finalized) {
    retry.malformed_tool_json_retries = 0;
    indexed = std::move(*finalized);
  } else if (acc->refusal_seen) {
    EscalationBlocks coerced = finalize_blocks_for_escalation(std::move(kinds), std::move(deltas), scrubber.get());
    OW_LOG_WARN(kTarget, "finalizing malformed tool JSON for terminal provider refusal",
                {"malformed_count", coerced.escalated.size()});
    indexed = std::move(coerced.blocks);
  } else {
    co_await write_invalid_tool_json_diagnostic(runner, &finalized.error());
    if (retry.malformed_tool_json_retries < kMalformedToolJsonRetries)
      co_return co_await retry_malformed_tool_json(runner, frame, std::move(finalized.error()));
    co_return co_await escalate_malformed_tool_json(runner, frame, acc, std::move(kinds), std::move(deltas));
  }

  // 3-6. Block order, reasoning-only responses, thinking runs, visibility.
  std::vector<core::ContentBlock> blocks = drop_empty_text_blocks(in_block_order(std::move(indexed)));
  FinalizedResponse response;
  if (!blocks_have_meaningful_content(blocks)) {
    response.reasoning_only = std::ranges::any_of(blocks, is_reasoning);
    std::erase_if(blocks, is_reasoning);
  }
  response.has_non_text_blocks = response.reasoning_only;
  std::optional<std::vector<core::ThinkingRunDuration>> runs = thinking_runs(*acc);
  response.has_visible_content = blocks_have_meaningful_content(blocks);
  response.refusal = acc->refusal_seen;

  // 7. Tool-call markup written as text.
  const bool has_tool_use = any_tool_use(blocks);
  const bool markup = containment && !has_tool_use && contains_unstructured_tool_markup(blocks);
  if (markup) co_return co_await bounce_tool_markup(runner, frame);

  // 8-10. The containment note, the reply windows, the assistant message.
  const bool note = containment && !has_tool_use && retry.note_containment_assistant_message(blocks);
  retry.note_finalized_assistant_blocks(blocks);
  if (response.has_visible_content) frame->give_up_count = 0;
  if (!blocks.empty()) {
    auto [position, appended] = co_await persist_assistant_message(runner, assistant_message(*runner, blocks, runs));
    response.assistant_message_index = position;
    if (!appended) OW_LOG_WARN(kTarget, "failed to persist history after assistant message", {"error", appended.error().display()});
  }

  // 11. Output-loop containment.
  if (containment) {
    if (auto contained = co_await apply_output_loop_containment(runner, &retry, note)) co_return std::move(*contained);
    if (response.has_visible_content) retry.tool_markup_bounces = 0;
  }

  // 12. post_model_turn runs on its own; the dispatcher owns that task.
  hook_verdicts::hook_dispatcher(*runner)->dispatch_fire_and_forget(
      "post_model_turn", hook_verdicts::hook_input("post_model_turn", *runner), hook_verdicts::hook_dispatch_env(*runner));
  std::vector<core::ContentBlock::ToolUse> calls = tool_batch::collect_tool_use_blocks(blocks);

  // 13. The forced exit_tool wrap-up.
  if (frame->wrap_up.force_exit_tool) {
    if (auto disobeyed = co_await check_forced_wrap_up(runner, frame, blocks, calls)) co_return std::move(*disobeyed);
  }

  // 14-15. Refusal, or the endings of a cut response without tool calls.
  if (acc->refusal_seen) {
    auto answered = co_await answer_refusal(runner, acc, calls);
    if (!answered) co_return fail(std::move(answered.error()));
    calls.clear();
  } else if (calls.empty()) {
    if (auto cut = co_await continue_cut_response(runner, frame, acc)) co_return std::move(*cut);
  }

  // 16-18. Attempt observation, the plan, the budget report.
  request::observe_provider_attempt(*runner, acc->usage);
  co_await commit_native_measurement_observation(runner);
  std::shared_ptr<const core::ToolMap> registry = turn_runner::runner_tool_map(*runner);
  static const core::ToolMap kNoTools;
  response.batch_plan = tool_batch::plan_tool_batch(calls, registry ? *registry : kNoTools,
                                                    runner->model.model.max_tool_batch_size,
                                                    runner->tools.tool_name_prefix.value_or(""));
  log_context_budget(*runner, *frame, calls.size());

  // 19. Identical output again: the plan is dropped and the iteration counts.
  if (containment && calls.empty() && retry.containment_output_trailing_identical() >= 2) co_return restart();

  response.tool_calls = std::move(calls);
  response.blocks = std::move(blocks);
  co_return LoopControl{LoopControl::Proceed{std::move(response)}};
}

}  // namespace ow::daemon::agent_loop::assistant_response
