#include "daemon/compaction/orchestrator/summary_attempts.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <set>

#include "base/log/log.hpp"
#include "base/text_space.hpp"
#include "base/uuid.hpp"
#include "compaction_core/policy.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/autopsy/provider_autopsy.hpp"
#include "daemon/compaction/orchestrator/history_prep.hpp"
#include "daemon/compaction/orchestrator/task.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "providers/serialize_offload.hpp"
#include "rt/blocking.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kAttemptsTarget = "ostrawind_daemon::compaction::orchestrator";
constexpr std::size_t kReadAhead = 16;

using R = core::FailureReason;
using End = SummaryAttemptsEnd;
using OpenResult = std::expected<providers::TurnStreamPtr, core::ProviderError>;

std::uint64_t elapsed_ms(rt::Instant start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::current_clock().now() - start).count());
}

// The provider's answer in a task of its own: losing the wait aborts it, ending its transfer.
rt::Task<OpenResult> open_stream(providers::ProviderHandle provider, providers::TurnRequest request) {
  auto shared = std::make_shared<const providers::TurnRequest>(std::move(request));
  co_return co_await provider->stream_turn(std::move(shared));
}

rt::Task<void> read_stream(providers::TurnStreamPtr stream, rt::mpsc::Sender<providers::TurnStreamItem> tx) {
  for (;;) {
    std::optional<providers::TurnStreamItem> item = co_await stream->next();
    if (!item) co_return;
    providers::TurnStreamItem next = std::move(*item);
    auto sent = co_await tx.send(std::move(next));
    if (!sent) co_return;
  }
}

struct StreamCounters {
  std::uint64_t chunk_count = 0;
  std::uint64_t text_delta_count = 0;
  std::uint64_t non_text_chunk_count = 0;
};

// One attempt's way out.
struct AttemptEnd {
  enum class Kind { summary, empty, failed, cancelled };
  Kind kind = Kind::failed;
  std::string summary;
  core::FailureReason failure;
  bool retry_permitted = false;
  End::Cancelled cancelled;
  // The level the pre-flight search settled on for this attempt.
  std::uint32_t escalation_level = 0;
  // A pre-flight failure ends the attempts whatever retries are left.
  bool final = false;
  std::optional<core::ProviderError> stream_error;
  // How far a failed stream got, for its autopsy.
  std::optional<autopsy::PartialResponseState> partial;
};

AttemptEnd cancelled_end(core::CancellationReason reason, std::string text) {
  AttemptEnd end;
  end.kind = AttemptEnd::Kind::cancelled;
  end.cancelled = End::Cancelled{reason, std::move(text)};
  return end;
}

AttemptEnd failed_end(const core::ProviderError& error) {
  AttemptEnd end;
  end.failure = policy::provider_error_to_failure(error);
  end.retry_permitted = policy::provider_error_permits_compaction_retry(error);
  return end;
}

providers::ProviderRequestDiagnostics unsupported_diagnostics(std::string reason) {
  providers::ProviderRequestDiagnostics out = providers::ProviderRequestDiagnostics::unsupported(std::move(reason));
  return out;
}

// Only with the autopsy flag: what a failed attempt's autopsy carries; it never changes the outcome.
rt::Task<std::optional<providers::ProviderRequestDiagnostics>> collect_diagnostics(bool enabled,
                                                                                    providers::ProviderHandle provider,
                                                                                    const providers::TurnRequest* request) {
  if (!enabled) co_return std::nullopt;
  if (providers::serialize_offload::estimate_serialized_size(*request) < kInlineDiagnosticsLimit) co_return provider->request_diagnostics(*request);
  auto job = [provider, copy = *request] { return provider->request_diagnostics(copy); };
  auto handle = rt::spawn_blocking(std::move(job), "compaction-request-diagnostics");
  auto collected = co_await handle.join();
  if (!collected) {
    OW_LOG_WARN(kAttemptsTarget, "diagnostics spawn_blocking failed during compaction", {"error", collected.error().message});
    co_return unsupported_diagnostics("spawn_blocking_failed");
  }
  co_return std::move(*collected);
}

