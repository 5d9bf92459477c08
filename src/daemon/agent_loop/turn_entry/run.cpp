#include "daemon/agent_loop/turn_entry/run.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/turn_entry/cooldown_admission.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/history/carried_turn_usage.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/events.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kRunTarget = "ostrawind_daemon::agent_loop::run";

using turn_runner::TurnRunner;
using turn_runner::TurnSpanRecord;

std::uint64_t millis_since(const TurnRunner& runner, rt::Instant started) {
  rt::Clock& clock = runner.entry.clock ? *runner.entry.clock : rt::current_clock();
  const auto elapsed = clock.now() - started;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

rt::Instant turn_started_instant(const TurnRunner& runner) {
  return (runner.entry.clock ? *runner.entry.clock : rt::current_clock()).now();
}

void log_turn_event(const TurnRunner& runner, std::string_view message, std::string_view event,
                    std::optional<std::uint64_t> duration_ms) {
  const std::string session_id(runner.identity.session_id.as_str());
  const std::string prompt_id = runner.identity.prompt_id.to_string();
  const std::string handle = runner.identity.subagent_handle.value_or("");
  const std::string& model = runner.model.model.provider_name;
  if (duration_ms)
    OW_LOG_INFO(kRunTarget, message, {"event", event}, {"session_id", session_id}, {"prompt_id", prompt_id},
                {"subagent_handle", handle}, {"model", model}, {"duration_ms", *duration_ms});
  else
    OW_LOG_INFO(kRunTarget, message, {"event", event}, {"session_id", session_id}, {"prompt_id", prompt_id},
                {"subagent_handle", handle}, {"model", model});
}

// Step 8 of the entry: only a snapshot with an input occupancy signal is recorded.
void record_usage(const TurnRunner& runner, TurnSpanRecord& span) {
  const auto snapshot = turn_runner_impl::last_usage_snapshot(runner);
  if (!snapshot || !snapshot->has_input_occupancy_signal()) return;
  span.record("gen_ai.usage.input_tokens", std::uint64_t{snapshot->input_tokens});
  span.record("gen_ai.usage.output_tokens", std::uint64_t{snapshot->output_tokens});
  span.record("gen_ai.usage.cache_creation.input_tokens", std::uint64_t{snapshot->cache_creation_input_tokens.value_or(0)});
  span.record("gen_ai.usage.cache_read.input_tokens", std::uint64_t{snapshot->cache_read_input_tokens.value_or(0)});
  std::vector<base::log::Field> fields;
  fields.emplace_back("event", "agent.invocation.usage");
  fields.emplace_back("session_id", std::string(runner.identity.session_id.as_str()));
  fields.emplace_back("prompt_id", runner.identity.prompt_id.to_string());
  fields.emplace_back("model", runner.model.model.name);
  fields.emplace_back("input_tokens", snapshot->input_tokens);
  fields.emplace_back("output_tokens", snapshot->output_tokens);
  if (snapshot->cache_creation_input_tokens)
    fields.emplace_back("cache_creation_tokens", *snapshot->cache_creation_input_tokens);
  if (snapshot->cache_read_input_tokens) fields.emplace_back("cache_read_tokens", *snapshot->cache_read_input_tokens);
  base::log::emit(base::log::Level::info, kRunTarget, "agent invocation completed with token usage",
                  std::span<const base::log::Field>(fields));
}

void close_span(const TurnRunner& runner, TurnSpanRecord span) {
  if (runner.entry.span_exporter) runner.entry.span_exporter->export_span(std::move(span));
}

std::shared_ptr<sync::SyncAuthority> authority_of(const TurnRunner& runner) {
  if (runner.emitter.sync_authority) return runner.emitter.sync_authority;
  return runner.session.app ? runner.session.app->events.sync_authority : nullptr;
}

rt::Task<void> commit_turn_end_projections(std::shared_ptr<TurnRunner> runner, TurnResult result) {
  std::shared_ptr<sync::SyncAuthority> authority = authority_of(*runner);
  if (!authority) co_return;
  const bool failed = !result.has_value();
  std::optional<std::string> reason;
  if (failed) reason = result.error().display();
  core::PromptId prompt_id = runner->identity.prompt_id;
  auto outcome = co_await authority->publish_turn_outcome(prompt_id, failed, std::move(reason));
  if (!outcome)
    OW_LOG_ERROR(kRunTarget, "failed to commit terminal turn projection", {"error", outcome.error().display()},
                 {"prompt_id", prompt_id.to_string()});
  auto released = co_await authority->publish_slot_released();
  if (!released)
    OW_LOG_ERROR(kRunTarget, "failed to commit turn slot release projection", {"error", released.error().display()},
                 {"prompt_id", prompt_id.to_string()});
}

rt::Task<TurnResult> run_subagent_entry(TurnEntry entry, std::shared_ptr<const CompactionStrategy> strategy,
                                        TurnLoop loop) {
  std::shared_ptr<TurnRunner> runner = std::move(entry.runner);
  runner->identity.subagent_handle = entry.subagent->handle;
  runner->identity.agent_name = entry.subagent->agent_name;
  runner->entry.terminal_confirmation->set(std::nullopt);
  TurnSpanRecord span = invoke_agent_span(*runner);
  TurnResult result = co_await loop(runner, strategy);
  record_usage(*runner, span);
  if (!result) {
    span.record("otel.status_code", std::string("error"));
    const bool exhausted = std::holds_alternative<TurnError::HarnessExhausted>(result.error().value);
    span.record("error.type", std::string(exhausted ? "harness_exhausted" : "_OTHER"));
  } else if (result->cancelled) {
    span.record("ostrawind.operation.cancelled", true);
  }
  co_await ensure_terminal_sent(runner);
  co_await repair_trailing_unanswered(runner);
  close_span(*runner, std::move(span));
  if (!result && std::holds_alternative<TurnError::Shutdown>(result.error().value)) co_return turn_succeeded(true);
  co_return result;
}

}  // namespace

