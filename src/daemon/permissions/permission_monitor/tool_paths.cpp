#include "daemon/permissions/permission_monitor/tool_paths.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "core/path/path_expansion.hpp"
#include "daemon/permissions/permission_monitor/candidate_rules.hpp"
#include "daemon/permissions/shell_requirements.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"
#include "v4a/parser.hpp"

namespace ow::daemon::permissions {
namespace {

using config::FilesystemAccessSet;
using config::FilesystemCapability;

std::optional<std::string_view> string_member(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

std::string expand_home(std::string_view text, const config::Environment& env) {
  if (!text.starts_with('~')) return std::string(text);
  auto home = env.var("HOME");
  return core::expand_home_prefix_with(text, home ? std::optional<std::string_view>(*home) : std::nullopt);
}

void push_unique(std::vector<EvaluatorPath>& group, EvaluatorPath path) {
  if (std::find(group.begin(), group.end(), path) == group.end()) group.push_back(std::move(path));
}

void append_spellings(std::vector<EvaluatorPath>& group, std::string_view path,
                      std::optional<std::string_view> working_directory, const config::Environment& env) {
  for (auto& s : path_spellings(path, working_directory, env)) push_unique(group, std::move(s));
}

std::vector<std::string_view> texts_of(const EvaluatorPath& pair) {
  std::vector<std::string_view> out{pair.raw};
  if (pair.expanded) out.push_back(*pair.expanded);
  return out;
}

bool has_verdict_rule(const MatchedFilesystemRules& matches, PermissionVerdict verdict) {
  return std::any_of(matches.rules.begin(), matches.rules.end(), [&](const auto& m) { return m.verdict() == verdict; });
}

bool contains(const std::set<std::string, std::less<>>& set, std::string_view text) { return set.find(text) != set.end(); }

std::string_view request_kind(const FilesystemAccessSet& access, std::string_view tool) {
  if (access == FilesystemAccessSet::one(FilesystemCapability::chdir)) return "filesystem_chdir";
  return tool;
}

}  // namespace

std::optional<FilesystemAccessSet> filesystem_access_for_tool(std::string_view tool, const boost::json::value& input) {
  if (is_flag_important_remove(tool, input)) return std::nullopt;
  if (tool == "file_write" || tool == "scratch_file_write") return FilesystemAccessSet::one(FilesystemCapability::write);
  if (tool == "file_delete" || tool == "file_edit_search_replace" || tool == "file_edit_hashline" ||
      tool == "patch_edit" || tool == "scratch_file_edit_search_replace" || tool == "scratch_file_edit_hashline" ||
      tool == "scratch_patch_edit")
    return FilesystemAccessSet::read_write();
  if (tool == "file_read" || tool == "file_read_hashline" || tool == "flag_important" || tool == "glob" ||
      tool == "grep" || tool == "scratch_file_read" || tool == "scratch_file_read_hashline")
    return FilesystemAccessSet::one(FilesystemCapability::read);
  if (tool == "pushd") return FilesystemAccessSet::one(FilesystemCapability::chdir);
  if (tool == "subagent")
    return string_member(input, "cwd") ? std::optional(FilesystemAccessSet::one(FilesystemCapability::chdir))
                                       : std::nullopt;
  if (tool == "lsp") {
    const auto* object = input.if_object();
    const auto* apply = object ? object->if_contains("apply") : nullptr;
    const auto action = string_member(input, "action");
    if (action && (*action == "rename" || *action == "rename_file") && apply && apply->is_bool() && apply->get_bool())
      return FilesystemAccessSet::read_write();
    return FilesystemAccessSet::one(FilesystemCapability::read);
  }
  return std::nullopt;
}

bool is_readonly_filesystem_tool(std::string_view tool, const boost::json::value& input) {
  auto access = filesystem_access_for_tool(tool, input);
  return access && *access == FilesystemAccessSet::one(FilesystemCapability::read);
}

std::vector<EvaluatorPath> path_spellings(std::string_view path, std::optional<std::string_view> working_directory,
                                          const config::Environment& env) {
  std::vector<EvaluatorPath> out{EvaluatorPath::from_raw(std::string(path))};
  if (!working_directory) return out;
  const std::string cwd = core::canonical_lexical_path(*working_directory);
  const std::string expanded = expand_home(path, env);
  const std::string base = cwd == "/" ? "/" : cwd + "/";
  if (!expanded.starts_with('/')) {
    std::string joined = core::canonical_lexical_path(cwd + "/" + expanded);
    if (!joined.empty() && (joined == cwd || joined.starts_with(base))) out.push_back(EvaluatorPath::from_raw(std::move(joined)));
  } else if (expanded.starts_with(base)) {
    std::string remainder = core::canonical_lexical_path(std::string_view(expanded).substr(base.size()));
    if (!remainder.empty() && remainder != "." && !remainder.starts_with(".."))
      out.push_back(EvaluatorPath::from_raw(std::move(remainder)));
  }
  return out;
}

std::vector<std::vector<EvaluatorPath>> path_groups(const MonitorToolCall& call,
                                                    std::optional<std::string_view> working_directory,
                                                    const config::Environment& env) {
  std::vector<std::vector<EvaluatorPath>> groups;
  const std::string_view tool = call.tool_name;
  if (tool == "patch_edit") {
    if (auto patch = string_member(call.input, "patch"))
      for (const auto& p : v4a::patch_target_paths(*patch)) {
        std::vector<EvaluatorPath> group;
        append_spellings(group, p, working_directory, env);
        groups.push_back(std::move(group));
      }
  } else if (tool == "pushd" || (tool == "subagent" && string_member(call.input, "cwd"))) {
    std::vector<EvaluatorPath> group;
    for (const auto& p : call.paths) push_unique(group, p);
    groups.push_back(std::move(group));
  } else if (tool == "glob" && string_member(call.input, "pattern")) {
    const auto pattern = *string_member(call.input, "pattern");
    std::vector<EvaluatorPath> group;
    auto roots = raw_path_strings(call.input);
    if (roots.empty()) {
      append_spellings(group, glob_search_spec(std::nullopt, pattern).root, working_directory, env);
    } else {
      for (const auto& root : roots) append_spellings(group, glob_search_spec(root, pattern).root, working_directory, env);
    }
    for (const auto& p : call.paths) push_unique(group, p);
    groups.push_back(std::move(group));
  } else {
    std::vector<EvaluatorPath> group;
    if (tool_path_argument(tool)) {
      auto strings = raw_path_strings(call.input);
      if (strings.empty() && (tool == "glob" || tool == "grep") && working_directory)
        append_spellings(group, *working_directory, working_directory, env);
      for (const auto& s : strings) append_spellings(group, s, working_directory, env);
    }
    for (const auto& p : call.paths) push_unique(group, p);
    groups.push_back(std::move(group));
  }
  std::erase_if(groups, [](const auto& g) { return g.empty(); });
  return groups;
}

std::vector<ShellCommandRequirements> shell_command_requirements(const boost::json::value& input,
                                                                 std::optional<std::string_view> working_directory) {
  std::vector<ShellCommandRequirements> out;
  for (auto& command : shell_exec_commands(input)) {
    auto chdir = parse_shell_chdir_requirements(command, working_directory);
    auto redirects = parse_shell_redirect_requirements(command, working_directory);
    out.push_back(ShellCommandRequirements{std::move(command), std::move(chdir), std::move(redirects)});
  }
  return out;
}

FilesystemRequests filesystem_requests(const MonitorToolCall& call, std::optional<std::string_view> working_directory,
                                       const std::optional<ResolvedRedirectContext>& redirect_context,
                                       const config::Environment& env,
                                       const std::vector<ShellCommandRequirements>* shell) {
  FilesystemRequests out;
  if (auto access = filesystem_access_for_tool(call.tool_name, call.input)) {
    const std::string_view kind = request_kind(*access, call.tool_name);
    for (auto& group : path_groups(call, working_directory, env)) {
      const EvaluatorPath& first = call.paths.empty() ? group.front() : call.paths.front();
      auto candidate = permission_candidate_rule_context_for_path(kind, first, working_directory, env);
      out.requests.push_back(FilesystemRequest{*access, std::move(group), std::move(candidate)});
    }
    return out;
  }
  if (!is_shell_tool(call.tool_name)) return out;
  std::vector<ShellCommandRequirements> parsed;
  if (!shell) {
    parsed = shell_command_requirements(call.input, working_directory);
    shell = &parsed;
  }
  for (const auto& [command, chdir, redirects] : *shell) {
    for (const auto& dir : chdir.paths) {
      auto spellings = path_spellings(dir, working_directory, env);
      auto candidate =
          permission_candidate_rule_context_for_path("filesystem_chdir", EvaluatorPath::from_raw(dir), working_directory, env);
      out.requests.push_back(
          FilesystemRequest{FilesystemAccessSet::one(FilesystemCapability::chdir), std::move(spellings), std::move(candidate)});
    }
    const auto& requirements = redirects.requirements;
    if (requirements.empty()) continue;
    const std::vector<ResolvedRedirect>* resolutions =
        redirect_context ? redirect_context->resolutions_for(command) : nullptr;
    bool in_sync = resolutions && resolutions->size() == requirements.size();
    for (std::size_t i = 0; in_sync && i < requirements.size(); ++i)
      in_sync = (*resolutions)[i].requested == requirements[i].requested &&
                (*resolutions)[i].is_write == requirements[i].is_write;
    for (std::size_t i = 0; i < requirements.size(); ++i) {
      const auto& requirement = requirements[i];
      if (!in_sync) {
        out.unresolved.push_back(UnresolvedRedirect{
            UnresolvedRedirectReason{UnresolvedRedirectReason::Kind::ContextOutOfSync, requirement.requested},
            requirement.requested, requirement.is_write});
        continue;
      }
      const auto& outcome = (*resolutions)[i].outcome;
      if (const auto* reason = std::get_if<UnresolvedRedirectReason>(&outcome)) {
        out.unresolved.push_back(UnresolvedRedirect{*reason, requirement.requested, requirement.is_write});
        continue;
      }
      const std::string& resolved = std::get<std::string>(outcome);
      std::vector<EvaluatorPath> spellings;
      const std::string parent = std::filesystem::path(resolved).parent_path().string();
      if (!parent.empty()) append_spellings(spellings, parent, working_directory, env);
      append_spellings(spellings, resolved, working_directory, env);
      const std::string_view kind = requirement.is_write ? "filesystem_write" : "filesystem_read";
      auto candidate =
          permission_candidate_rule_context_for_path(kind, EvaluatorPath::from_raw(resolved), working_directory, env);
      out.requests.push_back(FilesystemRequest{FilesystemAccessSet::one(requirement.is_write ? FilesystemCapability::write
                                                                                           : FilesystemCapability::read),
                                               std::move(spellings), std::move(candidate)});
    }
  }
  return out;
}

FilesystemRequestVerdict evaluate_filesystem_request(const FilesystemEvaluator& evaluator, const FilesystemAccessSet& access,
                                                     const std::vector<EvaluatorPath>& paths, bool approved) {
  FilesystemRequestVerdict out;
  bool allowed = false;
  bool target_held_back = false;
  for (const auto& pair : paths)
    for (std::string_view text : texts_of(pair)) {
      const auto matches = evaluator.evaluate_with_matches(access.iter().front(), text);
      PermissionVerdict verdict = PermissionVerdict::Allow;
      for (auto capability : access.iter()) {
        const auto v = capability == access.iter().front()
                           ? matches.resolved_verdict(evaluator.default_verdict())
                           : evaluator.evaluate(capability, text);
        if (severity(v) > severity(verdict)) verdict = v;
      }
      if (verdict == PermissionVerdict::Deny) return {PermissionVerdict::Deny, std::nullopt};
      if (pair.resolved_target) {
        target_held_back = target_held_back || verdict != PermissionVerdict::Allow;
        continue;
      }
      // An ask rule written for this very spelling (a file under an allowed directory, say
      // `.agentblock`) holds whatever another spelling, its parent directory among them, allows.
      if (verdict == PermissionVerdict::Ask && has_verdict_rule(matches, PermissionVerdict::Ask)) {
        target_held_back = true;
        continue;
      }
      if (verdict == PermissionVerdict::Allow && !allowed) {
        allowed = true;
        for (const auto& m : matches.rules)
          if (m.verdict() == PermissionVerdict::Allow) {
            out.allow_source = m.source();
            break;
          }
      }
    }
  out.verdict = approved || (allowed && !target_held_back) ? PermissionVerdict::Allow : PermissionVerdict::Ask;
  return out;
}

namespace {

std::vector<std::string> decision_grant_subjects(const MonitorToolCall& call, const MonitorContext& context) {
  std::vector<std::string> out;
  if (!context.filesystem_decision || !context.filesystem_decision->grants) return out;
  const std::string_view rule_name = permission_rule_name(call.tool_name);
  const std::string_view kind = filesystem_permission_kind(rule_name).value_or(rule_name);
  for (const auto& entry : context.filesystem_decision->grants->entries()) {
    auto candidate = permission_candidate_rule_context_for_path(kind, EvaluatorPath::from_raw(entry.path.string()),
                                                                context.working_directory,
                                                                context.filesystem_evaluator.environment());
    if (candidate.floor_context.subject) out.push_back(*candidate.floor_context.subject);
  }
  return out;
}

}  // namespace

std::optional<FilesystemVerdict> filesystem_verdict(const MonitorToolCall& call, const MonitorContext& context,
                                                    const std::set<std::string, std::less<>>& approved_subjects,
                                                    const std::vector<ShellCommandRequirements>* shell) {
  const auto& env = context.filesystem_evaluator.environment();
  auto requests = filesystem_requests(call, context.working_directory, context.redirect_context, env, shell);
  if (requests.requests.empty() && requests.unresolved.empty()) return std::nullopt;
  FilesystemVerdict out;
  out.verdict = PermissionVerdict::Allow;
  bool decision_approved = false;
  if (context.filesystem_decision)
    if (auto subject = context.filesystem_decision->approval_subject())
      decision_approved = contains(approved_subjects, *subject);
  if (!decision_approved)
    for (const auto& subject : decision_grant_subjects(call, context))
      decision_approved = decision_approved || contains(approved_subjects, subject);
  for (const auto& request : requests.requests) {
    const bool request_approved =
        decision_approved || (request.candidate_rule && request.candidate_rule->floor_context.subject &&
                              contains(approved_subjects, *request.candidate_rule->floor_context.subject));
    bool any_allow = false, target_held_back = false;
    for (const auto& pair : request.spellings) {
      bool approved = request_approved;
      EvaluatorPath rest = pair;
      rest.resolved_target = false;   // judged here, where its allow is held back
      if (contains(approved_subjects, pair.raw)) approved = true;
      if (pair.expanded && contains(approved_subjects, *pair.expanded)) approved = true;
      const auto verdict = evaluate_filesystem_request(context.filesystem_evaluator, request.access, {rest}, approved);
      if (verdict.verdict == PermissionVerdict::Deny) {
        out.verdict = PermissionVerdict::Deny;
        out.subject = pair.raw;
        out.candidate_rule.reset();
        out.unresolved_redirects = std::move(requests.unresolved);
        return out;
      }
      if (verdict.verdict != PermissionVerdict::Allow) {
        if (pair.resolved_target) target_held_back = true;
        continue;
      }
      if (pair.resolved_target && !approved) continue;
      any_allow = true;
      if (!out.filesystem_allow_source && verdict.allow_source) out.filesystem_allow_source = verdict.allow_source;
    }
    if ((!any_allow || target_held_back) && out.verdict != PermissionVerdict::Ask) {
      out.verdict = PermissionVerdict::Ask;
      if (!request.spellings.empty()) out.subject = request.spellings.front().raw;
      out.candidate_rule = request.candidate_rule;
    }
  }
  if (!requests.unresolved.empty() && out.verdict == PermissionVerdict::Allow) out.verdict = PermissionVerdict::Ask;
  out.unresolved_redirects = std::move(requests.unresolved);
  return out;
}

bool read_fast_path_applies(const MonitorToolCall& call, const MonitorContext& context) {
  if (!is_readonly_filesystem_tool(call.tool_name, call.input)) return false;
  const auto& evaluator = context.filesystem_evaluator;
  auto requests = filesystem_requests(call, context.working_directory, context.redirect_context, evaluator.environment());
  if (requests.requests.empty() || !requests.unresolved.empty()) return false;
  for (const auto& request : requests.requests) {
    if (request.access != FilesystemAccessSet::one(FilesystemCapability::read)) return false;
    bool allowed = false;
    for (const auto& pair : request.spellings)
      for (std::string_view text : texts_of(pair)) {
        const auto matches = evaluator.evaluate_with_matches(FilesystemCapability::read, text);
        const bool allows = !matches.empty() && matches.resolved_verdict(evaluator.default_verdict()) == PermissionVerdict::Allow;
        if (pair.resolved_target) {
          if (!allows) return false;
        } else {
          allowed = allowed || allows;
        }
      }
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> plan_directory_for_read(const MonitorToolCall& call, const MonitorContext& context) {
  if (!is_readonly_filesystem_tool(call.tool_name, call.input)) return std::nullopt;
  const auto& evaluator = context.filesystem_evaluator;
  auto requests = filesystem_requests(call, context.working_directory, context.redirect_context, evaluator.environment());
  for (const auto& request : requests.requests)
    for (const auto& pair : request.spellings)
      for (std::string_view text : texts_of(pair))
        for (const auto& m : evaluator.evaluate_with_matches(FilesystemCapability::read, text).rules)
          if (m.verdict() == PermissionVerdict::Allow)
            if (const auto* plan = std::get_if<RuleSource::SessionPlanSeed>(&m.source().v)) return plan->directory;
  return std::nullopt;
}

bool target_inside_plan_directory(const MonitorToolCall& call, const MonitorContext& context,
                                  const std::optional<std::string>& plan_directory) {
  if (!plan_directory) return false;
  std::optional<std::string> target;
  if (context.filesystem_decision && context.filesystem_decision->grants) {
    for (const auto& entry : context.filesystem_decision->grants->entries())
      if (entry.kind == allowed_paths::AllowedPathKind::File) {
        target = entry.path.string();
        break;
      }
  }
  if (!target) {
    auto path = string_member(call.input, "path");
    if (!path) return false;
    std::string expanded = expand_home(*path, context.filesystem_evaluator.environment());
    if (expanded.starts_with('/')) {
      target = std::move(expanded);
    } else {
      for (const auto& p : call.paths)
        if (p.expanded) {
          target = *p.expanded;
          break;
        }
      if (!target) target = std::move(expanded);
    }
  }
  std::error_code ec;
  const auto dir = std::filesystem::canonical(*plan_directory, ec);
  if (ec) return false;
  const auto file = std::filesystem::canonical(*target, ec);
  if (ec) return false;
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end();
}

bool any_path_approved(const MonitorToolCall& call, const MonitorContext& context) {
  const auto& approved = context.approved_subjects;
  for (const auto& pair : call.paths) {
    for (std::string_view text : texts_of(pair))
      if (contains(approved, text)) return true;
    auto candidate = permission_candidate_rule_context_for_path(call.tool_name, pair, context.working_directory,
                                                                context.filesystem_evaluator.environment());
    if (candidate.floor_context.subject && contains(approved, *candidate.floor_context.subject)) return true;
  }
  return false;
}

bool patch_names_no_path(const MonitorToolCall& call) {
  if (call.tool_name != "patch_edit") return false;
  auto patch = string_member(call.input, "patch");
  return !patch || v4a::patch_target_paths(*patch).empty();
}

}  // namespace ow::daemon::permissions