struct AttemptContext {
  const SummaryAttemptsInputs* inputs;
  const CompactionSubject* subject;
  CancelWatch* user_cancel;
  rt::watch::Receiver<bool>* shutdown;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint32_t escalation_level = 0;
  const providers::EphemeralId* request_id;
  // The autopsies' prompt identifier: one per compaction.
  const core::PromptId* autopsy_prompt_id = nullptr;
};

providers::TurnRequest build_request(const AttemptContext& context, std::vector<core::Message> messages,
                                     std::string system_prompt) {
  const SummaryAttemptsInputs& in = *context.inputs;
  providers::TurnRequest request = providers::TurnRequest::make(std::move(messages), in.model.model, in.catalog_model_name);
  request.set_resolved_selection(config::resolve_selection_for_model(in.model.model, in.model.reasoning_effort, {}));
  providers::ProviderTurnIdentity identity = context.subject->turn_identity(request.messages);
  identity.one_shot = *context.request_id;
  request.set_turn_identity(std::move(identity));
  request.send_session_header = in.send_session_header;
  request.instructions = std::move(system_prompt);
  return request;
}

void log_failure(std::string_view message, const AttemptContext& context, rt::Instant start, const core::FailureReason& reason,
                 const StreamCounters* counters) {
  std::vector<base::log::Field> fields;
  fields.emplace_back("compaction_id", context.inputs->compaction_id.to_string());
  fields.emplace_back("attempt", context.attempt);
  fields.emplace_back("max_attempts", context.max_attempts);
  fields.emplace_back("escalation_level", context.escalation_level);
  fields.emplace_back("model", context.inputs->model.model.name);
  fields.emplace_back("duration_ms", elapsed_ms(start));
  fields.emplace_back("reason", policy::failure_reason_debug(reason));
  if (counters) {
    fields.emplace_back("chunk_count", counters->chunk_count);
    fields.emplace_back("text_delta_count", counters->text_delta_count);
    fields.emplace_back("non_text_chunk_count", counters->non_text_chunk_count);
  }
  base::log::emit(base::log::Level::warn, kAttemptsTarget, message, std::span<const base::log::Field>(fields));
}

