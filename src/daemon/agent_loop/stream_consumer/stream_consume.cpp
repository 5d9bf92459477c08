#include "daemon/agent_loop/stream_consumer/stream_consume.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/stream_consumer/attempt_autopsy.hpp"
#include "daemon/agent_loop/stream_consumer/safe_point_events.hpp"
#include "daemon/agent_loop/stream_consumer/stream_consume_detail.hpp"
#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"
#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"
#include "daemon/agent_loop/turn_lifecycle/watch_change.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/usage/usage_accounting.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "daemon/agent_loop/optional_deadline.hpp"

namespace ow::daemon::agent_loop {
namespace {

using stream_detail::kConsumeTarget;
using stream_detail::whole_millis;
using turn_runner::TurnRunner;

// The reader runs ahead of the consumer by at most this many items.
constexpr std::size_t kReadAhead = 32;
constexpr double kDefaultCompactionThreshold = 0.85;

template <class T>
void saturating_increment(T& n) {
  if (n != std::numeric_limits<T>::max()) ++n;
}

// Moves the stream's items into the channel; ends (closing it) with the stream, or when the
// consumer is gone. Aborting the task drops the stream, which ends its transfer.
rt::Task<void> read_stream(providers::TurnStreamPtr stream, rt::mpsc::Sender<providers::TurnStreamItem> tx) {
  for (;;) {
    std::optional<providers::TurnStreamItem> item = co_await stream->next();
    if (!item) co_return;
    providers::TurnStreamItem next = std::move(*item);
    auto sent = co_await tx.send(std::move(next));
    if (!sent) co_return;
  }
}


struct MaybeNotified {
  using Output = std::monostate;
  std::optional<rt::Notify::Notified> notified;
  std::optional<Output> poll() { return notified ? notified->poll() : std::nullopt; }
  void arm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (notified) notified->arm(w);
  }
  void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (notified) notified->disarm(w);
  }
};

// The deadlines of the wait, kept across suspensions.
struct WaitState {
  rt::Instant idle_deadline{};
  std::optional<rt::Instant> lifetime_deadline;
};

bool lifetime_passed(const WaitState& wait, const StreamAccumulators& acc, rt::Instant now) {
  return wait.lifetime_deadline && acc.chunk_count > 0 && now >= *wait.lifetime_deadline;
}

void count_chunk(StreamAccumulators& acc, rt::Instant now) {
  saturating_increment(acc.chunk_count);
  update_telemetry_timing(acc, now);
}

