#include "daemon/agent_loop/permission_gate/gate_support.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/tool/path_messages.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/permissions/permission_monitor/monitor.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

using permissions::InterrogationReason;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::vector<core::ToolResult> results_copy(const GateBatch& batch) {
  return batch.results ? *batch.results : std::vector<core::ToolResult>{};
}

rt::Task<void> settle_batch_results(std::shared_ptr<TurnRunner> runner, GateBatch batch) {
  if (batch.results == nullptr) co_return;
  append_cancelled_tool_results(*batch.results, batch.tool_uses);
  std::vector<core::ToolResult> pending = *batch.results;
  (void)co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
}

std::string path_display(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace

rt::Task<std::expected<void, TurnError>> answer_call(std::shared_ptr<TurnRunner> runner, GateBatch batch,
                                                     std::string call_id, std::string text) {
  if (batch.results != nullptr)
    batch.results->push_back(core::ToolResult{call_id, core::ToolResultContent::text(text), true, std::nullopt, std::nullopt});
  core::DaemonEvent event(core::DaemonEvent::ToolResult{runner->identity.prompt_id, std::move(call_id), std::move(text),
                                                        std::nullopt, std::nullopt, true,
                                                        runner->identity.subagent_handle});
  co_return co_await turn_runner_impl::send_event(runner, std::move(event));
}

rt::Task<GateTurnEnd> end_turn_cancelled(std::shared_ptr<TurnRunner> runner, GateBatch batch) {
  co_await settle_batch_results(runner, std::move(batch));
  TurnResult result = co_await user_cancel_result(runner);
  co_return GateTurnEnd{2, std::move(result)};
}

rt::Task<GateTurnEnd> end_turn_with_model_error(std::shared_ptr<TurnRunner> runner, GateBatch batch,
                                                core::ProviderError error, bool settle_batch) {
  if (settle_batch) co_await settle_batch_results(runner, std::move(batch));
  TurnResult failed(std::unexpect, TurnError::provider(error));
  core::DaemonEvent event(
      core::DaemonEvent::ModelError{runner->identity.prompt_id, std::move(error), runner->identity.subagent_handle});
  auto sent = co_await turn_runner_impl::send_event(runner, std::move(event));
  if (!sent) co_return GateTurnEnd{2, TurnResult(std::unexpect, std::move(sent.error()))};
  co_return GateTurnEnd{2, model_error_result(*runner, std::move(failed))};
}

rt::Task<GateTurnEnd> end_turn_on_shutdown(std::shared_ptr<TurnRunner> runner, GateBatch batch) {
  std::vector<core::ToolResult> pending = results_copy(batch);
  (void)co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, daemon_shutting_down_error(),
                                                        runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  TurnResult result = co_await finish_turn_with_outcome(runner);
  co_return GateTurnEnd{2, std::move(result)};
}

EscalationReason escalation_reason(permissions::ClassifierFallbackCause cause) {
  // Both enumerations follow the fallback reason codes 0 to 7.
  return static_cast<EscalationReason>(static_cast<std::uint8_t>(cause));
}

PermissionQuestionKind question_kind(const InterrogationReason& reason) {
  using K = PermissionQuestionKind;
  return std::visit(
      Overloaded{
          [](const InterrogationReason::StandardPermission& r) { return K{K::Standard{r.subject}}; },
          [](const InterrogationReason::HumanOnly& r) { return K{K::HumanOnly{r.opaque_shell_reason, r.subject}}; },
          [](const InterrogationReason::ClassifierFallback& r) {
            return K{K::Autonomous{escalation_reason(r.cause), r.subject}};
          },
          [](const InterrogationReason::ConsecutiveDenialCeiling& r) {
            return K{K::ClassifierDenialCeiling{r.max_consecutive_denials, r.current_denials, r.recent_reasons}};
          },
          [](const InterrogationReason::UnresolvedShellRedirect& r) {
            K::UnresolvedRedirects out;
            for (const auto& redirect : r.redirects)
              out.redirects.push_back(K::UnresolvedRedirect{redirect.requested, redirect.is_write, redirect.reason});
            return K{std::move(out)};
          },
      },
      reason.v);
}

std::uint8_t payload_kind(const InterrogationReason& reason) { return static_cast<std::uint8_t>(reason.v.index()); }

PermissionDenialReason denial_reason(const permissions::DenyReason& reason) {
  using R = PermissionDenialReason;
  using D = permissions::DenyReason;
  return std::visit(Overloaded{
                        [](const D::PermissionPolicy&) { return R{R::Policy{}}; },
                        [](const D::Classifier& d) { return R{R::Classifier{d.outcome, d.explanation}}; },
                        [](const D::ConsecutiveDenialCeiling& d) {
                          return R{R::CeilingReached{d.max_consecutive_denials, d.current_denials, d.recent_reasons}};
                        },
                    },
                    reason.v);
}

std::optional<core::PermissionClassifierUnsureReportV1> classifier_unsure_report_for_prompt(
    const PermissionQuestionKind& kind, std::string_view tool,
    const std::optional<permissions::CachedClassifierDecision>& cache) {
  if (!cache) return std::nullopt;
  const auto* autonomous = std::get_if<PermissionQuestionKind::Autonomous>(&kind.v);
  const bool undecided = autonomous && autonomous->escalation_reason == EscalationReason::ClassifierUndecided;
  const bool plain_tool_flow = std::holds_alternative<PermissionQuestionKind::Standard>(kind.v) && tool == "tool_flow";
  if (!undecided && !plain_tool_flow) return std::nullopt;
  return permissions::unsure_report(*cache);
}

void append_tool_flow_review_payload(std::string& question, std::string_view tool, const boost::json::value& input,
                                     const config::ToolFlowConfig& settings, ToolFlowReviewPayload review) {
  if (tool != "tool_flow" || review == nullptr) return;
  if (auto payload = review(input, settings)) {
    question += "\n\nReview payload: ";
    question += *payload;
  }
}

config::ToolFlowConfig tool_flow_settings(const TurnRunner& runner) {
  std::shared_ptr<const config::EffectiveConfig> config =
      runner.session.app ? runner.session.app->models.config.load() : runner.session.config;
  if (config && config->config.daemon) return config->config.daemon->tool_flow;
  return config::ToolFlowConfig{};
}

bool is_write_scope_tool(std::string_view tool) {
  return tool == "file_write" || tool == "file_edit_search_replace" || tool == "file_edit_hashline" ||
         tool == "patch_edit";
}

std::string deny_verdict_text(std::string_view tool, const permissions::DenyReason& reason,
                              const std::optional<allowed_paths::FilesystemAccessDecision>& filesystem_decision,
                              std::string_view tool_name_prefix, const std::filesystem::path& project_root,
                              std::optional<std::string> fallback_subject) {
  using D = permissions::DenyReason;
  const bool ceiling = std::holds_alternative<D::ConsecutiveDenialCeiling>(reason.v);
  if (is_write_scope_tool(tool) && filesystem_decision && filesystem_decision->grants && !ceiling) {
    const auto source = std::holds_alternative<D::Classifier>(reason.v) ? core::WriteScopeRefusalSource::Classifier
                                                                        : core::WriteScopeRefusalSource::Policy;
    std::string subject = filesystem_decision->grants->approval_subject().value_or(
        fallback_subject.value_or(std::string("requested path")));
    return core::format_write_scope_refusal(core::build_write_scope_refusal_report(source, false), subject,
                                            path_display(project_root));
  }
  return synthetic_denial_message(tool, denial_reason(reason), tool_name_prefix);
}

std::string developer_denial_text(std::string_view tool, const std::optional<allowed_paths::AllowedPathGrantSet>& paths,
                                  bool not_approved, const std::filesystem::path& project_root) {
  if (!paths) return fmt::format("tool '{}' denied by user", tool);
  const auto& entries = paths->entries();
  std::string subject = "requested path";
  if (entries.size() == 1) subject = path_display(entries.front().path);
  if (entries.size() > 1)
    subject = fmt::format("{} (+{} more filesystem paths)", path_display(entries.front().path), entries.size() - 1);
  const std::string root = path_display(project_root);
  if (is_write_scope_tool(tool))
    return core::format_write_scope_refusal(
        core::build_write_scope_refusal_report(core::WriteScopeRefusalSource::Operator, not_approved), subject, root);
  return fmt::format("tool '{}' denied by user; path outside session scope: {} (session project root: {})", tool,
                     subject, root);
}

std::string protection_denial_text(std::string_view tool, const std::vector<std::string>& reasons) {
  if (reasons.empty()) return fmt::format("tool '{}' denied by built-in protections", tool);
  return fmt::format("tool '{}' denied by built-in protections: {}", tool, reasons.front());
}

std::vector<base::log::Field> identity_fields(const TurnRunner& runner, std::string_view tool_name,
                                              std::string_view call_id) {
  std::vector<base::log::Field> fields;
  fields.emplace_back("session_id", runner.identity.session_id.as_str());
  fields.emplace_back("prompt_id", runner.identity.prompt_id.to_string());
  fields.emplace_back("subagent_handle", runner.identity.subagent_handle.value_or(""));
  fields.emplace_back("tool_name", tool_name);
  fields.emplace_back("call_id", call_id);
  return fields;
}

void log_monitor_evaluated(const TurnRunner& runner, const MonitorEvaluatedLog& line) {
  const auto level = line.outcome == "deny" ? base::log::Level::warn : base::log::Level::info;
  if (!base::log::enabled(level, kGateTarget)) return;
  std::vector<base::log::Field> fields = identity_fields(runner, line.tool_name, line.call_id);
  fields.emplace_back("event", "permission_monitor.evaluated");
  fields.emplace_back("outcome", line.outcome);
  if (line.source) fields.emplace_back("source", *line.source);
  if (line.kind) fields.emplace_back("kind", static_cast<std::uint64_t>(*line.kind));
  if (line.opaque_shell_reason) fields.emplace_back("opaque_shell_reason", *line.opaque_shell_reason);
  fields.emplace_back("evaluator_path_count", static_cast<std::uint64_t>(line.evaluator_path_count));
  if (line.classifier_outcome) fields.emplace_back("classifier_outcome", outcome_name(*line.classifier_outcome));
  base::log::emit(level, kGateTarget, "permission monitor evaluated", fields);
}

std::uint64_t epoch_seconds_now(const TurnRunner& runner) {
  const rt::UtcTime now = runner.entry.clock ? runner.entry.clock->utc_now() : rt::current_clock().utc_now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string_view outcome_name(core::ClassifierOutcome outcome) {
  switch (outcome) {
    case core::ClassifierOutcome::allow: return "allow";
    case core::ClassifierOutcome::unsure: return "unsure";
    case core::ClassifierOutcome::deny: return "deny";
  }
  return "unsure";
}

std::string_view risk_name(core::ClassifierRiskLevel risk) {
  switch (risk) {
    case core::ClassifierRiskLevel::low: return "low";
    case core::ClassifierRiskLevel::medium: return "medium";
    case core::ClassifierRiskLevel::high: return "high";
    case core::ClassifierRiskLevel::critical: return "critical";
  }
  return "medium";
}

std::string_view permissiveness_name(core::ClassifierPermissivenessLevel level) {
  switch (level) {
    case core::ClassifierPermissivenessLevel::unknown: return "unknown";
    case core::ClassifierPermissivenessLevel::low: return "low";
    case core::ClassifierPermissivenessLevel::medium: return "medium";
    case core::ClassifierPermissivenessLevel::high: return "high";
  }
  return "unknown";
}

}  // namespace ow::daemon::agent_loop::permission_gate