// Reads the stream to its end; cancellation wins over a chunk that is ready at the same time.
rt::Task<AttemptEnd> read_summary(AttemptContext context, providers::TurnStreamPtr stream, rt::Instant start) {
  auto [tx, rx] = rt::mpsc::channel<providers::TurnStreamItem>(kReadAhead);
  rt::JoinHandle<void> reader = rt::spawn(read_stream(std::move(stream), std::move(tx)), "compaction-stream-reader");
  rt::AbortOnDrop stop_reader(reader.abort_handle());
  StreamCounters counters;
  std::string summary;
  std::map<std::uint32_t, core::ContentBlockKind> blocks;
  std::set<std::uint32_t> open;
  rt::Clock& clock = rt::current_clock();
  const SummaryAttemptsInputs& bounds = *context.inputs;
  // Far enough to never fire: the same select serves a stream without a bound.
  const rt::Instant never = rt::saturating_deadline(start, std::chrono::hours(24 * 365));
  const rt::Instant lifetime_end = bounds.max_lifetime ? rt::saturating_deadline(start, *bounds.max_lifetime) : never;
  for (;;) {
    const rt::Instant idle_end = bounds.idle_timeout ? rt::saturating_deadline(clock.now(), *bounds.idle_timeout) : never;
    ShutdownBranch on_shutdown{context.shutdown};
    CancelWatch::Branch on_cancel = context.user_cancel->on_changed();
    rt::Deadline on_lifetime = rt::on_deadline(clock, lifetime_end);
    rt::mpsc::Receiver<providers::TurnStreamItem>::Branch on_item = rx.on_recv();
    rt::Deadline on_idle = rt::on_deadline(clock, idle_end);
    auto won = co_await rt::select_biased(on_shutdown, on_cancel, on_lifetime, on_item, on_idle);
    if (won.index() == 0) co_return cancelled_end(core::CancellationReason::shutdown, std::string(kCancelledStreamingByShutdown));
    if (won.index() == 1) co_return cancelled_end(core::CancellationReason::user_cancelled, std::string(kCancelledStreamingByUser));
    if (won.index() == 2 || won.index() == 4) {
      const bool idle = won.index() == 4;
      const rt::Duration bound = idle ? *bounds.idle_timeout : *bounds.max_lifetime;
      const std::string text = std::string(idle ? "compaction stream sent nothing for " : "compaction stream ran past its lifetime of ") +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
      AttemptEnd end = failed_end(core::ProviderError{core::ProviderError::Transport{text, core::TransportKind::timeout, std::nullopt}});
      end.partial = autopsy::build_partial_response(counters.chunk_count, open, blocks, elapsed_ms(start));
      log_failure(idle ? "compaction provider stream stalled" : "compaction provider stream reached its lifetime", context,
                  start, end.failure, &counters);
      co_return end;
    }
    std::optional<providers::TurnStreamItem> item = std::move(std::get<3>(won));
    if (!item) break;
    if (!item->has_value()) {
      AttemptEnd end = failed_end(item->error());
      end.stream_error = item->error();
      end.partial = autopsy::build_partial_response(counters.chunk_count, open, blocks, elapsed_ms(start));
      log_failure("compaction provider stream failed", context, start, end.failure, &counters);
      co_return end;
    }
    ++counters.chunk_count;
    const core::TurnChunk& chunk = **item;
    if (const auto* started = std::get_if<core::TurnChunk::BlockStart>(&chunk.v)) {
      blocks.insert_or_assign(started->index, started->kind);
      open.insert(started->index);
    } else if (const auto* stopped = std::get_if<core::TurnChunk::BlockStop>(&chunk.v)) {
      open.erase(stopped->index);
    }
    const auto* delta = std::get_if<core::TurnChunk::Delta>(&chunk.v);
    const auto* text = delta ? std::get_if<core::BlockDeltaPayload::Text>(&delta->delta.value) : nullptr;
    if (text) {
      ++counters.text_delta_count;
      summary += text->text;
    } else {
      ++counters.non_text_chunk_count;
    }
  }

  const SummaryAttemptsInputs& in = *context.inputs;
  AttemptEnd end;
  if (!base::is_ascii_blank(summary)) {
    OW_LOG_INFO(kAttemptsTarget, "compaction provider stream completed", {"compaction_id", in.compaction_id.to_string()},
                {"attempt", context.attempt}, {"max_attempts", context.max_attempts}, {"model", in.model.model.name},
                {"duration_ms", elapsed_ms(start)}, {"chunk_count", counters.chunk_count},
                {"text_delta_count", counters.text_delta_count}, {"non_text_chunk_count", counters.non_text_chunk_count},
                {"summary_len", static_cast<std::uint64_t>(summary.size())});
    end.kind = AttemptEnd::Kind::summary;
    end.summary = std::move(summary);
    co_return end;
  }
  OW_LOG_WARN(kAttemptsTarget, "compaction provider stream completed with empty summary",
              {"compaction_id", in.compaction_id.to_string()}, {"attempt", context.attempt},
              {"max_attempts", context.max_attempts}, {"escalation_level", context.escalation_level},
              {"model", in.model.model.name}, {"duration_ms", elapsed_ms(start)}, {"chunk_count", counters.chunk_count},
              {"text_delta_count", counters.text_delta_count}, {"non_text_chunk_count", counters.non_text_chunk_count});
  end.kind = AttemptEnd::Kind::empty;
  end.failure = R{R::EmptySummary{}};
  co_return end;
}

AttemptEnd preflight_failure(std::string text) {
  AttemptEnd end;
  end.failure = R{R::InternalError{std::move(text)}};
  end.final = true;
  return end;
}

struct PreflightOutcome {
  std::optional<std::vector<core::Message>> messages;
  std::optional<AttemptEnd> ended;
};