TurnSpanRecord invoke_agent_span(const TurnRunner& runner) {
  const bool sub = !runner.is_main_session();
  const std::string agent_name = runner.identity.agent_name.value_or("");
  const std::string session_id(runner.identity.session_id.as_str());
  TurnSpanRecord span;
  span.name = "invoke_agent";
  auto add = [&](std::string name, std::optional<TurnSpanRecord::Value> value) {
    span.fields.emplace_back(std::move(name), std::move(value));
  };
  add("otel.name", telemetry::invoke_agent_span_name(sub ? std::optional<std::string_view>(agent_name) : std::nullopt));
  add("gen_ai.operation.name", std::string("invoke_agent"));
  add("gen_ai.request.model", runner.model.model.name);
  add("gen_ai.provider.name", runner.model.model.provider_name);
  if (sub) add("gen_ai.agent.name", agent_name);
  add("ostrawind.session.id", session_id);
  add("gen_ai.conversation.id", session_id);
  add("ostrawind.prompt.id", runner.identity.prompt_id.to_string());
  if (sub) add("ostrawind.subagent_handle", runner.identity.subagent_handle.value_or(""));
  for (const char* empty : {"gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
                            "gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.cache_read.input_tokens",
                            "otel.status_code", "error.type", "ostrawind.operation.cancelled",
                            "ostrawind.operation.shutdown"})
    add(empty, std::nullopt);
  turn_runner::start_span(span, std::nullopt);
  if (runner.entry.turn_span)
    runner.entry.turn_span->with([&](std::optional<telemetry::SpanParent>& open) {
      open = telemetry::SpanParent{span.trace_id, span.span_id};
    });
  return span;
}

rt::Task<void> repair_trailing_unanswered(std::shared_ptr<TurnRunner> runner) {
  std::optional<history::HistoryTx> tx = turn_runner_impl::history_tx(*runner);
  if (!tx) co_return;
  auto repaired = co_await tx->repair_dangling_tool_uses();
  if (runner->is_main_session()) {
    if (!repaired) OW_LOG_WARN(kRunTarget, "failed to persist synthetic tool results", {"err", repaired.error().display()});
    co_return;
  }
  const std::string handle = runner->identity.subagent_handle.value_or("");
  if (!repaired) {
    OW_LOG_WARN(kRunTarget, "failed to persist subagent synthetic tool results", {"err", repaired.error().display()},
                {"subagent_handle", handle});
  } else if (!runner->emitter.subagent_log_path) {
    OW_LOG_WARN(kRunTarget, "subagent runner has no log path; synthetic tool results written to memory only",
                {"session_id", std::string(runner->identity.session_id.as_str())}, {"subagent_handle", handle});
  }
}

