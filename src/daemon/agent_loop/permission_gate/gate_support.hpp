// The pieces the permission gate and its classifier consultation share: the batch they answer
// into, the two ways they end a turn (cancelled, or with a model error), the texts they answer
// a refused call with, and the translation of the monitor's questions into the question kinds
// the developer is shown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "config/daemon.hpp"
#include "core/content/content_block.hpp"
#include "core/error/provider_error.hpp"
#include "core/tool/tool_result.hpp"
#include "core/wire/classifier_report.hpp"
#include "daemon/agent_loop/permissions/permission_prompts.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/permissions/permission_monitor/monitor_types.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::permission_gate {

using turn_runner::TurnRunner;

inline constexpr std::string_view kGateTarget = "ostrawind_daemon::agent_loop::tool_execution";

// The batch the gate answers into: the model's tool uses (for the cancelled results of a turn
// that ends inside the gate) and the driver's result list, which must outlive the gate.
struct GateBatch {
  std::vector<core::ContentBlock::ToolUse> tool_uses;
  std::vector<core::ToolResult>* results = nullptr;
};

// A turn that ended inside the gate: 2 with the turn-finishing step's result; 1 when the
// permission wait finished it on shutdown and no result is attached.
struct GateTurnEnd {
  std::uint8_t code = 2;
  std::optional<TurnResult> result;
};

// Appends the call's error result and emits its tool_result event.
rt::Task<std::expected<void, TurnError>> answer_call(std::shared_ptr<TurnRunner> runner, GateBatch batch,
                                                     std::string call_id, std::string text);

// Cancelled results for every tool use still without one, persisted, then the cancelled turn.
rt::Task<GateTurnEnd> end_turn_cancelled(std::shared_ptr<TurnRunner> runner, GateBatch batch);
// The model_error event and its turn result; with `settle_batch` the batch's cancelled results
// are persisted first.
rt::Task<GateTurnEnd> end_turn_with_model_error(std::shared_ptr<TurnRunner> runner, GateBatch batch,
                                                core::ProviderError error, bool settle_batch);
// Results persisted, the "daemon shutting down" model_error, the shutdown outcome.
rt::Task<GateTurnEnd> end_turn_on_shutdown(std::shared_ptr<TurnRunner> runner, GateBatch batch);

// The question kind a monitor interrogation is shown as, and its payload kind code (0 plain,
// 1 human-only, 2 classifier fallback, 3 denial ceiling, 4 unresolved redirect).
PermissionQuestionKind question_kind(const permissions::InterrogationReason& reason);
std::uint8_t payload_kind(const permissions::InterrogationReason& reason);
EscalationReason escalation_reason(permissions::ClassifierFallbackCause cause);
PermissionDenialReason denial_reason(const permissions::DenyReason& reason);

// The unsure report shown with a question that follows a cached unsure decision: an autonomous
// question because the model could not decide, or a plain question about tool_flow.
std::optional<core::PermissionClassifierUnsureReportV1> classifier_unsure_report_for_prompt(
    const PermissionQuestionKind& kind, std::string_view tool,
    const std::optional<permissions::CachedClassifierDecision>& cache);

// The review payload of a tool_flow call under the session's tool-flow settings; none until the
// scripted tool flow can describe one.
using ToolFlowReviewPayload = std::optional<std::string> (*)(const boost::json::value& input,
                                                             const config::ToolFlowConfig& settings);
void append_tool_flow_review_payload(std::string& question, std::string_view tool, const boost::json::value& input,
                                     const config::ToolFlowConfig& settings, ToolFlowReviewPayload review = nullptr);
// The session's tool-flow settings, else their defaults.
config::ToolFlowConfig tool_flow_settings(const TurnRunner& runner);

bool is_write_scope_tool(std::string_view tool);

// A refused call's text: a write-scope refusal for the write tools whose paths need approval
// (subject: the grant set's, else `fallback_subject`, else "requested path"), otherwise the
// synthetic denial.
std::string deny_verdict_text(std::string_view tool, const permissions::DenyReason& reason,
                              const std::optional<allowed_paths::FilesystemAccessDecision>& filesystem_decision,
                              std::string_view tool_name_prefix, const std::filesystem::path& project_root,
                              std::optional<std::string> fallback_subject = std::nullopt);

// The developer's refusal of a call: "tool '{}' denied by user" without paths; with them the
// write-scope refusal of the write tools or the path-outside-scope text of the rest.
std::string developer_denial_text(std::string_view tool, const std::optional<allowed_paths::AllowedPathGrantSet>& paths,
                                  bool not_approved, const std::filesystem::path& project_root);

// "tool '{}' denied by built-in protections: {}" with the first reason only.
std::string protection_denial_text(std::string_view tool, const std::vector<std::string>& reasons);

// One "permission monitor evaluated" line (warn for a deny, info otherwise).
struct MonitorEvaluatedLog {
  std::string_view tool_name;
  std::string_view call_id;
  std::string_view outcome;                     // allow, deny, interrogate, consult_classifier
  std::optional<std::string> source;            // the allow or deny source
  std::optional<std::uint8_t> kind;             // an interrogation's payload kind
  std::optional<std::string_view> opaque_shell_reason;
  std::size_t evaluator_path_count = 0;
  std::optional<core::ClassifierOutcome> classifier_outcome;
};
void log_monitor_evaluated(const TurnRunner& runner, const MonitorEvaluatedLog& line);
// The session, prompt and sub-agent fields every classifier line carries.
std::vector<base::log::Field> identity_fields(const TurnRunner& runner, std::string_view tool_name,
                                              std::string_view call_id);

// Whole seconds since the epoch on the runner's clock; a time before the epoch counts as 0.
std::uint64_t epoch_seconds_now(const TurnRunner& runner);

std::string_view outcome_name(core::ClassifierOutcome outcome);
std::string_view risk_name(core::ClassifierRiskLevel risk);
std::string_view permissiveness_name(core::ClassifierPermissivenessLevel level);

}  // namespace ow::daemon::agent_loop::permission_gate
