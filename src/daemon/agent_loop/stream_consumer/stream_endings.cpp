// The idle, lifetime and shutdown endings of a stream that has not finished by itself.
#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/stream_consumer/attempt_autopsy.hpp"
#include "daemon/agent_loop/stream_consumer/safe_point_events.hpp"
#include "daemon/agent_loop/stream_consumer/stream_consume_detail.hpp"
#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"

namespace ow::daemon::agent_loop {
namespace {

using stream_detail::kConsumeTarget;
using stream_detail::whole_millis;
using turn_runner::TurnRunner;

}  // namespace

rt::Task<StreamConsumeOutcome> complete_stream_as_idle_timeout(rt::Instant attempt_start,
                                                               std::shared_ptr<TurnRunner> runner,
                                                               StreamAccumulators* acc, StreamRetryState* retry,
                                                               std::string reason) {
  const StallDiagnostic diagnostic = acc->stall_diagnostic();
  const TelemetryIdentity id = stream_detail::identity_of(*runner);
  const std::string message = "provider stream ended by " + reason + "; collating partial content and continuing";
  OW_LOG_WARN(kConsumeTarget, message, {"event", reason}, {"session_id", id.session_id}, {"prompt_id", id.prompt_id},
              {"subagent_handle", id.subagent_handle}, {"model", id.model}, {"provider", id.provider},
              {"iteration", retry->iteration}, {"chunk_count", acc->chunk_count}, {"block_count", acc->block_start_count},
              {"elapsed_ms", whole_millis(rt::current_clock().now() - attempt_start)},
              {"reasoning_only", diagnostic.reasoning_only},
              {"block_start_by_kind", render_kind_counts(diagnostic.block_start_by_kind)});
  co_await stream_detail::close_open_blocks(runner, &acc->open_blocks);
  if (retry->consecutive_idle_timeouts != std::numeric_limits<std::uint32_t>::max()) ++retry->consecutive_idle_timeouts;
  acc->idle_stalled = true;
  emit_stream_telemetry(*acc, attempt_start, reason, id);
  co_return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
}

rt::Task<StreamConsumeOutcome> complete_stream_as_lifetime_limit(rt::Instant attempt_start,
                                                                 std::shared_ptr<TurnRunner> runner,
                                                                 StreamAccumulators* acc) {
  const TelemetryIdentity id = stream_detail::identity_of(*runner);
  emit_stream_telemetry(*acc, attempt_start, "lifetime_limit", id);
  const StallDiagnostic diagnostic = acc->stall_diagnostic();
  OW_LOG_WARN(kConsumeTarget, "provider stream truncated at lifetime deadline; preserving content",
              {"event", "provider.stream.lifetime_limit"}, {"session_id", id.session_id}, {"prompt_id", id.prompt_id},
              {"subagent_handle", id.subagent_handle}, {"model", id.model}, {"provider", id.provider},
              {"chunk_count", acc->chunk_count}, {"block_count", acc->block_start_count},
              {"delta_count", acc->delta_count},
              {"elapsed_ms", whole_millis(rt::current_clock().now() - attempt_start)},
              {"reasoning_only", diagnostic.reasoning_only},
              {"block_start_by_kind", render_kind_counts(diagnostic.block_start_by_kind)});
  co_await stream_detail::close_open_blocks(runner, &acc->open_blocks);
  // Blocks cut off mid-way are dropped, but for text: its streamed part is what the user read,
  // and the model is asked to go on from it. (A cut tool call or reasoning block cannot be
  // used.) The closed ones stay whole.
  for (const std::uint32_t index : acc->open_blocks) {
    const auto kind = acc->started_blocks.find(index);
    if (kind != acc->started_blocks.end() && std::holds_alternative<core::ContentBlockKind::Text>(kind->second.value))
      continue;
    acc->deltas_by_block.erase(index);
    acc->started_blocks.erase(index);
  }
  acc->lifetime_truncated = true;
  co_return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
}

std::vector<core::Message> build_shutdown_assistant_and_cancelled_results(std::vector<core::ContentBlock> content,
                                                                          const core::PromptId& prompt_id) {
  const base::Timestamp now = base::now_utc();
  std::vector<core::ContentBlock::ToolUse> calls;
  for (const auto& block : content)
    if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) calls.push_back(*use);
  std::vector<core::Message> out;
  out.push_back(core::Message{core::Message::Assistant{std::move(content), prompt_id, now, std::nullopt, false}});
  if (!calls.empty()) {
    std::vector<core::ToolResult> results;
    append_cancelled_tool_results(results, calls);
    out.push_back(core::Message{core::Message::ToolResult{std::move(results), prompt_id, now}});
  }
  return out;
}

namespace stream_detail {

rt::Task<StreamConsumeOutcome> shutdown_ending(std::shared_ptr<TurnRunner> runner, StreamConsumeInputs* inputs) {
  StreamAccumulators& acc = *inputs->accumulators;
  core::ProviderError error = daemon_shutting_down_error();
  write_attempt_autopsy_now(*runner, inputs->autopsy, error, autopsy::AutopsyStage::shutdown, &acc,
                            inputs->attempt_start);
  co_await stream_detail::close_open_blocks(runner, &acc.open_blocks);
  log_provider_error(*runner, error, "shutdown");
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, error, runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));

  // Strict finalization: a tool use whose arguments do not parse leaves an assistant message
  // without content rather than none.
  auto finalized = finalize_blocks(std::exchange(acc.started_blocks, {}), std::exchange(acc.deltas_by_block, {}),
                                   credential_inventory_for_scrubbing(*runner).get());
  std::vector<core::ContentBlock> content;
  if (finalized) content = in_block_order(std::move(*finalized));
  std::vector<core::Message> messages = build_shutdown_assistant_and_cancelled_results(std::move(content),
                                                                                      runner->identity.prompt_id);
  // The append's own usage bookkeeping gives the main session the usage of the extended history.
  auto appended = co_await turn_runner_impl::append_messages(runner, std::move(messages));
  if (!appended) {
    OW_LOG_WARN(kConsumeTarget, "failed to persist history on shutdown; transaction reconciled",
                {"err", appended.error().display()});
  }
  turn_runner_impl::publish_stable_usage(*runner);
  co_return StreamConsumeOutcome{StreamConsumeOutcome::Shutdown{}};
}

}  // namespace stream_detail

}  // namespace ow::daemon::agent_loop