rt::Task<TurnResult> run_turn_entry(TurnEntry entry, std::shared_ptr<const CompactionStrategy> strategy, TurnLoop loop) {
  if (entry.subagent) co_return co_await run_subagent_entry(std::move(entry), std::move(strategy), std::move(loop));

  std::shared_ptr<TurnRunner> runner = std::move(entry.runner);
  const std::shared_ptr<state::AppState> app = runner->session.app;
  if (app && !app->ensure_session_state_consistent()) co_return std::unexpected(TurnError::event_dispatch_failed());

  for (;;) {
    if (app) {
      std::shared_ptr<sync::SyncAuthority> authority = authority_of(*runner);
      core::PromptId prompt_id = runner->identity.prompt_id;
      auto started = co_await authority->publish_turn_started(prompt_id);
      if (!started) {
        OW_LOG_ERROR(kRunTarget, "failed to commit turn start", {"error", started.error().display()},
                     {"prompt_id", prompt_id.to_string()});
        co_return std::unexpected(TurnError::event_dispatch_failed());
      }
    }

    const AdmissionOutcome admission = co_await admit_main_session_cooldowns(runner, admission_config(*runner));
    if (admission == AdmissionOutcome::cancelled) {
      core::DaemonEvent event(core::DaemonEvent::TurnCancelled{
          runner->identity.prompt_id, core::CancellationReason::user_cancelled, runner->identity.subagent_handle});
      OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
      co_await ensure_terminal_sent(runner);
      co_return turn_succeeded(true);
    }
    if (admission == AdmissionOutcome::shut_down) {
      co_await ensure_terminal_sent(runner);
      co_return std::unexpected(TurnError::shutdown());
    }
    if (admission == AdmissionOutcome::persist_failed) {
      co_await ensure_terminal_sent(runner);
      co_return std::unexpected(TurnError::event_dispatch_failed());
    }

    runner->entry.terminal_confirmation->set(std::nullopt);
    const rt::Instant started_at = turn_started_instant(*runner);
    log_turn_event(*runner, "turn started", "turn.started", std::nullopt);

    TurnSpanRecord span = invoke_agent_span(*runner);
    TurnResult result = co_await loop(runner, strategy);
    record_usage(*runner, span);
    if (!result) {
      span.record("otel.status_code", std::string("error"));
      span.record("error.type", std::string("_OTHER"));
    } else if (result->cancelled) {
      span.record("ostrawind.operation.cancelled", true);
    }
    co_await ensure_terminal_sent(runner);
    co_await repair_trailing_unanswered(runner);
    if (app) {
      co_await system_reminders::drain_pending_daemon_messages(app);
      co_await commit_turn_end_projections(runner, result);
      // A usage record that no append carried to the side file (no turn outcome followed it).
      const history::HistoryTx usage_tx = history::HistoryTx::for_state(app);
      co_await history::write_carried_turn_usage(usage_tx);
    }

    if (!result || !result->cancelled) {
      if (result) log_turn_event(*runner, "turn completed", "turn.completed", millis_since(*runner, started_at));
      close_span(*runner, std::move(span));
      co_return result;
    }
    log_turn_event(*runner, "turn cancelled", "turn.cancelled", millis_since(*runner, started_at));
    if (runner->signals.turn_cancel) runner->signals.turn_cancel->mark_unchanged();
    if (app && app->reload_is_queued()) {
      close_span(*runner, std::move(span));
      co_return result;
    }

    auto drained = co_await safe_points::drain_pending_turn_input_at_safe_point(runner);
    if (!drained || !*drained) {
      close_span(*runner, std::move(span));
      if (!drained) co_return std::unexpected(std::move(drained.error()));
      co_return result;
    }
    core::PromptId next = **drained;
    if (app) co_await safe_points::commit_authority_prompt_transition(runner, next);
    runner->identity.prompt_id = std::move(next);
    close_span(*runner, std::move(span));
  }
}

}  // namespace ow::daemon::agent_loop
