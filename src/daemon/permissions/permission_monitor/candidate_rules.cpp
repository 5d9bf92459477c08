#include "daemon/permissions/permission_monitor/candidate_rules.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/tool_families.hpp"
#include "daemon/permissions/permission_monitor/tool_paths.hpp"
#include "daemon/permissions/shell_requirements.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"

namespace ow::daemon::permissions {
namespace {

bool is_filesystem_kind(std::string_view kind) {
  return kind == "filesystem_read" || kind == "filesystem_write" || kind == "filesystem_read_write" ||
         kind == "filesystem_chdir";
}

bool may_carry_subject(std::string_view tool) {
  static const std::set<std::string, std::less<>> kNative = [] {
    std::set<std::string, std::less<>> names;
    for (const auto& [name, metadata] : native_tool_affordance_registry()) names.insert(name);
    return names;
  }();
  return is_filesystem_kind(tool) || kNative.contains(tool) || filesystem_permission_kind(tool) || is_shell_tool(tool) ||
         tool == "web_fetch";
}

std::string url_subject(std::string_view subject) {
  auto parsed = boost::urls::parse_uri(subject);
  if (!parsed || parsed->encoded_host().empty()) return std::string(subject);
  const std::string scheme = base::ascii_lowercase(parsed->scheme());
  std::string out = scheme + "://" + base::ascii_lowercase(std::string_view(parsed->encoded_host()));
  if (parsed->has_port()) {
    const std::string port(parsed->port());
    const bool is_default = (scheme == "http" && port == "80") || (scheme == "https" && port == "443") ||
                            (scheme == "ws" && port == "80") || (scheme == "wss" && port == "443") ||
                            (scheme == "ftp" && port == "21");
    if (!is_default && !port.empty()) out += ":" + port;
  }
  std::string_view path = parsed->encoded_path();
  while (path.ends_with('/')) path.remove_suffix(1);
  out += path;
  return out + "{,/**}";
}

std::string shell_subject(std::string_view subject) {
  const auto subjects = parse_shell_command_subjects(subject);
  const auto& tokens = subjects.front().command_tokens;
  if (tokens.empty()) return std::string(subject);
  return tokens.size() > 1 ? tokens[0] + " " + tokens[1] : tokens[0];
}

bool is_path_tool(std::string_view tool) {
  return tool == "file_read" || tool == "file_read_hashline" || tool == "file_write" || tool == "file_edit" ||
         tool == "flag_important";
}

std::string join_relative(std::string_view subject, std::optional<std::string_view> working_directory) {
  if (subject.starts_with('/') || !working_directory) return std::string(subject);
  return core::canonical_lexical_path(std::string(*working_directory) + "/" + std::string(subject));
}

std::string subject_text(std::string_view kind, std::string_view subject, std::optional<std::string_view> working_directory,
                         const config::Environment& env) {
  if (kind == "filesystem_chdir") {
    auto home = env.var("HOME");
    std::string expanded = core::expand_home_prefix_with(subject, home ? std::optional<std::string_view>(*home) : std::nullopt);
    return escape_glob_literal(core::canonical_lexical_path(join_relative(expanded, working_directory))) + "{,/**}";
  }
  if (is_filesystem_kind(kind) || is_path_tool(kind))
    return proposed_path_pattern(join_relative(subject, working_directory), env);
  if (is_shell_tool(kind)) return shell_subject(subject);
  if (kind == "web_fetch") return url_subject(subject);
  return std::string(subject);
}

core::PermissionCandidateRuleContext context_for(std::string_view kind, std::optional<std::string> subject) {
  std::string raw;
  if (!subject) {
    raw = "allow tool '" + std::string(kind) + "'";
  } else {
    if (kind == "filesystem_read")
      raw = "allow filesystem read on '";
    else if (kind == "filesystem_write")
      raw = "allow filesystem write on '";
    else if (kind == "filesystem_read_write")
      raw = "allow filesystem read/write on '";
    else if (kind == "filesystem_chdir")
      raw = "allow filesystem chdir on '";
    else
      raw = "allow tool '" + std::string(kind) + "' on '";
    raw += *subject + "'";
  }
  core::PermissionCandidateRuleContext context;
  context.candidate_rule_raw = raw;
  context.candidate_rule_resolved_today = std::move(raw);
  context.keep_targets = {core::PersistenceTarget::session, core::PersistenceTarget::project_local,
                          core::PersistenceTarget::project, core::PersistenceTarget::user_local,
                          core::PersistenceTarget::user};
  context.default_target = core::PersistenceTarget::project_local;
  context.floor_context.tool_name = std::string(kind);
  if (subject) {
    if (is_shell_tool(kind))
      context.floor_context.subject_kind = "shell_structural";
    else if (kind == "web_fetch")
      context.floor_context.subject_kind = "url";
    else if (kind.find("model") != std::string_view::npos)
      context.floor_context.subject_kind = "model";
    else
      context.floor_context.subject_kind = "path";
    context.floor_context.subject = std::move(subject);
  }
  return context;
}

std::string kind_of(std::string_view tool) {
  const std::string_view rule_name = permission_rule_name(tool);
  return std::string(filesystem_permission_kind(rule_name).value_or(rule_name));
}

}  // namespace

std::vector<core::Message> filter_history_for_classifier(const std::vector<core::Message>& conversation) {
  std::vector<core::Message> out;
  for (const auto& message : conversation)
    if (std::holds_alternative<core::Message::User>(message.value)) out.push_back(message);
  return out;
}

std::optional<std::string> active_goal_text_for_classifier(const std::optional<core::CurrentGoal>& goal) {
  if (!goal || goal->lifecycle != core::GoalLifecycle(core::GoalLifecycleKnown::active)) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(goal->summary);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<OpaqueShellReason> opaque_shell_reason_for_tool_input(std::string_view tool,
                                                                    const boost::json::value& input) {
  if (!is_shell_tool(tool)) return std::nullopt;
  for (const auto& command : shell_exec_commands(input)) {
    if (auto r = parse_shell_chdir_requirements(command).stop_reason) return r;
    if (auto r = parse_shell_redirect_requirements(command).stop_reason) return r;
    for (const auto& subject : parse_shell_command_subjects(command))
      if (subject.opaque_reason) return subject.opaque_reason;
  }
  return std::nullopt;
}

std::string_view permission_rule_name(std::string_view tool) { return core::permission_family_for_tool(tool); }

std::optional<std::string_view> filesystem_permission_kind(std::string_view rule_name) {
  if (rule_name == "file_write") return "filesystem_write";
  if (rule_name == "file_delete" || rule_name == "file_edit") return "filesystem_read_write";
  if (rule_name == "file_read" || rule_name == "glob" || rule_name == "grep" || rule_name == "flag_important")
    return "filesystem_read";
  if (rule_name == "pushd") return "filesystem_chdir";
  return std::nullopt;
}

std::string proposed_path_pattern(std::string_view path, const config::Environment& env) {
  if (auto home = env.var("HOME"); home && !home->empty() && *home != "/") {
    const std::string prefix = *home + "/";
    if (path.starts_with(prefix)) return "~/" + escape_glob_literal(path.substr(prefix.size()));
  }
  return escape_glob_literal(path);
}

std::optional<core::PermissionCandidateRuleContext> permission_candidate_rule_context_for_tool(
    std::string_view tool, std::optional<std::string_view> subject, const config::Environment& env) {
  if (tool == "tool_flow") return std::nullopt;
  const std::string kind = kind_of(tool);
  std::optional<std::string> text;
  if (subject && may_carry_subject(tool)) {
    const std::string_view rule_name = permission_rule_name(tool);
    if (rule_name == "glob" || rule_name == "grep")
      text = escape_glob_literal(*subject) + "{,/**}";
    else
      text = subject_text(kind, *subject, std::nullopt, env);
  }
  return context_for(kind, std::move(text));
}

std::string resolved_request_path(const EvaluatorPath& path, std::optional<std::string_view> working_directory,
                                  const config::Environment& env) {
  const std::string& spelling = path.expanded ? *path.expanded : path.raw;
  auto home = env.var("HOME");
  std::string expanded = core::expand_home_prefix_with(spelling, home ? std::optional<std::string_view>(*home) : std::nullopt);
  if (expanded.starts_with('/')) return core::canonical_lexical_path(expanded);
  if (!working_directory) return path.raw;
  return core::canonical_lexical_path(std::string(*working_directory) + "/" + expanded);
}

core::PermissionCandidateRuleContext permission_candidate_rule_context_for_path(
    std::string_view kind_or_tool, const EvaluatorPath& path, std::optional<std::string_view> working_directory,
    const config::Environment& env) {
  const std::string kind = kind_of(kind_or_tool);
  const std::string resolved = resolved_request_path(path, working_directory, env);
  const std::string_view rule_name = permission_rule_name(kind_or_tool);
  if (rule_name == "glob" || rule_name == "grep") return context_for(kind, escape_glob_literal(resolved) + "{,/**}");
  return context_for(kind, subject_text(kind, resolved, working_directory, env));
}

std::vector<WritePathResolution> resolve_filesystem_write_paths(const FilesystemEvaluator& evaluator,
                                                                const std::vector<std::string>& paths,
                                                                std::optional<std::string_view> working_directory) {
  const auto write = config::FilesystemAccessSet::one(config::FilesystemCapability::write);
  std::vector<WritePathResolution> out;
  for (const auto& path : paths) {
    const auto spellings = path_spellings(path, working_directory, evaluator.environment());
    bool denied = false;
    for (const auto& s : spellings)
      for (const auto& m : evaluator.evaluate_with_matches(config::FilesystemCapability::write, s.raw).rules)
        denied = denied || m.verdict() == PermissionVerdict::Deny;
    const auto verdict = evaluate_filesystem_request(evaluator, write, spellings, false).verdict;
    out.push_back(WritePathResolution{
        path, resolved_request_path(EvaluatorPath::from_raw(path), working_directory, evaluator.environment()), denied,
        verdict});
  }
  return out;
}

}  // namespace ow::daemon::permissions