std::uint32_t saturating_u32_sum(std::uint32_t a, std::optional<std::uint32_t> b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b.value_or(0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// The provider-bound history as the runner estimates it before any usage is reported.
std::uint64_t history_token_estimate(const TurnRunner& runner) {
  return runner.emitter.conversation->with([&](const auto& messages_log) {
    const std::vector<core::Message>& messages = messages_log.messages();
    return compaction_core::estimate_history_tokens(messages, runner.model.model.variant);
  });
}

void check_first_usage(const TurnRunner& runner, const core::TurnChunk::Usage& usage, StreamRetryState& retry) {
  if (retry.first_usage_checked) return;
  retry.first_usage_checked = true;
  const std::optional<std::uint32_t> window = runner.effective_context_window();
  if (!window || *window == 0) return;
  std::uint32_t occupancy = usage.input_tokens;
  if (!runner.model.input_includes_cache()) {
    occupancy = saturating_u32_sum(occupancy, usage.cache_creation_input_tokens);
    occupancy = saturating_u32_sum(occupancy, usage.cache_read_input_tokens);
  }
  const double threshold = runner.model.model.compaction_threshold
                               ? static_cast<double>(*runner.model.model.compaction_threshold)
                               : kDefaultCompactionThreshold;
  if (static_cast<double>(occupancy) / static_cast<double>(*window) >= threshold) {
    OW_LOG_WARN(kConsumeTarget, "first usage chunk this session already past compaction threshold",
                {"occupancy_tokens", occupancy}, {"context_window", *window}, {"threshold", threshold});
  }
}

void recalibrate_overhead(const TurnRunner& runner, StreamRetryState& retry) {
  const std::optional<usage::UsageSnapshot> snapshot = runner.attempt.last_usage->get();
  const std::uint64_t provider_input =
      snapshot ? usage::occupancy_tokens(*snapshot, runner.model.input_includes_cache()) : 0;
  const std::uint64_t content_estimate = history_token_estimate(runner);
  retry.overhead_calibration = provider_input > content_estimate ? provider_input - content_estimate : 0;
  const std::optional<std::uint32_t> window = runner.effective_context_window();
  std::vector<base::log::Field> fields = {{"event", "context_budget.calibration"},
                                          {"subagent_handle", runner.identity.subagent_handle.value_or("")},
                                          {"iteration", retry.iteration},
                                          {"provider_input", provider_input},
                                          {"content_estimate", content_estimate},
                                          {"retry.overhead_calibration", retry.overhead_calibration}};
  if (window) fields.emplace_back("context_window", *window);
  base::log::emit(base::log::Level::info, kConsumeTarget, "overhead calibration updated", fields);
}

// Every start a client saw gets its stop; then the salvage of what arrived.
rt::Task<StreamConsumeOutcome> cancelled_ending(std::shared_ptr<TurnRunner> runner, StreamConsumeInputs* inputs) {
  co_await stream_detail::salvage_cancelled_partial(
      runner, inputs, "dropped incomplete tool-use block(s) while preserving cancelled partial assistant");
  co_return StreamConsumeOutcome{StreamConsumeOutcome::Cancelled{}};
}

rt::Task<StreamConsumeOutcome> reasoning_loop_ending(std::shared_ptr<TurnRunner> runner, StreamConsumeInputs* inputs) {
  StreamAccumulators& acc = *inputs->accumulators;
  std::uint32_t detections = inputs->retry->reasoning_loop_detections;
  saturating_increment(detections);
  OW_LOG_WARN(kConsumeTarget, "reasoning loop detected: cancelling stream", {"event", "provider.reasoning_loop_detected"},
              {"session_id", runner->identity.session_id.as_str()},
              {"prompt_id", runner->identity.prompt_id.to_string()},
              {"subagent_handle", runner->identity.subagent_handle.value_or("")},
              {"consecutive_blocks", acc.consecutive_reasoning_blocks}, {"opaque_blocks", acc.opaque_blocks},
              {"thinking_blocks", acc.thinking_blocks}, {"redacted_blocks", acc.redacted_blocks},
              {"turn_detections", detections});
  co_await stream_detail::salvage_cancelled_partial(runner, inputs,
                                                    "dropped incomplete tool-use block(s) during reasoning loop cancel");
  co_return StreamConsumeOutcome{StreamConsumeOutcome::ReasoningLoop{acc.consecutive_reasoning_blocks, acc.opaque_blocks}};
}

rt::Task<StreamConsumeOutcome> unterminated_ending(std::shared_ptr<TurnRunner> runner, StreamConsumeInputs* inputs) {
  StreamAccumulators& acc = *inputs->accumulators;
  co_await stream_detail::close_open_blocks(runner, &acc.open_blocks);
  if (acc.refusal_seen) {
    emit_stream_telemetry(acc, inputs->attempt_start, "refusal", stream_detail::identity_of(*runner));
    OW_LOG_WARN(kConsumeTarget, "provider refusal is terminal; ignoring unterminated blocks",
                {"event", "provider.stream.refusal_ended_unterminated"},
                {"prompt_id", runner->identity.prompt_id.to_string()});
    co_return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
  }
  core::ProviderError error{core::ProviderError::ProtocolMalformed{"provider closed stream with unterminated blocks"}};
  log_provider_error(*runner, error, "unterminated_blocks");
  co_await write_attempt_autopsy(runner, inputs->autopsy, error, autopsy::AutopsyStage::unterminated_blocks, &acc,
                                 inputs->attempt_start);
  CancelSalvage salvage = finalize_blocks_for_cancel(acc.started_blocks, acc.deltas_by_block, acc.open_blocks);
  TurnResult fallback(std::unexpect, TurnError::provider(error));
  TerminalAttempt attempt =
      terminal_attempt_with_partial_result(*runner, std::move(error), core::RouteFailureOrigin::Provider,
                                           TerminalRecovery::RetriesExhausted, std::move(fallback), std::move(salvage.blocks));
  co_return StreamConsumeOutcome{StreamConsumeOutcome::ProviderError{std::move(attempt)}};
}

rt::Task<std::expected<void, TurnError>> send(std::shared_ptr<TurnRunner> runner, core::DaemonEvent event) {
  return turn_runner_impl::send_event(std::move(runner), std::move(event));
}

rt::Task<void> publish(std::shared_ptr<state::AppState> app, core::SyncRecordKindV1 record) {
  // Best effort: the publisher logs its own failure and the stream goes on.
  (void)co_await app->publish_sync_record_best_effort(std::move(record));
}

rt::Task<std::optional<StreamConsumeOutcome>> on_block_start(std::shared_ptr<TurnRunner> runner,
                                                             core::TurnChunk::BlockStart start,
                                                             StreamConsumeInputs* inputs, rt::Instant now) {
  StreamAccumulators& acc = *inputs->accumulators;
  count_chunk(acc, now);
  saturating_increment(acc.block_start_count);
  acc.thinking_runs.on_block_start(start.index, start.kind, now);
  OW_LOG_DEBUG(kConsumeTarget, "stream block started", {"event", "provider.stream.block_start"},
               {"session_id", runner->identity.session_id.as_str()},
               {"prompt_id", runner->identity.prompt_id.to_string()}, {"block_index", start.index},
               {"kind", block_kind_name(start.kind)}, {"chunk_count", acc.chunk_count});
  bump_kind_count(acc.block_start_by_kind, start.kind);
  record_reasoning_block(acc, start.kind);
  if (std::holds_alternative<core::ContentBlockKind::ToolUse>(start.kind.value)) {
    inputs->retry->reasoning_nudges = 0;
    inputs->retry->subagent_interrupt_rounds = 0;
    inputs->retry->reasoning_final_retry_spent = false;
  }
  if (runner->is_main_session()) {
    core::DaemonEvent event(
        core::DaemonEvent::ContentBlockStart{runner->identity.prompt_id, start.index, start.kind, std::nullopt});
    auto sent = co_await send(runner, std::move(event));
    if (!sent) co_return StreamConsumeOutcome{StreamConsumeOutcome::Finished{TurnResult(std::unexpect, sent.error())}};
    if (runner->session.app) {
      core::SyncRecordKindV1 record = stream_block_started_record(runner->identity.prompt_id, start.index, start.kind);
      co_await publish(runner->session.app, std::move(record));
    }
  }
  acc.deltas_by_block.insert_or_assign(start.index, std::vector<core::BlockDeltaPayload>{});
  acc.started_blocks.insert_or_assign(start.index, std::move(start.kind));
  acc.open_blocks.insert(start.index);
  const std::uint32_t threshold =
      runner->is_main_session() ? kMainReasoningLoopThreshold : kSubagentReasoningLoopThreshold;
  if (acc.consecutive_reasoning_blocks >= threshold) co_return co_await reasoning_loop_ending(runner, inputs);
  co_return std::nullopt;
}

// Appends `more` to `last` when both are pieces of one text (finalization concatenates them
// anyway): a payload object per delta would cost several times the text of a long stream of
// small deltas.
template <class Piece>
bool join_text(core::BlockDeltaPayload& last, core::BlockDeltaPayload& more, std::string Piece::*text) {
  auto* into = std::get_if<Piece>(&last.value);
  auto* from = std::get_if<Piece>(&more.value);
  if (into == nullptr || from == nullptr) return false;
  (into->*text).append(from->*text);
  return true;
}

void keep_delta(std::vector<core::BlockDeltaPayload>& deltas, core::BlockDeltaPayload delta) {
  using P = core::BlockDeltaPayload;
  if (!deltas.empty()) {
    P& last = deltas.back();
    if (join_text(last, delta, &P::Text::text) || join_text(last, delta, &P::ToolUseInput::partial_json) ||
        join_text(last, delta, &P::Thinking::text) || join_text(last, delta, &P::OpenAiReasoningSummary::text) ||
        join_text(last, delta, &P::CopilotReasoningText::text))
      return;
  }
  deltas.push_back(std::move(delta));
}

rt::Task<std::optional<StreamConsumeOutcome>> on_delta(std::shared_ptr<TurnRunner> runner, core::TurnChunk::Delta delta,
                                                       StreamConsumeInputs* inputs, rt::Instant now) {
  StreamAccumulators& acc = *inputs->accumulators;
  count_chunk(acc, now);
  saturating_increment(acc.delta_count);
  auto started = acc.started_blocks.find(delta.index);
  bump_kind_count(acc.delta_by_kind, started == acc.started_blocks.end()
                                         ? core::ContentBlockKind{core::ContentBlockKind::Text{}}
                                         : started->second);
  const std::uint64_t size = delta_byte_size(delta.delta);
  acc.total_delta_bytes = acc.total_delta_bytes > std::numeric_limits<std::uint64_t>::max() - size
                              ? std::numeric_limits<std::uint64_t>::max()
                              : acc.total_delta_bytes + size;
  // Copilot evidence is opaque and never leaves the daemon.
  const bool mirrored = runner->is_main_session() &&
                        !std::holds_alternative<core::BlockDeltaPayload::CopilotReasoningEvidence>(delta.delta.value);
  if (mirrored) {
    core::DaemonEvent event(
        core::DaemonEvent::ContentBlockDelta{runner->identity.prompt_id, delta.index, delta.delta, std::nullopt});
    auto sent = co_await send(runner, std::move(event));
    if (!sent) co_return StreamConsumeOutcome{StreamConsumeOutcome::Finished{TurnResult(std::unexpect, sent.error())}};
    if (const std::shared_ptr<state::AppState>& app = runner->session.app) {
      const std::shared_ptr<const core::CredentialInventory> scrubber = app->safety.credential_inventory.load();
      std::string text = sync_stream_delta(delta.delta, *scrubber);
      core::SyncRecordKindV1 record = stream_block_delta_record(runner->identity.prompt_id, delta.index, std::move(text));
      co_await publish(app, std::move(record));
    }
  }
  auto list = acc.deltas_by_block.find(delta.index);
  if (list != acc.deltas_by_block.end()) keep_delta(list->second, std::move(delta.delta));
  co_return std::nullopt;
}

rt::Task<std::optional<StreamConsumeOutcome>> on_block_stop(std::shared_ptr<TurnRunner> runner,
                                                            core::TurnChunk::BlockStop stop, StreamConsumeInputs* inputs,
                                                            rt::Instant now) {
  StreamAccumulators& acc = *inputs->accumulators;
  count_chunk(acc, now);
  saturating_increment(acc.block_stop_count);
  if (runner->is_main_session()) {
    core::DaemonEvent event(core::DaemonEvent::ContentBlockStop{runner->identity.prompt_id, stop.index, std::nullopt});
    auto sent = co_await send(runner, std::move(event));
    if (!sent) co_return StreamConsumeOutcome{StreamConsumeOutcome::Finished{TurnResult(std::unexpect, sent.error())}};
    if (runner->session.app) {
      core::SyncRecordKindV1 record = stream_block_completed_record(runner->identity.prompt_id, stop.index);
      co_await publish(runner->session.app, std::move(record));
    }
  }
  acc.open_blocks.erase(stop.index);
  co_return std::nullopt;
}

void on_usage(const TurnRunner& runner, core::TurnChunk::Usage usage, StreamConsumeInputs* inputs, rt::Instant now) {
  StreamAccumulators& acc = *inputs->accumulators;
  count_chunk(acc, now);
  saturating_increment(acc.usage_count);
  acc.capture_response_id(usage.response_id);
  usage::add_chunk(acc.usage, usage.input_tokens, usage.output_tokens, usage.cache_creation_input_tokens,
                   usage.cache_read_input_tokens);
  acc.usage.source = core::UsageSource::provider;
  runner.attempt.last_usage->set(acc.usage);
  check_first_usage(runner, usage, *inputs->retry);
  recalibrate_overhead(runner, *inputs->retry);
}

// One chunk; an outcome ends the stream.
rt::Task<std::optional<StreamConsumeOutcome>> on_chunk(std::shared_ptr<TurnRunner> runner, core::TurnChunk chunk,
                                                       StreamConsumeInputs* inputs, WaitState* wait) {
  StreamAccumulators& acc = *inputs->accumulators;
  rt::Clock& clock = rt::current_clock();
  const rt::Instant now = clock.now();
  if (lifetime_passed(*wait, acc, now)) {
    co_return co_await complete_stream_as_lifetime_limit(inputs->attempt_start, runner, inputs->accumulators);
  }
  wait->idle_deadline = saturating_stream_deadline(now, inputs->timing.inter_chunk_idle_timeout);
  runner->bump_last_activity();
  runner->note_provider_chunk(acc.chunk_count == 0);
  const TelemetryIdentity id = stream_detail::identity_of(*runner);
  if (acc.chunk_count == 0) {
    OW_LOG_DEBUG(kConsumeTarget, "first chunk received from provider", {"event", "provider.stream.first_chunk"},
                 {"session_id", id.session_id}, {"prompt_id", id.prompt_id}, {"subagent_handle", id.subagent_handle},
                 {"model", id.model}, {"provider", id.provider},
                 {"time_to_first_chunk_ms", whole_millis(now - inputs->attempt_start)});
  } else if (acc.chunk_count % 100 == 0) {
    OW_LOG_DEBUG(kConsumeTarget, "mid-stream progress", {"event", "provider.stream.progress"},
                 {"session_id", id.session_id}, {"prompt_id", id.prompt_id}, {"subagent_handle", id.subagent_handle},
                 {"model", id.model}, {"provider", id.provider}, {"chunk_count", acc.chunk_count},
                 {"block_start_count", acc.block_start_count}, {"delta_count", acc.delta_count},
                 {"open_blocks", static_cast<std::uint64_t>(acc.open_blocks.size())},
                 {"elapsed_ms", whole_millis(now - inputs->attempt_start)},
                 {"block_start_by_kind", render_kind_counts(acc.block_start_by_kind)},
                 {"delta_by_kind", render_kind_counts(acc.delta_by_kind)});
  }
  using C = core::TurnChunk;
  if (auto* start = std::get_if<C::BlockStart>(&chunk.v)) co_return co_await on_block_start(runner, std::move(*start), inputs, now);
  if (auto* delta = std::get_if<C::Delta>(&chunk.v)) co_return co_await on_delta(runner, std::move(*delta), inputs, now);
  if (auto* stop = std::get_if<C::BlockStop>(&chunk.v)) co_return co_await on_block_stop(runner, *stop, inputs, now);
  if (auto* usage = std::get_if<C::Usage>(&chunk.v)) {
    on_usage(*runner, std::move(*usage), inputs, now);
  } else if (auto* served = std::get_if<C::ServedModel>(&chunk.v)) {
    runner->record_served_model(std::move(served->served));
  } else if (auto* outcome = std::get_if<C::InferenceOutcome>(&chunk.v)) {
    count_chunk(acc, now);
    acc.latest_inference_outcome = std::move(outcome->outcome);
  } else if (auto* refusal = std::get_if<C::Refusal>(&chunk.v)) {
    count_chunk(acc, now);
    acc.refusal_seen = true;
    if (!acc.refusal_reason) acc.refusal_reason = std::move(refusal->reason);
  }
  co_return std::nullopt;
}

}  // namespace

rt::Task<StreamConsumeOutcome> consume_provider_stream(std::shared_ptr<TurnRunner> runner,
                                                       providers::TurnStreamPtr stream, StreamConsumeInputs inputs) {
  StreamAccumulators& acc = *inputs.accumulators;
  rt::Clock& clock = rt::current_clock();
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel = inputs.cancel ? inputs.cancel : runner->signals.turn_cancel;
  std::optional<rt::watch::Receiver<bool>> shutdown = runner->signals.shutdown;
  const std::shared_ptr<rt::Notify> forced_stall = runner->attempt.forced_stall;

  WaitState wait;
  const rt::Instant start = clock.now();
  wait.idle_deadline = saturating_stream_deadline(start, inputs.timing.first_chunk_idle_timeout);
  if (inputs.timing.max_lifetime) wait.lifetime_deadline = saturating_stream_deadline(start, *inputs.timing.max_lifetime);

  auto [tx, rx] = rt::mpsc::channel<providers::TurnStreamItem>(kReadAhead);
  rt::JoinHandle<void> reader = rt::spawn(read_stream(std::move(stream), std::move(tx)), "provider-stream-reader");
  rt::AbortOnDrop stop_reader(reader.abort_handle());

  for (;;) {
    if (lifetime_passed(wait, acc, clock.now())) {
      co_return co_await complete_stream_as_lifetime_limit(inputs.attempt_start, runner, inputs.accumulators);
    }
    OptionalDeadline lifetime;
    if (wait.lifetime_deadline && acc.chunk_count > 0) lifetime.deadline.emplace(clock, *wait.lifetime_deadline);
    WatchChange<std::uint64_t> on_cancel{cancel ? &*cancel : nullptr, true};
    rt::mpsc::Receiver<providers::TurnStreamItem>::Branch on_item = rx.on_recv();
    WatchChange<bool> on_shutdown{shutdown ? &*shutdown : nullptr, true};
    MaybeNotified on_stall;
    if (forced_stall) on_stall.notified.emplace(forced_stall->notified());
    rt::Deadline idle = rt::on_deadline(clock, wait.idle_deadline);
    auto won = co_await rt::select_biased(lifetime, on_cancel, on_item, on_shutdown, on_stall, idle);

    switch (won.index()) {
      case 0:
        co_return co_await complete_stream_as_lifetime_limit(inputs.attempt_start, runner, inputs.accumulators);
      case 1: co_return co_await cancelled_ending(runner, &inputs);
      case 3: co_return co_await stream_detail::shutdown_ending(runner, &inputs);
      case 4:
      case 5: {
        std::string reason = won.index() == 4 ? "forced_stall" : "idle_timeout";
        co_return co_await complete_stream_as_idle_timeout(inputs.attempt_start, runner, inputs.accumulators,
                                                           inputs.retry, std::move(reason));
      }
      default: break;
    }
    std::optional<providers::TurnStreamItem> item = std::move(std::get<2>(won));
    if (!item) {
      if (!acc.open_blocks.empty()) co_return co_await unterminated_ending(runner, &inputs);
      emit_stream_telemetry(acc, inputs.attempt_start, "completed", stream_detail::identity_of(*runner));
      co_return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
    }
    if (!*item) {
      if (acc.observed_visible_output_or_usage()) inputs.retry->reset_empty_stream_streak();
      core::ProviderError error = std::move(item->error());
      co_return co_await stream_detail::handle_stream_error(runner, std::move(error), &inputs);
    }
    core::TurnChunk chunk = std::move(**item);
    std::optional<StreamConsumeOutcome> ended = co_await on_chunk(runner, std::move(chunk), &inputs, &wait);
    if (ended) co_return std::move(*ended);
  }
}

namespace stream_detail {

TelemetryIdentity identity_of(const TurnRunner& runner) {
  return TelemetryIdentity{std::string(runner.identity.session_id.as_str()), runner.identity.prompt_id.to_string(),
                           runner.identity.subagent_handle.value_or(""), runner.model.model.name,
                           runner.model.model.provider};
}

std::vector<std::uint32_t> open_list(const OpenBlocks& open) { return {open.begin(), open.end()}; }

rt::Task<void> close_open_blocks(std::shared_ptr<TurnRunner> runner, const OpenBlocks* open) {
  std::vector<std::uint32_t> indexes = open_list(*open);
  co_await emit_sorted_safe_point_events(std::move(runner), std::move(indexes));
}

rt::Task<void> salvage_cancelled_partial(std::shared_ptr<TurnRunner> runner, StreamConsumeInputs* inputs,
                                         std::string_view drop_message) {
  StreamAccumulators* acc = inputs->accumulators;
  OpenBlocks open = acc->open_blocks;
  co_await stream_detail::close_open_blocks(runner, &open);
  CancelSalvage salvage = finalize_blocks_for_cancel(std::exchange(acc->started_blocks, {}),
                                                     std::exchange(acc->deltas_by_block, {}), std::move(open));
  inputs->retry->note_finalized_assistant_blocks(salvage.blocks);
  if (!salvage.dropped_tool_use_ids.empty()) {
    std::string ids;
    for (const auto& id : salvage.dropped_tool_use_ids) ids += (ids.empty() ? "" : ",") + id;
    OW_LOG_DEBUG(kConsumeTarget, drop_message, {"prompt_id", runner->identity.prompt_id.to_string()},
                 {"dropped_tool_use_ids", ids});
  }
  co_await turn_runner_impl::persist_cancelled_partial_assistant(runner, std::move(salvage.blocks));
}

}  // namespace stream_detail

}  // namespace ow::daemon::agent_loop
