#include "daemon/agent_loop/permissions/permission_prompts.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/tool/tool_output.hpp"
#include "core/tool/shell_tool_names.hpp"
#include "core/tool/tool_paths.hpp"
#include "daemon/permissions/permission_monitor/candidate_rules.hpp"

namespace ow::daemon::agent_loop {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// "{kind} tool '{tool}'" with the path forms of the three path-bearing kinds.
std::string path_question(std::string_view lead, std::string_view tool, const std::optional<std::string>& path_text) {
  if (!path_text) return fmt::format("Allow {}tool '{}'?", lead, tool);
  if (path_text->find('\n') != std::string::npos) return fmt::format("Allow {}tool '{}' on these paths?", lead, tool);
  return fmt::format("Allow {}tool '{}' on '{}'?", lead, tool, *path_text);
}

std::string join(const std::vector<std::string>& items, std::string_view prefix, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += prefix;
    out += items[i];
  }
  return out;
}

// The path text of the kinds that carry one.
const std::optional<std::string>* path_text_of(const PermissionQuestionKind& kind) {
  if (const auto* k = std::get_if<PermissionQuestionKind::Standard>(&kind.v)) return &k->path_text;
  if (const auto* k = std::get_if<PermissionQuestionKind::HumanOnly>(&kind.v)) return &k->path_text;
  if (const auto* k = std::get_if<PermissionQuestionKind::Autonomous>(&kind.v)) return &k->path_text;
  return nullptr;
}