// The level search on the blocking pool, from the attempt's level; raises the context's level
// when the request only fits deeper.
rt::Task<PreflightOutcome> run_preflight(AttemptContext* context, const std::string& system_prompt) {
  const SummaryAttemptsInputs& in = *context->inputs;
  const config::ModelConfig& model = in.model.model;
  auto job = [history = in.messages, prefix = in.request_prefix, prompt = system_prompt, level = context->escalation_level,
              window = model.context_window, reserve = model.max_output_tokens_per_turn.value_or(0),
              variant = model.variant] {
    const std::uint64_t prompt_tokens = compaction_core::estimate_tokens(prompt, variant);
    std::span<const core::Message> leading;
    if (prefix) leading = *prefix;
    return resolve_preflight_escalation_owned(*history, leading, level, prompt_tokens, window, reserve, variant);
  };
  auto handle = rt::spawn_blocking(std::move(job), "compaction-preflight");
  auto joined = co_await handle.join();
  if (!joined) {
    OW_LOG_ERROR(kAttemptsTarget, "compaction pre-flight task failed", {"join_err", joined.error().message});
    co_return PreflightOutcome{std::nullopt, preflight_failure("pre-flight escalation task failed: " + joined.error().message)};
  }
  if (auto* unfittable = std::get_if<PreflightEscalation::Unfittable>(&joined->v)) {
    const PreflightCulprit& culprit = unfittable->culprit;
    OW_LOG_ERROR(kAttemptsTarget, "compaction pre-flight request is unfittable", {"compaction_id", in.compaction_id.to_string()},
                 {"attempt", context->attempt}, {"escalation_level", context->escalation_level}, {"model", model.name},
                 {"estimate", unfittable->estimate}, {"limit", unfittable->limit}, {"culprit_role", culprit.role},
                 {"culprit_index", culprit.index}, {"culprit_tokens", culprit.tokens});
    co_return PreflightOutcome{
        std::nullopt, preflight_failure("compaction request remains too large at escalation cap: largest " + culprit.role +
                                        " message at index " + std::to_string(culprit.index) + " is ~" +
                                        std::to_string(culprit.tokens) + " tokens; estimate " +
                                        std::to_string(unfittable->estimate) + " exceeds limit " +
                                        std::to_string(unfittable->limit))};
  }
  auto& fitted = std::get<PreflightEscalation::Fitted>(joined->v);
  if (fitted.level > context->escalation_level) {
    OW_LOG_INFO(kAttemptsTarget, "compaction pre-flight escalated level to fit context window",
                {"compaction_id", in.compaction_id.to_string()}, {"base_level", context->escalation_level},
                {"effective_level", fitted.level});
    context->escalation_level = fitted.level;
  }
  co_return PreflightOutcome{std::move(fitted.messages), std::nullopt};
}

// One failed request's autopsy; a failed write is only logged.
rt::Task<void> write_compaction_autopsy(const AttemptContext& context, const autopsy::RequestMetadata& metadata,
                                        std::optional<providers::ProviderRequestDiagnostics> diagnostics,
                                        core::ProviderError error, autopsy::AutopsyStage stage,
                                        std::optional<autopsy::PartialResponseState> partial) {
  const SummaryAttemptsInputs& in = *context.inputs;
  const CompactionSubject& subject = *context.subject;
  if (subject.sessions_root().empty()) co_return;
  autopsy::ProviderAutopsyInput input;
  input.request_metadata = metadata;
  input.request_size = std::move(diagnostics);
  input.error = std::move(error);
  input.session_id = subject.session_id();
  input.subagent_handle = subject.subagent_handle();
  input.partial_response = std::move(partial);
  input.model = {in.model.model.name, in.model.model.provider, in.model.model.provider_name};
  input.prompt_id = *context.autopsy_prompt_id;
  input.origin = autopsy::AutopsyOrigin::compaction;
  input.stage = stage;
  autopsy::ProviderAutopsyArtifact artifact = autopsy::build_artifact(std::move(input));
  auto written = co_await autopsy::write_autopsy_blocking(subject.sessions_root(), subject.session_id(), std::move(artifact));
  if (!written) {
    OW_LOG_WARN(kAttemptsTarget, "failed to write compaction provider autopsy", {"err", written.error().display()},
                {"compaction_id", in.compaction_id.to_string()}, {"stage", autopsy::as_str(stage)});
  }
}

