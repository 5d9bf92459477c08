// The first phase of a provider attempt: from the installed request to a started stream.
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/stream_attempt/attempt_outcome.hpp"
#include "daemon/agent_loop/stream_attempt/chat_span.hpp"
#include "daemon/agent_loop/request_diagnostics/request_diagnostics.hpp"
#include "daemon/agent_loop/stream_attempt/pre_send_guards.hpp"
#include "daemon/agent_loop/stream_consumer/attempt_autopsy.hpp"
#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"
#include "daemon/agent_loop/stream_consumer/stream_start.hpp"
#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_lifecycle/watch_change.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/system_prompt_archive/system_prompt_archive.hpp"
#include "daemon/state/app_state.hpp"
#include "providers/lowering.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "daemon/agent_loop/optional_deadline.hpp"
#include "daemon/agent_loop/request/attempt_preparation.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kStreamAttemptTarget = "ostrawind_daemon::agent_loop::stream_attempt";

using turn_runner::TurnRunner;
using EntryResult = std::expected<providers::TurnStreamPtr, core::ProviderError>;

std::uint64_t whole_millis(rt::Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t char_count(std::string_view text) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

template <class T>
std::string debug_json(const T& value) {
  auto text = rl::try_to_json(value);
  return text ? *text : std::string("?");
}
template <class T>
std::string debug_json(const std::optional<T>& value) {
  return value ? debug_json(*value) : std::string("None");
}

std::shared_ptr<const config::EffectiveConfig> attempt_config(const TurnRunner& runner) {
  if (runner.session.config) return runner.session.config;
  if (runner.session.app) return runner.session.app->models.config.load();
  return nullptr;
}

std::optional<config::ApiType> api_type_of(const TurnRunner& runner, const config::EffectiveConfig* config) {
  if (config == nullptr) return std::nullopt;
  for (const auto& entry : config->config.providers)
    if (entry.name == runner.model.model.provider) return entry.api_type;
  return std::nullopt;
}

// The provider's answer, in a task of its own: losing the entry wait aborts it, which drops
// the provider's future and ends its transfer.
rt::Task<EntryResult> enter_stream(providers::ProviderHandle provider, std::shared_ptr<const providers::TurnRequest> request) {
  co_return co_await provider->stream_turn(std::move(request));
}


enum class EntryEnd : std::uint8_t { cancelled, started, failed };

struct EntryOutcome {
  EntryEnd end = EntryEnd::failed;
  providers::TurnStreamPtr stream;
  std::optional<core::ProviderError> error;
};

// Cancellation, the entry deadline, then the provider, looked at in that order every time.
rt::Task<EntryOutcome> wait_for_entry(std::shared_ptr<TurnRunner> runner, std::shared_ptr<const providers::TurnRequest> request,
                                      std::optional<rt::watch::Receiver<std::uint64_t>> cancel,
                                      std::optional<LoopDuration> entry_timeout) {
  rt::Clock& clock = rt::current_clock();
  OptionalDeadline deadline;
  if (entry_timeout) deadline.deadline.emplace(clock, saturating_stream_deadline(clock.now(), *entry_timeout));
  providers::ProviderHandle provider = runner->model.provider;
  rt::JoinHandle<EntryResult> entry = rt::spawn(enter_stream(std::move(provider), std::move(request)),
                                                "provider-stream-entry");
  rt::AbortOnDrop stop_entry(entry.abort_handle());
  WatchChange<std::uint64_t> on_cancel{cancel ? &*cancel : nullptr, true};
  rt::JoinHandle<EntryResult>::Branch on_entry = entry.on_join();
  auto won = co_await rt::select_biased(on_cancel, deadline, on_entry);
  EntryOutcome out;
  if (won.index() == 0) {
    out.end = EntryEnd::cancelled;
    co_return out;
  }
  if (won.index() == 1) {
    out.error = core::ProviderError{core::ProviderError::Transport{
        "provider request exceeded the stream-entry deadline (" + std::to_string(entry_timeout->secs) +
            "s) before the first response byte",
        core::TransportKind::timeout, std::nullopt}};
    co_return out;
  }
  rt::JoinResult<EntryResult> joined = std::move(std::get<2>(won));
  stop_entry.release();
  if (!joined) {
    out.error = core::ProviderError{core::ProviderError::Transport{
        "provider stream entry task failed: " + joined.error().message, core::TransportKind::other, std::nullopt}};
    co_return out;
  }
  if (!*joined) {
    out.error = std::move(joined->error());
    co_return out;
  }
  out.end = EntryEnd::started;
  out.stream = std::move(**joined);
  co_return out;
}

// The composed system prompt into the session's archive, under the sub-agent's handle made a
// file name component when the runner is one. Awaiting it waits for the write, which never
// fails the attempt.
rt::Task<void> archive_system_prompt(const TurnRunner& runner, const providers::TurnRequest& request,
                                     std::uint64_t prompt_xxh64) {
  std::optional<std::string> agent_key;
  if (runner.identity.subagent_handle) agent_key = jobs::sanitize_path_component(*runner.identity.subagent_handle);
  return system_prompt_archive::SystemPromptArchive::record(runner.identity.sessions_root, runner.identity.session_id,
                                                            std::move(agent_key), prompt_xxh64, *request.instructions);
}

ProviderStreamStart restart() { return ProviderStreamStart{ProviderStreamStart::Restart{}}; }

request_diagnostics::DiagnosticsJob diagnostics_job(const TurnRunner& runner, const providers::TurnRequest* request,
                                                    std::uint64_t attempt, bool progress_reminder_present) {
  request_diagnostics::DiagnosticsJob job;
  job.identity = {std::string(runner.identity.session_id.as_str()), runner.identity.prompt_id.to_string(),
                  runner.identity.subagent_handle.value_or(""), runner.model.model.provider_name,
                  runner.model.model.provider, attempt};
  job.request = request;
  job.provider = runner.model.provider;
  job.progress_reminder_present = progress_reminder_present;
  return job;
}

// What describes a request after an HTTP 400: its identity and flags, and the request as it was
// sent when the attempt kept it.
struct FailedRequest {
  request_diagnostics::DiagnosticsJob job;
  std::shared_ptr<const providers::TurnRequest> sent;
  bool forced = false;
};

// Takes its arguments by value: the coroutine frame owns them while it runs.
rt::Task<void> describe_failed_request(FailedRequest failed, core::ProviderError error, std::string phase) {
  failed.job.request = failed.sent.get();
  co_await request_diagnostics::emit_post_failure_http_400_diagnostics(error, std::move(failed.job), phase, failed.forced);
}

Http400Diagnostics mid_stream_diagnostics(FailedRequest failed) {
  return [failed](const core::ProviderError& error) { return describe_failed_request(failed, error, "first_stream_item"); };
}

// The stream-start handler's forced conversion; a conversion resets the reasoning-loop
// checkpoint to the history that now ends with the transition.
rt::Task<PortableConversionRecovery> run_forced_portable_conversion(std::shared_ptr<TurnRunner> runner,
                                                                    TurnLoopFrame* frame) {
  const request::PortableContextOutcome outcome = co_await request::ensure_portable_context_if_needed(runner, true);
  PortableConversionRecovery out;
  if (const auto* failed = std::get_if<request::PortableContextOutcome::Failed>(&outcome.value)) {
    out.kind = PortableConversionRecovery::Kind::failed;
    out.code = failed->code;
    out.message = failed->message;
  } else if (std::holds_alternative<request::PortableContextOutcome::Converted>(outcome.value)) {
    out.kind = PortableConversionRecovery::Kind::converted;
    frame->history_rewind_checkpoint = runner->emitter.conversation->with(
        [](const auto& messages) { return messages.size(); });
    frame->reasoning_checkpoint_usage = turn_runner_impl::last_usage_snapshot(*runner);
  }
  co_return out;
}

// A plain lambda: the coroutine gets its own copies, never the closure's.
ForcedPortableConversion forced_portable_conversion(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  return [runner, frame] { return run_forced_portable_conversion(runner, frame); };
}
ProviderStreamStart finished(TurnResult result) { return ProviderStreamStart{ProviderStreamStart::Return{std::move(result)}}; }

}  // namespace

rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(
    std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame, turn_runner::RequestPreparationContext*) {
  using Result = std::expected<ProviderStreamStart, TurnError>;
  if (!runner->attempt.installed_request) {
    co_return Result(std::unexpect, TurnError::provider(core::ProviderError{core::ProviderError::Other{
                                        "attempt_request_missing", "no prepared request is installed for the provider attempt"}}));
  }
  turn_runner::InstalledAttemptRequest installed = std::move(*runner->attempt.installed_request);
  runner->attempt.installed_request.reset();
  providers::TurnRequest& request = installed.request;
  StreamRetryState& retry = frame->retry;

  rt::Clock& clock = rt::current_clock();
  const rt::Instant attempt_start = clock.now();
  const std::string prompt = runner->identity.prompt_id.to_string();
  const std::string subagent = runner->identity.subagent_handle.value_or("");
  const config::ModelConfig& model = runner->model.model;
  const bool has_prompt = request.instructions.has_value();
  const std::uint64_t prompt_xxh64 = has_prompt ? system_prompt_archive::prompt_xxh64(*request.instructions) : 0;
  const std::shared_ptr<const config::EffectiveConfig> config = attempt_config(*runner);
  const config::DaemonConfig* daemon = config && config->config.daemon ? &*config->config.daemon : nullptr;

  if (has_prompt && daemon && daemon->logging.persist_system_prompts) co_await archive_system_prompt(*runner, request, prompt_xxh64);

  if (base::log::enabled(base::log::Level::info, kStreamAttemptTarget)) {
    std::vector<base::log::Field> fields = {
        {"event", "provider.request.started"},
        {"session_id", runner->identity.session_id.as_str()},
        {"prompt_id", prompt},
        {"subagent_handle", subagent},
        {"model", model.provider_name},
        {"provider", model.provider},
        {"history_message_count", static_cast<std::uint64_t>(request.messages.size())},
        {"system_prompt_present", has_prompt},
        {"tool_loading", debug_json(model.tool_loading)},
        {"full_schema_tool_count", static_cast<std::uint64_t>(request.tools ? request.tools->full_schema.size() : 0)},
        {"revealed_tool_count", static_cast<std::uint64_t>(request.tools ? request.tools->revealed.size() : 0)},
        {"deferred_tool_count", static_cast<std::uint64_t>(request.tools ? request.tools->deferred_catalog.size() : 0)},
        {"tool_choice", debug_json(request.tool_choice)},
        {"reasoning_effort", debug_json(request.reasoning_effort)},
        {"iteration", retry.iteration}};
    // The prompt's length and hash are absent without one.
    if (has_prompt) {
      fields.emplace_back("system_prompt_len_chars", char_count(*request.instructions));
      fields.emplace_back("system_prompt_hash", system_prompt_archive::format_prompt_hash(prompt_xxh64));
    }
    base::log::emit(base::log::Level::info, kStreamAttemptTarget, "provider request started", fields);
  }

  const request_diagnostics::DiagnosticsSwitches switches = request_diagnostics::switches_for(daemon);
  std::optional<providers::ProviderRequestDiagnostics> diagnostics;
  {
    request_diagnostics::DiagnosticsJob job =
        diagnostics_job(*runner, &request, retry.attempt, request_has_progress_reminder(request));
    job.switches = switches;
    diagnostics = co_await request_diagnostics::prepare_provider_request_diagnostics(std::move(job));
  }

  turn_runner::TurnSpanRecord span = open_chat_span(*runner);
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel = runner->signals.turn_cancel;

  const std::optional<config::ApiType> api_type = api_type_of(*runner, config.get());
  provider_health::FlexDecision flex;
  if (runner->health.flex_breaker && request.resolved_selection) {
    flex = runner->health.flex_breaker->with([&](const provider_health::FlexCircuitBreaker& breaker) {
      return provider_health::prepare_flex_request(&request.resolved_selection->effective_options.map, model.provider,
                                                   breaker);
    });
  }

  std::optional<core::RequestTimingPolicy> policy;
  if (api_type == config::ApiType::OpenAi || api_type == config::ApiType::DeepInfraChatCompletions ||
      api_type == config::ApiType::CodexResponses) {
    auto resolved = providers::lowering::resolve_request_timing_policy(request, *api_type);
    if (resolved) {
      policy = std::move(*resolved);
    } else {
      OW_LOG_DEBUG(kStreamAttemptTarget, "timing-policy resolution failed; falling back to daemon timing",
                   {"session_id", runner->identity.session_id.as_str()}, {"prompt_id", prompt},
                   {"error", resolved.error().display()});
    }
  }
  const config::Environment& env = runner_environment(*runner);
  const config::ExecConfig* exec = config && config->config.exec ? &*config->config.exec : nullptr;
  const RetryVetoPolicy veto = RetryVetoPolicy::from_timing_policy(env, policy, api_type);
  const StreamConsumerTiming timing = resolve_stream_consumer_timing(env, policy, daemon, veto, exec, false);
  const bool detail_collected =
      daemon && (daemon->logging.provider_request_diagnostics || daemon->logging.provider_autopsy);

  // The prefix this request expects the provider's cache to hold, for the miss check after it.
  request::begin_provider_attempt_usage_scope(*runner, request);
  GuardContext guards{&span, &retry, api_type, frame};
  std::optional<ProviderStreamStart> gated = co_await run_native_occupancy_gate(runner, &request, guards);
  if (gated) {
    close_chat_span(*runner, std::move(span));
    co_return std::move(*gated);
  }
  retry.attempt_forces_tool =
      request.tool_choice && std::holds_alternative<core::ToolChoice::Tool>(request.tool_choice->v);
  retry.has_progress_reminder = request_has_progress_reminder(request);
  gated = co_await run_pre_send_doom_guard(runner, &request, &installed.capacity, guards);
  if (gated) {
    close_chat_span(*runner, std::move(span));
    co_return std::move(*gated);
  }
  // Past the gates that may still change it, the request is fixed: the provider, the cache
  // warming supervisor and, should the provider refuse it with an HTTP 400, its description
  // share this one copy.
  const std::shared_ptr<const providers::TurnRequest> sent =
      std::make_shared<const providers::TurnRequest>(std::move(request));
  FailedRequest failed_request{diagnostics_job(*runner, nullptr, retry.attempt, retry.has_progress_reminder),
                               detail_collected ? nullptr : sent, retry.attempt_forces_tool};
  const std::shared_ptr<const AttemptAutopsy> autopsy = attempt_autopsy_for(daemon, *sent, diagnostics);

  const std::uint64_t pre_stream_turn_ms = whole_millis(clock.now() - attempt_start);
  // The supervisor learns of the attempt now it is sent; an eligible one keeps its request to
  // hand over should it be served.
  runner->attempt.warm_attempt.reset();
  if (const std::optional<cache_warming::WarmCaptureContext>& warm = runner->attempt.warm_capture) {
    runner->attempt.warm_attempt.emplace(
        warm->begin_attempt(model.name, model.provider, attempt_start, [&sent] { return sent; }));
  }
  std::optional<core::ResolvedSelectionV1> selection = sent->resolved_selection;
  std::optional<rt::watch::Receiver<std::uint64_t>> entry_cancel = cancel;
  EntryOutcome entered = co_await wait_for_entry(runner, sent, std::move(entry_cancel), timing.entry_timeout);

  if (entered.end != EntryEnd::started && runner->attempt.warm_attempt) {
    runner->attempt.warm_attempt->end();
    runner->attempt.warm_attempt.reset();
  }
  if (entered.end == EntryEnd::cancelled) {
    span.record("ostrawind.operation.cancelled", true);
    close_chat_span(*runner, std::move(span));
    TurnResult cancelled = co_await user_cancel_result(runner);
    co_return finished(std::move(cancelled));
  }
  if (entered.end == EntryEnd::started) {
    OW_LOG_DEBUG(kStreamAttemptTarget, "provider request entered stream_turn", {"event", "provider.request.pre_stream"},
                 {"session_id", runner->identity.session_id.as_str()}, {"prompt_id", prompt},
                 {"subagent_handle", subagent}, {"attempt", retry.attempt}, {"pre_stream_turn_ms", pre_stream_turn_ms},
                 {"detail_collected", detail_collected});
    StartedProviderStream started;
    started.stream = std::move(entered.stream);
    started.chat_span = std::move(span);
    started.timing = timing;
    started.attempt_started_at = attempt_start;
    started.pre_stream_turn_ms = pre_stream_turn_ms;
    started.cancel = std::move(cancel);
    started.flex = flex;
    started.detail_collected = detail_collected;
    started.resolved_selection = std::move(selection);
    started.capacity = stream_capacity_recovery(runner, frame, installed.capacity);
    started.request_diagnostics = std::move(diagnostics);
    started.autopsy = autopsy;
    started.http_400_diagnostics = mid_stream_diagnostics(std::move(failed_request));
    co_return ProviderStreamStart{ProviderStreamStart::Started{std::move(started)}};
  }

  core::ProviderError error = std::move(*entered.error);
  OW_LOG_DEBUG(kStreamAttemptTarget, "provider request failed to enter stream_turn", {"event", "provider.request.pre_stream"},
               {"session_id", runner->identity.session_id.as_str()}, {"prompt_id", prompt}, {"subagent_handle", subagent},
               {"attempt", retry.attempt}, {"pre_stream_turn_ms", pre_stream_turn_ms},
               {"detail_collected", detail_collected}, {"stream_entry", "failed"});
  const std::string_view span_type = span_error_type(error);
  if (runner->health.flex_breaker) {
    runner->health.flex_breaker->with([&](provider_health::FlexCircuitBreaker& breaker) {
      provider_health::record_flex_attempt(breaker, model.provider, flex.used, &error);
    });
  }
  log_failed_attempt_outcome(*runner, selection, error);
  co_await write_attempt_autopsy(runner, autopsy, error, autopsy::AutopsyStage::stream_start, nullptr, attempt_start);
  std::string failed_phase = "stream_turn_error";
  co_await describe_failed_request(std::move(failed_request), error, std::move(failed_phase));
  StreamStartFailureContext failure{attempt_start, veto, frame->retry_config, &retry, frame->random.get(),
                                    stream_capacity_recovery(runner, frame, installed.capacity),
                                    forced_portable_conversion(runner, frame)};
  StreamStartDisposition disposition = co_await handle_stream_start_error(runner, std::move(error), std::move(failure));
  record_span_error(span, span_type);
  close_chat_span(*runner, std::move(span));
  if (std::holds_alternative<StreamStartDisposition::Retry>(disposition.value)) co_return restart();
  if (auto* finish = std::get_if<StreamStartDisposition::Finish>(&disposition.value))
    co_return finished(std::move(finish->result));
  TerminalAttempt terminal = std::move(std::get<StreamStartDisposition::SwitchCandidate>(disposition.value).attempt);
  OW_CO_TRY(auto settled, co_await terminal_attempt_result(runner, std::move(terminal)));
  if (auto* fallback = std::get_if<TerminalDisposition::Fallback>(&settled.value))
    co_return finished(TurnResult(fallback->success));
  if (std::get<TerminalDisposition::Switched>(settled.value).rate_limited) {
    retry.reset_for_rate_limit_advance();
  } else {
    retry.reset_retaining_recovery_ladders();
  }
  co_return restart();
}

}  // namespace ow::daemon::agent_loop
