#include "daemon/permissions/permission_monitor/monitor.hpp"

#include "daemon/permissions/permission_monitor/candidate_rules.hpp"
#include "daemon/permissions/permission_monitor/evaluation.hpp"
#include "daemon/permissions/permission_monitor/tool_paths.hpp"

namespace ow::daemon::permissions {
namespace {

using Resolution = MonitorResolution;

// bypass and bypass_plus carry no grants: a decision that needs no approval when there was one.
std::optional<allowed_paths::FilesystemAccessDecision> carried_without_grants(const MonitorContext& context) {
  if (!context.filesystem_decision) return std::nullopt;
  return allowed_paths::FilesystemAccessDecision{};
}

bool decision_needs_no_approval(const MonitorContext& context) {
  return !context.filesystem_decision || !context.filesystem_decision->grants;
}

}  // namespace

std::optional<std::string> InterrogationReason::subject() const {
  return std::visit(
      [](const auto& r) -> std::optional<std::string> {
        if constexpr (requires { r.subject; })
          return r.subject;
        else
          return std::nullopt;
      },
      v);
}

std::string_view MonitorResolution::label() const {
  switch (v.index()) {
    case 0: return "allow";
    case 1: return "deny";
    case 2: return "interrogate";
    default: return "consult_classifier";
  }
}

CachedClassifierDecision decided_classifier_decision(std::string explanation, core::ClassifierOutcome outcome,
                                                     core::ClassifierRiskLevel risk,
                                                     core::ClassifierPermissivenessLevel permissiveness) {
  return CachedClassifierDecision{CachedClassifierDecision::Decided{std::move(explanation), outcome, risk, permissiveness}};
}

std::optional<core::PermissionClassifierUnsureReportV1> unsure_report(const CachedClassifierDecision& decision) {
  const auto* decided = std::get_if<CachedClassifierDecision::Decided>(&decision.v);
  if (!decided || decided->outcome != core::ClassifierOutcome::unsure) return std::nullopt;
  auto explanation = core::ClassifierExplanation::make(decided->explanation);
  if (!explanation) return std::nullopt;
  return core::PermissionClassifierUnsureReportV1::make(decided->risk_level, decided->user_permissiveness_level,
                                                        std::move(*explanation));
}

MonitorResolution PermissionMonitorRuntime::resolve(const MonitorContext& context, const MonitorToolCall& call) {
  const std::string id(call.tool_use_id);
  const std::string name(call.tool_name);
  const auto& mode = context.monitor.v;

  if (std::holds_alternative<core::PermissionMonitor::Bypass>(mode))
    return {Resolution::Allow{id, name, {}, carried_without_grants(context), AllowSource{AllowSource::Bypass{}}}};

  MonitorEvaluation e = evaluate_tool_call(context, call);
  if (e.verdict == PermissionVerdict::Deny)
    return {Resolution::Deny{id, name, std::move(e.rule_messages),
                             DenyReason{DenyReason::PermissionPolicy{PermissionVerdict::Deny}}}};
  if (std::holds_alternative<core::PermissionMonitor::BypassPlus>(mode))
    return {Resolution::Allow{id, name, std::move(e.rule_messages), carried_without_grants(context),
                              AllowSource{AllowSource::Bypass{}}}};

  const bool autonomous = std::holds_alternative<core::PermissionMonitor::Autonomous>(mode);
  std::optional<std::string> subject = e.subject;
  if (context.filesystem_decision && context.filesystem_decision->grants)
    if (auto s = context.filesystem_decision->approval_subject()) subject = std::move(s);

  auto interrogate = [&](InterrogationReason reason, bool with_candidate = true) {
    return Resolution{Resolution::Interrogate{id, name, context.filesystem_decision, std::move(reason),
                                              with_candidate ? e.candidate_rule : std::nullopt}};
  };
  auto allow = [&](AllowSource source, bool with_messages = true) {
    return Resolution{Resolution::Allow{id, name, with_messages ? e.rule_messages : std::vector<std::string>{},
                                        context.filesystem_decision, std::move(source)}};
  };
  auto evaluation_source = [&]() -> AllowSource {
    if (e.pending_approval) return {AllowSource::PendingApproval{}};
    if (e.rule_allow_source) return {AllowSource::ExplicitRule{*e.rule_allow_source}};
    if (e.filesystem_allow_source) return {AllowSource::ExplicitRule{*e.filesystem_allow_source}};
    return {AllowSource::Builtin{}};
  };
  auto standard_permission = [&](PermissionVerdict verdict) {
    return interrogate(InterrogationReason{InterrogationReason::StandardPermission{verdict, subject}});
  };

  // An unreadable patch names no path to judge; "no path" must never read as "touches nothing".
  if (patch_names_no_path(call)) {
    if (autonomous) return interrogate(InterrogationReason{InterrogationReason::HumanOnly{subject, std::nullopt}}, false);
    return standard_permission(PermissionVerdict::Ask);
  }
  if (!e.unresolved_redirects.empty())
    return interrogate(InterrogationReason{InterrogationReason::UnresolvedShellRedirect{e.unresolved_redirects}}, false);
  if (e.opaque_reason)
    return interrogate(InterrogationReason{InterrogationReason::HumanOnly{subject, e.opaque_reason}}, false);

  const auto plan = plan_directory_for_read(call, context);
  const bool inside = plan && target_inside_plan_directory(call, context, plan);
  if (plan) {
    if ((!inside || e.user_config_ask_rule_matched) && any_path_approved(call, context))
      return allow(AllowSource{AllowSource::PendingApproval{}});
    if (e.user_config_ask_rule_matched) return standard_permission(PermissionVerdict::Ask);
    if (!autonomous && !inside) return standard_permission(PermissionVerdict::Ask);
  }

  if (!autonomous) {
    if (read_fast_path_applies(call, context)) return allow(AllowSource{AllowSource::ReadFastPath{}}, false);
    if (e.verdict == PermissionVerdict::Ask || e.verdict == PermissionVerdict::AskUnlessAllowed)
      return standard_permission(e.verdict);
    return allow(evaluation_source());
  }

  const auto& settings = std::get<core::PermissionMonitor::Autonomous>(mode);
  if (context.cached_decision) {
    if (const auto* decided = std::get_if<CachedClassifierDecision::Decided>(&context.cached_decision->v)) {
      if (decided->outcome == core::ClassifierOutcome::allow) return allow(AllowSource{AllowSource::CachedClassifierAllow{}});
      if (decided->outcome == core::ClassifierOutcome::deny) {
        if (is_readonly_filesystem_tool(call.tool_name, call.input) || e.explicit_allow) {
          if (any_path_approved(call, context)) return allow(AllowSource{AllowSource::PendingApproval{}});
          return interrogate(InterrogationReason{
              InterrogationReason::ClassifierFallback{subject, ClassifierFallbackCause::DenyEscalation}});
        }
        return {Resolution::Deny{id, name, {},
                                 DenyReason{DenyReason::Classifier{core::ClassifierOutcome::deny, decided->explanation}}}};
      }
    }
    if (call.tool_name == "tool_flow") return standard_permission(e.verdict);
    if (all_approval_groups_approved(context, call, e)) return allow(AllowSource{AllowSource::PendingApproval{}});
    const auto* fallback = std::get_if<CachedClassifierDecision::Fallback>(&context.cached_decision->v);
    const auto cause = fallback ? fallback->cause : ClassifierFallbackCause::ModelUnsure;
    return interrogate(InterrogationReason{InterrogationReason::ClassifierFallback{subject, cause}});
  }

  const bool plan_ok = inside || !plan;
  if (plan_ok && read_fast_path_applies(call, context)) return allow(AllowSource{AllowSource::ReadFastPath{}}, false);
  if (e.verdict == PermissionVerdict::Allow && evaluator_has_policy(context.permission_evaluator) &&
      decision_needs_no_approval(context) && plan_ok)
    return allow(evaluation_source());
  if (context.denial_state.current_denials < settings.max_consecutive_denials) {
    if (decision_needs_no_approval(context) || (plan && !inside)) {
      auto candidate = e.candidate_rule ? e.candidate_rule
                                        : permission_candidate_rule_context_for_tool(
                                              call.tool_name, e.subject, context.filesystem_evaluator.environment());
      return {Resolution::ConsultClassifier{id, name, settings.classifier_rules, settings.classifier_model, call.input,
                                            std::move(candidate)}};
    }
    if (all_approval_groups_approved(context, call, e)) return allow(AllowSource{AllowSource::PendingApproval{}});
    return interrogate(InterrogationReason{InterrogationReason::HumanOnly{subject, std::nullopt}});
  }
  std::vector<std::string> reasons(context.denial_state.recent_reasons.begin(), context.denial_state.recent_reasons.end());
  return interrogate(InterrogationReason{InterrogationReason::ConsecutiveDenialCeiling{
                         settings.max_consecutive_denials, context.denial_state.current_denials, std::move(reasons)}},
                     false);
}

}  // namespace ow::daemon::permissions
