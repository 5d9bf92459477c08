#include "daemon/permissions/permission_monitor/evaluation.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "daemon/permissions/permission_monitor/candidate_rules.hpp"
#include "daemon/permissions/permission_monitor/tool_paths.hpp"
#include "daemon/permissions/shell_requirements.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"

namespace ow::daemon::permissions {
namespace {

const boost::json::string* string_member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

bool is_path_subject(const MonitorSubject& subject) {
  const auto* object = subject.value.if_object();
  return object && object->size() == 1 && object->contains("path");
}

// cd or pushd into one fixed directory (or `command`/`builtin` running one): judged by the
// filesystem rules, so the tool rules only count when one names it.
bool is_directory_change(const MonitorSubject& subject) {
  const auto* executable = string_member(subject.value, "executable");
  if (!executable) return false;
  const auto* object = subject.value.if_object();
  if (*executable == "cd" || *executable == "pushd") {
    const auto* sub = object->if_contains("subcommand");
    const auto* flags = object->if_contains("flags_present");
    const bool one_sub = sub && sub->is_array() && sub->get_array().size() == 1;
    const bool no_flags = !flags || (flags->is_array() && flags->get_array().empty());
    return one_sub && no_flags;
  }
  if (*executable == "command" || *executable == "builtin") {
    const auto* command = string_member(subject.value, "command");
    if (!command) return false;
    auto chdir = parse_shell_chdir_requirements(std::string_view(*command));
    return !chdir.paths.empty() && !chdir.stop_reason;
  }
  return false;
}

struct JudgedSubject {
  const MonitorSubject* subject;
  MatchedPermissionRules matches;
  PermissionVerdict verdict;
  std::optional<std::string> display;
};

bool has_verdict(const MatchedPermissionRules& matches, PermissionVerdict verdict) {
  return std::any_of(matches.rules.begin(), matches.rules.end(), [&](const auto& m) { return m.verdict() == verdict; });
}

PermissionVerdict at_least_ask(PermissionVerdict verdict) {
  return severity(verdict) >= severity(PermissionVerdict::Ask) ? verdict : PermissionVerdict::Ask;
}

std::vector<std::string> messages_for(const std::vector<JudgedSubject>& judged, PermissionVerdict verdict) {
  std::vector<std::string> out;
  for (const auto& j : judged)
    for (const auto& m : j.matches.rules)
      if (m.verdict() == verdict && m.message() && std::find(out.begin(), out.end(), *m.message()) == out.end())
        out.push_back(*m.message());
  return out;
}

}  // namespace

std::vector<MonitorSubject> monitor_subjects(const MonitorToolCall& call, std::optional<std::string_view> working_directory,
                                             const config::Environment& env,
                                             const std::vector<ShellCommandRequirements>* shell) {
  std::vector<MonitorSubject> out;
  const std::string_view tool = call.tool_name;
  if (canonical_permission_tool_name(tool) == "shell_exec") {
    std::vector<ShellCommandRequirements> parsed;
    if (!shell) {
      parsed = shell_command_requirements(call.input, working_directory);
      shell = &parsed;
    }
    for (const auto& [command, chdir, redirects] : *shell) {
      const std::size_t first = out.size();
      for (auto& subject : parse_shell_command_subjects(command))
        out.push_back(MonitorSubject{boost::json::value(subject.to_evaluator_input()), subject.opaque_reason, false});
      auto add_reason = [&](std::optional<OpaqueShellReason> reason) {
        if (!reason) return;
        for (std::size_t i = first; i < out.size(); ++i)
          if (out[i].opaque_reason == reason) return;
        boost::json::object object;
        object["command"] = command;
        out.push_back(MonitorSubject{boost::json::value(std::move(object)), reason, false});
      };
      add_reason(chdir.stop_reason);
      add_reason(redirects.stop_reason);
    }
    return out;
  }
  if (tool == "web_fetch") {
    out.push_back(MonitorSubject{call.input, std::nullopt, false});
    return out;
  }
  if (is_flag_important_remove(tool, call.input)) return out;
  if (tool_path_argument(tool)) {
    for (const auto& group : path_groups(call, working_directory, env))
      for (const auto& pair : group) {
        boost::json::object raw;
        raw["path"] = pair.raw;
        out.push_back(MonitorSubject{boost::json::value(std::move(raw)), std::nullopt, pair.resolved_target});
        if (pair.expanded) {
          boost::json::object expanded;
          expanded["path"] = *pair.expanded;
          out.push_back(MonitorSubject{boost::json::value(std::move(expanded)), std::nullopt, pair.resolved_target});
        }
      }
    return out;
  }
  out.push_back(MonitorSubject{call.input, std::nullopt, false});
  return out;
}

std::optional<std::string> subject_display_text(const MonitorSubject& subject, bool shell) {
  if (shell) {
    const auto* executable = string_member(subject.value, "executable");
    if (!executable) return std::nullopt;
    std::string text(*executable);
    const auto* object = subject.value.if_object();
    if (const auto* tokens = object->if_contains("command_tokens"); tokens && tokens->is_array() &&
                                                                     tokens->get_array().size() > 1)
      if (const auto* second = tokens->get_array()[1].if_string()) text.append(" ").append(second->data(), second->size());
    return text;
  }
  for (std::string_view key : {"path", "command", "url", "model"})
    if (const auto* s = string_member(subject.value, key)) return std::string(*s);
  return std::nullopt;
}

bool evaluator_has_policy(const PermissionEvaluator& evaluator) {
  return !evaluator.rules().empty() || evaluator.default_verdict() != PermissionVerdict::Allow;
}

MonitorEvaluation evaluate_tool_call(const MonitorContext& context, const MonitorToolCall& call) {
  const auto& evaluator = context.permission_evaluator;
  const auto& env = context.filesystem_evaluator.environment();
  const std::string_view tool = call.tool_name;
  const bool shell = canonical_permission_tool_name(tool) == "shell_exec";
  const auto requirements =
      shell ? shell_command_requirements(call.input, context.working_directory) : std::vector<ShellCommandRequirements>{};
  const auto subjects = monitor_subjects(call, context.working_directory, env, &requirements);

  const auto tool_rules = evaluator.rules_for_tool(tool);
  std::vector<JudgedSubject> judged;
  judged.reserve(subjects.size());
  for (const auto& subject : subjects) {
    auto matches = evaluator.matches_among(tool_rules, subject.value);
    PermissionVerdict verdict;
    if (shell && is_directory_change(subject))
      verdict = matches.empty() ? PermissionVerdict::Allow : matches.resolved_verdict(PermissionVerdict::Ask);
    else if (tool == "switch_facet")
      verdict = PermissionVerdict::Allow;
    else
      verdict = matches.resolved_verdict(evaluator.default_verdict());
    auto display = subject_display_text(subject, shell);
    judged.push_back(JudgedSubject{&subject, std::move(matches), verdict, std::move(display)});
  }

  // The aggregate verdict over all subjects.
  PermissionVerdict aggregate;
  if (judged.empty()) {
    aggregate = tool == "switch_facet"
                    ? PermissionVerdict::Allow
                    : evaluator.evaluate_with_matches(tool, boost::json::value()).resolved_verdict(evaluator.default_verdict());
  } else {
    const bool all_paths = std::all_of(subjects.begin(), subjects.end(), is_path_subject);
    bool path_allow = false;
    if (all_paths) {
      bool some_allow = false, some_other = false;
      for (const auto& j : judged) {
        if (!j.subject->resolved_target && has_verdict(j.matches, PermissionVerdict::Allow)) some_allow = true;
        for (const auto& m : j.matches.rules)
          if (m.verdict() != PermissionVerdict::Allow) some_other = true;
      }
      path_allow = some_allow && !some_other;
    }
    if (path_allow) {
      aggregate = PermissionVerdict::Allow;
    } else {
      aggregate = judged.front().verdict;
      for (const auto& j : judged)
        if (severity(j.verdict) > severity(aggregate)) aggregate = j.verdict;
    }
  }

  MonitorEvaluation e;
  bool any_allow_match = false;
  for (const auto& j : judged)
    for (const auto& m : j.matches.rules)
      if (m.verdict() == PermissionVerdict::Allow) {
        any_allow_match = true;
        if (!e.rule_allow_source) e.rule_allow_source = m.source();
      }
  e.explicit_allow = evaluator_has_policy(evaluator) && aggregate == PermissionVerdict::Allow && any_allow_match;
  for (const auto& j : judged)
    if (!j.subject->opaque_reason && j.verdict == PermissionVerdict::Ask)
      for (const auto& m : j.matches.rules)
        if (m.verdict() == PermissionVerdict::Ask && std::holds_alternative<RuleSource::UserConfig>(m.source().v))
          e.user_config_ask_rule_matched = true;

  auto null_input_allowed = [&] {
    return evaluator.evaluate(tool, boost::json::value()) == PermissionVerdict::Allow;
  };
  auto end_with_deny = [&](const JudgedSubject& j) {
    e.verdict = PermissionVerdict::Deny;
    e.rule_messages = messages_for(judged, PermissionVerdict::Deny);
    e.subject = j.display;
    e.candidate_rule.reset();
    e.opaque_reason.reset();
    return e;
  };

  PermissionVerdict rule_verdict = aggregate;
  std::optional<std::string> rule_subject;
  if (context.approved_subjects.empty()) {
    for (const auto& j : judged)
      if (j.subject->opaque_reason && j.verdict == PermissionVerdict::Deny) return end_with_deny(j);
    bool opaque_met = false;
    if (shell) {
      const JudgedSubject* last_opaque = nullptr;
      const JudgedSubject* first_blocked = nullptr;
      for (const auto& j : judged) {
        if (j.subject->opaque_reason) {
          opaque_met = true;
          last_opaque = &j;
          if (j.subject->opaque_reason == OpaqueShellReason::DynamicChdirTarget)
            e.opaque_reason = OpaqueShellReason::DynamicChdirTarget;
          continue;
        }
        if (j.verdict != PermissionVerdict::Allow) {
          first_blocked = &j;
          break;
        }
      }
      if (last_opaque)
        rule_subject = last_opaque->display;
      else if (first_blocked)
        rule_subject = first_blocked->display;
    } else {
      for (const auto& j : judged)
        if (j.display) {
          rule_subject = j.display;
          break;
        }
    }
    if (opaque_met && !null_input_allowed()) rule_verdict = at_least_ask(rule_verdict);
  } else {
    const JudgedSubject* first_analysable = nullptr;
    const JudgedSubject* first_opaque = nullptr;
    bool raise = false;
    for (const auto& j : judged) {
      if (j.verdict == PermissionVerdict::Deny) return end_with_deny(j);
      if (!j.subject->opaque_reason && j.verdict == PermissionVerdict::Allow) continue;
      if (j.display && context.approved_subjects.contains(*j.display)) {
        e.pending_approval = true;
        continue;
      }
      if (j.subject->opaque_reason) {
        if (!first_opaque) first_opaque = &j;
        if (j.subject->opaque_reason == OpaqueShellReason::DynamicChdirTarget)
          e.opaque_reason = OpaqueShellReason::DynamicChdirTarget;
        raise = true;
      } else if (!first_analysable) {
        first_analysable = &j;
      }
    }
    rule_verdict = first_analysable ? first_analysable->verdict : PermissionVerdict::Allow;
    if (raise && !null_input_allowed()) rule_verdict = at_least_ask(rule_verdict);
    if (first_opaque)
      rule_subject = first_opaque->display;
    else if (first_analysable)
      rule_subject = first_analysable->display;
  }

  auto fs = filesystem_verdict(call, context, context.approved_subjects, &requirements);
  if (!fs) {
    e.verdict = rule_verdict;
    e.subject = rule_subject;
  } else {
    e.unresolved_redirects = fs->unresolved_redirects;
    e.filesystem_allow_source = fs->filesystem_allow_source;
    if (e.opaque_reason == OpaqueShellReason::DynamicChdirTarget) {
      if (rule_verdict == PermissionVerdict::Deny || fs->verdict == PermissionVerdict::Deny)
        e.verdict = PermissionVerdict::Deny;
      else
        e.verdict = rule_verdict != PermissionVerdict::Allow ? rule_verdict : fs->verdict;
      e.subject = rule_subject ? rule_subject : fs->subject;
    } else if (severity(fs->verdict) > severity(rule_verdict) ||
               (severity(fs->verdict) == severity(rule_verdict) && fs->candidate_rule)) {
      e.verdict = fs->verdict;
      e.subject = fs->subject;
      e.candidate_rule = fs->candidate_rule;
    } else {
      e.verdict = rule_verdict;
      e.subject = rule_subject ? rule_subject : fs->subject;
    }
  }
  if (patch_names_no_path(call)) e.verdict = at_least_ask(e.verdict);
  if (e.verdict == PermissionVerdict::Allow || e.verdict == PermissionVerdict::Deny)
    e.rule_messages = messages_for(judged, e.verdict);
  return e;
}

bool has_explicit_tool_allow(const MonitorToolCall& call, const PermissionEvaluator& evaluator,
                             std::string_view working_directory) {
  if (evaluator.rules().empty() && evaluator.default_verdict() == PermissionVerdict::Allow) return false;
  FilesystemEvaluator no_filesystem_rules;
  no_filesystem_rules.set_environment(evaluator.environment());
  const MonitorContext context{std::nullopt, core::PermissionMonitor{}, evaluator, {}, {}, no_filesystem_rules,
                               std::nullopt, std::string(working_directory), std::nullopt};
  return evaluate_tool_call(context, call).explicit_allow;
}

bool all_approval_groups_approved(const MonitorContext& context, const MonitorToolCall& call,
                                  const MonitorEvaluation& evaluation) {
  const auto& env = context.filesystem_evaluator.environment();
  const auto& approved = context.approved_subjects;
  std::vector<std::vector<std::string>> groups;
  auto subject_of = [](const std::optional<core::PermissionCandidateRuleContext>& c) -> std::optional<std::string> {
    if (c && c->floor_context.subject) return c->floor_context.subject;
    return std::nullopt;
  };
  const std::string_view tool = call.tool_name;
  const std::string cwd = context.working_directory;
  if (tool == "glob" || tool == "grep") {
    if (call.paths.empty()) {
      for (const auto& s : raw_path_strings(call.input)) {
        std::vector<std::string> group;
        if (auto subject = subject_of(permission_candidate_rule_context_for_tool(tool, s, env))) group.push_back(*subject);
        groups.push_back(std::move(group));
      }
    } else {
      for (const auto& pair : call.paths) {
        std::vector<std::string> group;
        if (auto subject = subject_of(permission_candidate_rule_context_for_path(tool, pair, cwd, env)))
          group.push_back(*subject);
        groups.push_back(std::move(group));
      }
    }
  } else {
    for (const auto& pair : call.paths) {
      std::vector<std::string> group{pair.raw};
      if (pair.expanded) group.push_back(*pair.expanded);
      if (auto subject = subject_of(permission_candidate_rule_context_for_path(tool, pair, cwd, env)))
        group.push_back(*subject);
      groups.push_back(std::move(group));
    }
    if (!tool_path_argument(tool)) {
      const bool shell = canonical_permission_tool_name(tool) == "shell_exec";
      for (const auto& subject : monitor_subjects(call, cwd, env)) {
        auto display = subject_display_text(subject, shell);
        if (!display) continue;
        std::vector<std::string> group{*display};
        if (auto s = subject_of(permission_candidate_rule_context_for_tool(tool, *display, env))) group.push_back(*s);
        groups.push_back(std::move(group));
      }
    }
    if (!evaluation.unresolved_redirects.empty()) return false;
    auto requests = filesystem_requests(call, cwd, context.redirect_context, env);
    if (!requests.unresolved.empty()) return false;
    for (const auto& request : requests.requests) {
      if (request.spellings.empty()) {
        std::vector<std::string> group;
        if (auto s = subject_of(request.candidate_rule)) group.push_back(*s);
        groups.push_back(std::move(group));
        continue;
      }
      for (std::size_t i = 0; i < request.spellings.size(); ++i) {
        const auto& pair = request.spellings[i];
        std::vector<std::string> group{pair.raw};
        if (pair.expanded) group.push_back(*pair.expanded);
        if (auto s = subject_of(permission_candidate_rule_context_for_path(tool, pair, cwd, env))) group.push_back(*s);
        if (i == 0)
          if (auto s = subject_of(request.candidate_rule)) group.push_back(*s);
        groups.push_back(std::move(group));
      }
    }
  }
  if (groups.empty()) return false;
  return std::all_of(groups.begin(), groups.end(), [&](const auto& group) {
    return std::any_of(group.begin(), group.end(), [&](const auto& key) { return approved.contains(key); });
  });
}

}  // namespace ow::daemon::permissions