std::optional<std::string> input_string(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

std::string json_string_literal(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

std::string_view escalation_reason_text(EscalationReason reason) {
  switch (reason) {
    case EscalationReason::ClassifierUnreachable:
    case EscalationReason::ClassifierConnectFailed:
      return "the permission model could not be reached";
    case EscalationReason::ClassifierNoResponse:
      return "the permission model could not be reached or failed to respond";
    case EscalationReason::ClassifierUnusableReply:
      return "the permission model's reply could not be used for a decision";
    case EscalationReason::ClassifierUndecided:
      return "the permission model could not decide";
    case EscalationReason::ClassifierTemporarilyUnavailable:
      return "the permission model is temporarily unavailable";
    case EscalationReason::ClassifierCircuitOpen:
      return "the permission model is unavailable after repeated failures";
    case EscalationReason::ClassifierDenied:
      return "the permission model denied this call, so the decision goes to a human";
  }
  return "the permission model could not be reached";
}

std::string interrogative_question(std::string_view tool, const PermissionQuestionKind& kind) {
  using K = PermissionQuestionKind;
  return std::visit(
      Overloaded{
          [&](const K::Standard& k) { return path_question("", tool, k.path_text); },
          [&](const K::HumanOnly& k) { return path_question("human-only ", tool, k.path_text); },
          [&](const K::Autonomous& k) {
            const std::string_view why = escalation_reason_text(k.escalation_reason);
            if (!k.path_text)
              return fmt::format("Allow autonomous tool '{}'? (This decision is reaching you because {}.)", tool, why);
            if (k.path_text->find('\n') != std::string::npos)
              return fmt::format("Allow autonomous tool '{}' on these paths?\n\nThis decision is reaching you because {}.",
                                 tool, why);
            return fmt::format("Allow autonomous tool '{}' on '{}'? (This decision is reaching you because {}.)", tool,
                               *k.path_text, why);
          },
          [&](const K::ClassifierDenialCeiling& k) {
            const std::string reasons = k.recent_reasons.empty() ? std::string("No classifier reasons were recorded.")
                                                                 : join(k.recent_reasons, "- ", "\n");
            return fmt::format(
                "The autonomous classifier denied tool '{}' {} consecutive time(s), reaching the configured limit of "
                "{}.\n\nRecent reasons:\n{}\n\nAllow this tool call anyway?",
                tool, k.consecutive, k.limit, reasons);
          },
          [&](const K::UnresolvedRedirects& k) {
            std::vector<std::string> lines;
            for (const auto& r : k.redirects)
              lines.push_back(fmt::format("- {} redirect target '{}' could not be resolved: {}", r.write ? "write" : "read",
                                          r.target, r.reason.description()));
            return fmt::format(
                "Allow tool '{}' anyway?\n\nA shell redirect target could not be resolved on the filesystem, so its real "
                "destination is unknown:\n{}\n\nFix the filesystem (or deny) and retry. Unresolvable redirects are "
                "never allowed through by rules, wildcard grants, or cached decisions.",
                tool, join(lines, "", "\n"));
          },
      },
      kind.v);
}

std::optional<std::string_view> interrogative_opaque_shell_reason(const PermissionQuestionKind& kind) {
  const auto* human = std::get_if<PermissionQuestionKind::HumanOnly>(&kind.v);
  if (human == nullptr || !human->opaque_reason) return std::nullopt;
  return permissions::description(*human->opaque_reason);
}

std::optional<core::PermissionCandidateRuleContext> permission_candidate_rule_context_with_project_path(
    std::string_view tool, const PermissionQuestionKind& kind, const boost::json::value& input,
    const std::filesystem::path& project_dir) {
  if (tool == "tool_flow") return std::nullopt;
  if (std::holds_alternative<PermissionQuestionKind::ClassifierDenialCeiling>(kind.v) ||
      std::holds_alternative<PermissionQuestionKind::UnresolvedRedirects>(kind.v))
    return std::nullopt;
  const auto* human = std::get_if<PermissionQuestionKind::HumanOnly>(&kind.v);
  if (human != nullptr && human->opaque_reason == permissions::OpaqueShellReason::DynamicChdirTarget)
    return std::nullopt;

  std::optional<core::PermissionCandidateRuleContext> context;
  const std::optional<std::string>* path_text = path_text_of(kind);
  if (path_text != nullptr && *path_text && core::is_shell_tool_name(tool)) {
    // A shell question's subject is its command, not a path below the project: resolved as a
    // path it would make a rule that never matches the command again.
    context = permissions::permission_candidate_rule_context_for_tool(tool, **path_text);
  } else if (path_text != nullptr && *path_text) {
    const std::string project = project_dir.string();
    context = permissions::permission_candidate_rule_context_for_path(
        tool, permissions::EvaluatorPath::from_raw(**path_text), std::optional<std::string_view>(project));
  } else {
    context = permissions::permission_candidate_rule_context_for_tool(tool, std::nullopt);
  }
  if (!context) return std::nullopt;
  const bool opaque = (human != nullptr && human->opaque_reason) ||
                      permissions::opaque_shell_reason_for_tool_input(tool, input).has_value();
  if (opaque) context->keep_targets.clear();
  context->default_target = core::PersistenceTarget::project_local;
  return context;
}

std::optional<core::PermissionCandidateRuleContext> protection_permission_candidate_rule_context(
    std::string_view tool, const boost::json::value& input) {
  std::optional<std::string> target;
  const bool shell = tool == "shell_exec" || tool == "shell_monitor";
  if (tool == "file_read" || tool == "file_read_hashline") {
    target = input_string(input, "path");
  } else if (tool == "grep") {
    auto paths = core::raw_path_strings(input);
    if (!paths.empty()) target = std::move(paths.front());
  } else if (shell) {
    target = input_string(input, "command");
  }
  if (!target) return std::nullopt;
  const std::string rule_name(permissions::permission_rule_name(tool));
  std::string subject_kind = shell ? "command" : "path";
  core::PermissionCandidateRuleContext context;
  context.candidate_rule_raw = fmt::format("allow tool '{}' on '{}'", rule_name, *target);
  context.candidate_rule_resolved_today = context.candidate_rule_raw;
  context.keep_targets = {core::PersistenceTarget::session, core::PersistenceTarget::project_local,
                          core::PersistenceTarget::project, core::PersistenceTarget::user_local,
                          core::PersistenceTarget::user};
  context.default_target = core::PersistenceTarget::project_local;
  context.floor_context = core::PermissionCandidateRuleFloorContext{rule_name, std::move(subject_kind), *target};
  return context;
}

std::string synthetic_denial_message(std::string_view tool, const PermissionDenialReason& reason,
                                     std::string_view tool_name_prefix) {
  const std::string name = core::tool_display_name(tool_name_prefix, tool);
  using R = PermissionDenialReason;
  return std::visit(
      Overloaded{
          [&](const R::Policy&) { return fmt::format("tool '{}' denied by permission policy", name); },
          [&](const R::Classifier& r) {
            if (!r.explanation) {
              const std::string_view outcome = r.outcome == core::ClassifierOutcome::allow    ? "Allow"
                                               : r.outcome == core::ClassifierOutcome::unsure ? "Unsure"
                                                                                              : "Deny";
              return fmt::format("tool '{}' denied by autonomous classifier: {}", name, outcome);
            }
            return fmt::format("tool '{}' denied by autonomous classifier (explanation: {})", name,
                               json_string_literal(*r.explanation));
          },
          [&](const R::CeilingReached& r) {
            const std::string reasons = r.recent_reasons.empty() ? std::string("none recorded")
                                                                 : join(r.recent_reasons, "", "; ");
            return fmt::format(
                "tool '{}' denied after {} consecutive classifier denial(s), meeting the ceiling of {}; recent "
                "reasons: {}",
                name, r.consecutive, r.limit, reasons);
          },
      },
      reason.v);
}

void record_classifier_denial(ClassifierDenialState& state, std::string reason) {
  if (state.consecutive != std::numeric_limits<std::uint32_t>::max()) ++state.consecutive;
  state.recent_reasons.push_back(std::move(reason));
  while (state.recent_reasons.size() > kMaxRecentClassifierReasons) state.recent_reasons.pop_front();
}

void reset_classifier_denials(ClassifierDenialState& state) {
  state.consecutive = 0;
  state.recent_reasons.clear();
}

bool tool_success_resets_classifier_denials(std::string_view tool) { return tool != "subagent"; }

}  // namespace ow::daemon::agent_loop