rt::Task<AttemptEnd> send_attempt(AttemptContext context, std::vector<core::Message> messages, std::string system_prompt);

rt::Task<AttemptEnd> run_attempt(AttemptContext context, bool insist) {
  const SummaryAttemptsInputs& in = *context.inputs;
  co_await rt::yield_now();
  if (context.user_cancel->has_changed() == CancelWatch::State::changed)
    co_return cancelled_end(core::CancellationReason::user_cancelled, std::string(kCancelledByUser));

  std::string system_prompt = summary_system_prompt(in, insist);
  PreflightOutcome preflight = co_await run_preflight(&context, system_prompt);
  if (preflight.ended) {
    preflight.ended->escalation_level = context.escalation_level;
    co_return std::move(*preflight.ended);
  }
  AttemptEnd end = co_await send_attempt(context, std::move(*preflight.messages), std::move(system_prompt));
  end.escalation_level = context.escalation_level;
  co_return end;
}

rt::Task<AttemptEnd> send_attempt(AttemptContext context, std::vector<core::Message> messages, std::string system_prompt) {
  const SummaryAttemptsInputs& in = *context.inputs;
  // Kept for the client-error warning, which names the shape of what was sent.
  std::vector<core::Message> sent = messages;
  providers::TurnRequest request = build_request(context, std::move(messages), std::move(system_prompt));
  OW_LOG_INFO(kAttemptsTarget, "compaction provider request started", {"compaction_id", in.compaction_id.to_string()},
              {"attempt", context.attempt}, {"max_attempts", context.max_attempts},
              {"escalation_level", context.escalation_level}, {"model", in.model.model.name},
              {"provider", in.model.model.provider}, {"wire", in.model.model.provider_name},
              {"context_window", static_cast<std::uint64_t>(in.model.model.context_window.value_or(0))});
  const rt::Instant start = rt::current_clock().now();
  std::optional<providers::ProviderRequestDiagnostics> diagnostics =
      co_await collect_diagnostics(in.provider_autopsy, in.provider, &request);
  std::optional<autopsy::RequestMetadata> metadata;
  if (in.provider_autopsy) metadata = autopsy::build_request_metadata(request);

  rt::JoinHandle<OpenResult> opening = rt::spawn(open_stream(in.provider, std::move(request)), "compaction-stream-open");
  rt::AbortOnDrop stop_opening(opening.abort_handle());
  ShutdownBranch on_shutdown{context.shutdown};
  CancelWatch::Branch on_cancel = context.user_cancel->on_changed();
  rt::JoinHandle<OpenResult>::Branch on_open = opening.on_join();
  auto won = co_await rt::select_biased(on_shutdown, on_cancel, on_open);
  if (won.index() == 0) co_return cancelled_end(core::CancellationReason::shutdown, std::string(kCancelledByShutdown));
  if (won.index() == 1) co_return cancelled_end(core::CancellationReason::user_cancelled, std::string(kCancelledByUser));
  rt::JoinResult<OpenResult> joined = std::move(std::get<2>(won));
  // A provider that threw is the compaction task's panic, reported by admission.
  if (!joined && joined.error().is_panic()) std::rethrow_exception(joined.error().payload);
  if (!joined) {
    core::ProviderError aborted{core::ProviderError::Canceled{}};
    co_return failed_end(aborted);
  }
  if (!joined->has_value()) {
    AttemptEnd end = failed_end(joined->error());
    log_failure("compaction provider request failed before stream", context, start, end.failure, nullptr);
    if (metadata) {
      co_await write_compaction_autopsy(context, *metadata, std::move(diagnostics), joined->error(),
                                        autopsy::AutopsyStage::stream_start, std::nullopt);
    }
    if (agent_loop::is_http_4xx_class(joined->error()))
      warn_4xx_shape(in.compaction_id, context.attempt, context.escalation_level, in.model.model.name, joined->error(), sent);
    co_return end;
  }
  AttemptEnd end = co_await read_summary(context, std::move(**joined), start);
  if (end.stream_error && metadata) {
    co_await write_compaction_autopsy(context, *metadata, std::move(diagnostics), *end.stream_error,
                                      autopsy::AutopsyStage::stream_chunk, std::move(end.partial));
  }
  if (end.stream_error && agent_loop::is_http_4xx_class(*end.stream_error))
    warn_4xx_shape(in.compaction_id, context.attempt, context.escalation_level, in.model.model.name, *end.stream_error, sent);
  end.stream_error.reset();
  co_return end;
}

}  // namespace

