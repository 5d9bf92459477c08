#include "daemon/agent_loop/tool_run/tool_execution.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/json_schema/tool_input.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "config/loader/environment.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/tool_result_bounds.hpp"
#include "daemon/agent_loop/tool_run/tool_promotion.hpp"
#include "daemon/agent_loop/tool_run/tool_settlement.hpp"
#include "daemon/agent_loop/turn_lifecycle/watch_change.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "daemon/agent_loop/optional_deadline.hpp"

namespace ow::daemon::agent_loop::tool_run {
namespace {

constexpr std::string_view kTarget = kToolExecutionTarget;

const config::Environment& environment_of(const TurnRunner& runner) {
  static const config::ProductionEnvironment process;
  return runner.session.environment ? *runner.session.environment : process;
}

ToolRunOutcome completed(core::ToolOutput output, bool input_rejected, bool tool_started) {
  return ToolRunOutcome{ToolRunCompleted{std::move(output), input_rejected, tool_started}};
}


// Whole seconds x 1000 plus the sub-second part in whole milliseconds.
std::uint64_t duration_ms(rt::Instant start, rt::Instant now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The tool's own task: the context lives in its frame until execute has finished.
rt::Task<core::ToolOutput> run_tool_task(std::shared_ptr<core::Tool> tool, std::shared_ptr<core::ToolContext> context,
                                         boost::json::value input, std::shared_ptr<ExecuteToolSpan> span) {
  core::ToolOutput output = co_await tool->execute(std::move(input), *context);
  if (output.is_error) {
    span->record("otel.status_code", std::string("error"));
    span->record("error.type", std::string("tool_error"));
  }
  co_return output;
}

// A call can ask the session's write authorization only with the turn's event scope, its
// cancellation and the daemon's shutdown to bind the question to.
std::shared_ptr<core::WriteAuthorizationSink> write_authorization_for_call(const TurnRunner& runner,
                                                                           rt::Instant deadline) {
  if (!runner.session.app) return nullptr;
  std::shared_ptr<write_authorization::WriteAuthorizationCoordinator> service = runner.session.app->write_authorization();
  if (!service || !runner.emitter.event_sender || !runner.signals.turn_cancel || !runner.signals.shutdown) return nullptr;
  write_authorization::TurnIdentity turn{runner.identity.subagent_handle, runner.identity.prompt_id};
  return write_authorization::adapter_for_call(std::move(service), *runner.emitter.event_sender, std::move(turn), deadline,
                                               *runner.signals.turn_cancel, *runner.signals.shutdown);
}

struct CallLog {
  std::string session_id;
  std::string tool_name;
  std::string call_id;
  rt::Instant started_at;
};

void log_call_end(const CallLog& call, const std::optional<std::string>& error_detail) {
  const std::uint64_t elapsed = duration_ms(call.started_at, rt::current_clock().now());
  if (error_detail) {
    OW_LOG_INFO(kTarget, "tool call failed", {"event", "tool_call.failed"}, {"tool_name", call.tool_name},
                {"call_id", call.call_id}, {"session_id", call.session_id}, {"duration_ms", elapsed},
                {"error_detail", *error_detail});
  } else {
    OW_LOG_INFO(kTarget, "tool call completed successfully", {"event", "tool_call.completed"},
                {"tool_name", call.tool_name}, {"call_id", call.call_id}, {"session_id", call.session_id},
                {"duration_ms", elapsed});
  }
}

}  // namespace

ToolInputFingerprint fingerprint_tool_input(const boost::json::value& input) {
  auto text = rl::try_to_json(input);
  const std::string compact = text ? std::move(*text) : std::string();
  const base::Blake3Digest digest = base::blake3(compact);
  return ToolInputFingerprint{compact.size(), base::hex_encode(std::span<const std::uint8_t>(digest)).substr(0, 16)};
}

void commit_allowed_path_grant(const allowed_paths::SharedAllowedPaths& allowed,
                               std::optional<allowed_paths::AllowedPathGrantSet> grant) {
  if (!grant) return;
  if (!allowed) {
    OW_LOG_WARN(kTarget, "allowed-path grant dropped: the runner has no allowed-path set");
    return;
  }
  allowed->with([&](allowed_paths::AllowedPaths& paths) { allowed_paths::merge_grant_set(paths, *grant); });
}

bool call_has_deadline(const core::Tool& tool) {
  return !tool.is_foreground_control_tool() && !tool.manages_own_deadline() &&
         tool.cancellation_mode() != core::ToolCancellationMode::Plugin;
}

rt::Task<ToolRunOutcome> run_tool_with_settlement(std::shared_ptr<TurnRunner> runner, std::string tool_name,
                                                  std::string call_id, core::ToolContext context,
                                                  boost::json::value input,
                                                  std::shared_ptr<const core::ToolMap> registry,
                                                  const ToolUses* tool_uses, ToolResults* results,
                                                  ToolRunServices* services,
                                                  std::optional<allowed_paths::AllowedPathGrantSet> grant,
                                                  std::uint64_t iteration) {
  const ToolInputFingerprint fingerprint = fingerprint_tool_input(input);

  std::shared_ptr<core::Tool> tool;
  if (registry) {
    if (auto found = registry->find(tool_name); found != registry->end()) tool = found->second;
  }
  if (!tool) {
    std::string text = tool_name == "switch_facet" && !runner->is_main_session()
                           ? std::string(kFacetSwitchUnavailableToSubagents)
                           : fmt::format("tool '{}' not found in registry", tool_name);
    co_return completed(core::ToolOutput::error(std::move(text)), false, false);
  }

  const std::string session_id(runner->identity.session_id.as_str());
  const std::string prompt_id = runner->identity.prompt_id.to_string();
  const std::string prefix = runner->tools.tool_name_prefix.value_or("");
  core::ToolDefinition definition = co_await tool->definition();
  const bool bypass = tool->bypasses_input_validation();
  if (!bypass) {
    boost::json::value normalized = json_schema::normalize_tool_input_for_schema(definition.input_schema, input);
    boost::json::value coerced = json_schema::coerce_types_from_schema(definition.input_schema, normalized);
    if (coerced != normalized) {
      OW_LOG_DEBUG(kTarget, "coerced tool input field types from schema to fix model type mismatch",
                   {"event", "tool_input.type_coercion"}, {"session_id", session_id}, {"prompt_id", prompt_id},
                   {"tool_name", tool_name});
    }
    input = std::move(coerced);
    if (std::optional<core::ToolOutput> refused = services->validator_cache.validate(prefix, definition, input)) {
      co_return completed(std::move(*refused), true, false);
    }
  }
  commit_allowed_path_grant(runner->session.app ? runner->session.app->safety.allowed_paths : nullptr,
                            std::move(grant));

  const std::optional<std::string> override_text = environment_of(*runner).var(kToolTimeoutVar);
  const std::uint64_t timeout_seconds = select_tool_timeout(
      override_text ? std::optional<std::string_view>(*override_text) : std::nullopt, input,
      tool->default_timeout_seconds());
  rt::Clock& clock = rt::current_clock();
  const rt::Instant deadline = saturating_invocation_deadline(clock.now(), LoopDuration::from_secs(timeout_seconds));
  context.write_authorization = write_authorization_for_call(*runner, deadline);
  // A tool that keeps its own time gets the call's budget, counted from when it starts.
  if (tool->manages_own_deadline()) {
    constexpr std::uint64_t kMaxBudgetSeconds = std::uint64_t{1} << 40;
    context.deadline = std::chrono::milliseconds(std::min(timeout_seconds, kMaxBudgetSeconds) * 1000);
  }

  const CallLog call_log{session_id, tool_name, call_id, clock.now()};
  OW_LOG_INFO(kTarget, "tool call started", {"event", "tool_call.started"}, {"session_id", session_id},
              {"prompt_id", prompt_id}, {"subagent_handle", runner->identity.subagent_handle.value_or("")},
              {"tool_name", tool_name}, {"call_id", call_id}, {"iteration", iteration},
              {"input_len_bytes", fingerprint.input_len_bytes}, {"input_shape_hash", fingerprint.input_shape_hash},
              {"timeout_seconds", timeout_seconds});

  const bool self_managed_job = tool->is_self_managed_job_tool();
  const bool backgroundable = tool->supports_manual_backgrounding();
  const core::ToolCancellationMode mode = tool->cancellation_mode();
  const bool has_deadline = call_has_deadline(*tool);
  boost::json::value tool_input = json_schema::tool_input_without_unowned_timeout(definition.input_schema, input);

  std::shared_ptr<ExecuteToolSpan> span =
      ExecuteToolSpan::open(tool_name, call_id, session_id, prompt_id, runner->entry.span_exporter,
                            runner->entry.open_turn_span());
  auto detail = std::make_shared<core::CompletionDetail>();
  context.completion_detail = detail;
  auto owned_context = std::make_shared<core::ToolContext>(std::move(context));
  RunningToolCall call{runner,
                       tool_name,
                       call_id,
                       input,
                       rt::spawn(run_tool_task(tool, std::move(owned_context), std::move(tool_input), span),
                                 "tool " + tool_name),
                       detail,
                       span,
                       mode};

  // Only a request made from here on counts: one meant for an earlier call is spent.
  std::optional<rt::watch::Receiver<std::uint64_t>> background;
  if (runner->signals.background_request) {
    runner->signals.background_request->mark_unchanged();
    if (backgroundable) background = runner->signals.background_request;
  }
  if (backgroundable && runner->session.app) runner->session.app->session.active_backgroundable_tool.set(tool_name);
  // Receivers of the wait's own, so the runner's notifications stay unconsumed.
  std::optional<rt::watch::Receiver<bool>> shutdown = runner->signals.shutdown;
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel = runner->signals.turn_cancel;
  OptionalDeadline deadline_branch;
  if (has_deadline) deadline_branch.deadline.emplace(clock, deadline);

  // A turn whose own task is aborted (a cancelled sub-agent, the daemon's stop) takes the call
  // with it instead of leaving it running detached, up to its settlement (a cancel's grace wait
  // can be aborted too). Promotion and a plugin's call keep it running.
  rt::AbortOnDrop abort_with_turn(call.task.abort_handle());
  auto won = co_await rt::select_biased(WatchChange<bool>{shutdown ? &*shutdown : nullptr, true},
                                        WatchChange<std::uint64_t>{cancel ? &*cancel : nullptr, true},
                                        call.task.on_join(),
                                        WatchChange<std::uint64_t>{background ? &*background : nullptr, false},
                                        deadline_branch);
  switch (won.index()) {
    case 0: {
      if (mode == core::ToolCancellationMode::Plugin) {
        abort_with_turn.release();   // a plugin's call runs to its end
        TurnResult settled = co_await settle_awaiting_tool_completion(std::move(call), true, tool_uses, results, services);
        co_return ToolRunOutcome{ToolRunTurnSettled{std::move(settled)}};
      }
      span->record("ostrawind.operation.shutdown", true);
      TurnResult settled = co_await settle_shutdown_with_abort(std::move(call), tool_uses, results);
      co_return ToolRunOutcome{ToolRunTurnSettled{std::move(settled)}};
    }
    case 1: {
      if (mode == core::ToolCancellationMode::Plugin) {
        abort_with_turn.release();
        TurnResult settled = co_await settle_awaiting_tool_completion(std::move(call), false, tool_uses, results, services);
        co_return ToolRunOutcome{ToolRunTurnSettled{std::move(settled)}};
      }
      span->record("ostrawind.operation.cancelled", true);
      const bool grace = mode == core::ToolCancellationMode::Propagating;
      TurnResult settled = co_await settle_turn_cancel_with_grace(std::move(call), grace, tool_uses, results, services);
      co_return ToolRunOutcome{ToolRunTurnSettled{std::move(settled)}};
    }
    case 2: {
      rt::JoinResult<core::ToolOutput> ended = std::move(std::get<2>(won));
      if (!ended) {
        span->record("otel.status_code", std::string("error"));
        span->record("error.type", std::string("panic"));
        log_call_end(call_log, bounded_join_error_detail(ended.error()));
        co_return completed(core::ToolOutput::error(std::string(kToolPanickedText)), false, true);
      }
      core::ToolOutput output = std::move(*ended);
      log_call_end(call_log, output.is_error ? std::optional<std::string>(bounded_error_detail(output)) : std::nullopt);
      co_return completed(std::move(output), false, true);
    }
    default:
      break;
  }
  abort_with_turn.release();
  if (won.index() == 4 && self_managed_job) {
    call.task.abort();
    co_return completed(core::ToolOutput::success(std::string(kSelfManagedJobTimeoutText)), false, true);
  }
  // A background request, or the deadline of a tool that can go on as a job.
  PromotionIdentity identity = promotion_identity(tool_name, call.input);
  core::ToolOutput promoted = co_await promote_tool_to_background(std::move(call), std::move(identity), services);
  co_return completed(std::move(promoted), false, true);
}

}  // namespace ow::daemon::agent_loop::tool_run