std::uint32_t max_attempts_for(std::uint32_t max_retries) {
  return max_retries == std::numeric_limits<std::uint32_t>::max() ? max_retries : max_retries + 1;
}

std::string summary_system_prompt(const SummaryAttemptsInputs& inputs, bool insist_after_empty_summary) {
  std::string prompt =
      policy::compaction_system_prompt(inputs.prompt_augmentation, inputs.compaction_hint, inputs.guidance_section);
  prompt.append("\n\n");
  prompt.append(compaction_core::literal_cutoff_scoping_section(inputs.literal_cutoff_marker, inputs.literal_message_count));
  if (insist_after_empty_summary) prompt.append(kEmptySummaryInsistence);
  return prompt;
}

rt::Task<SummaryAttemptsEnd> run_summary_attempts(SummaryAttemptsInputs inputs,
                                                  std::shared_ptr<const CompactionSubject> subject,
                                                  CancelWatch* user_cancel, rt::watch::Receiver<bool>* shutdown) {
  const providers::EphemeralId request_id = providers::EphemeralId::generate();
  const core::PromptId autopsy_prompt_id = core::PromptId::new_v7();
  AttemptContext context{&inputs, subject.get(), user_cancel, shutdown, 0, max_attempts_for(inputs.max_retries), 0,
                         &request_id, &autopsy_prompt_id};
  bool insist = false;
  core::FailureReason last{R::InternalError{"compaction made no attempt"}};
  for (context.attempt = 1; context.attempt <= context.max_attempts; ++context.attempt) {
    AttemptEnd end = co_await run_attempt(context, insist);
    if (end.kind == AttemptEnd::Kind::summary) co_return End{End::Summary{std::move(end.summary)}};
    if (end.kind == AttemptEnd::Kind::cancelled) co_return End{std::move(end.cancelled)};
    last = end.failure;
    context.escalation_level = end.escalation_level;
    if (end.final) break;
    const bool empty = end.kind == AttemptEnd::Kind::empty;
    const bool provider_failure = std::holds_alternative<R::ProviderError>(end.failure.v);
    const bool retries_left = context.attempt <= inputs.max_retries;
    if (!retries_left || !(empty || (provider_failure && end.retry_permitted))) break;
    core::DaemonEvent retry(core::DaemonEvent::CompactionRetry{inputs.compaction_id, context.attempt, context.max_attempts,
                                                               end.failure, subject->subagent_handle()});
    co_await CompactionSubject::emit(subject, std::move(retry));
    if (empty) {
      insist = true;
    } else {
      context.escalation_level = std::min(context.escalation_level + 1, kMaxEscalationLevel);
      insist = false;
    }
  }
  OW_LOG_ERROR(kAttemptsTarget, "compaction failed after exhausting all retry attempts",
               {"compaction_id", inputs.compaction_id.to_string()}, {"reason", policy::failure_reason_debug(last)},
               {"attempt", std::min(context.attempt, context.max_attempts)}, {"max_attempts", context.max_attempts},
               {"max_retries", inputs.max_retries}, {"final_escalation_level", context.escalation_level});
  co_return End{End::Failed{std::move(last)}};
}

}  // namespace ow::daemon::compaction
