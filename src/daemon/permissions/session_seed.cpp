#include "daemon/permissions/session_seed.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "config/loader/environment.hpp"
#include "daemon/permissions/permission_evaluator.hpp"

namespace ow::daemon::permissions {
namespace {

using config::FilesystemAccessSet;
using config::FilesystemCapability;
using config::FilesystemRule;
using config::PermissionRule;
using config::PermissionValueMatcher;

PermissionValueMatcher bare(std::string value) { return {PermissionValueMatcher::Form::bare, std::move(value)}; }

std::vector<PermissionValueMatcher> bare_list(std::initializer_list<const char*> values) {
  std::vector<PermissionValueMatcher> out;
  for (const char* v : values) out.push_back(bare(v));
  return out;
}

PermissionRule shell_rule(config::ShellPermissionArgs args) {
  return PermissionRule::with_args("shell_exec", config::PermissionArgs{std::move(args)});
}

config::FlagsPresentMatcher excluding(std::initializer_list<const char*> flags) {
  return {config::FlagsPresentMatcher::Form::excludes, bare_list(flags)};
}

// Each ASCII letter as a class of both cases: a case-insensitive file system (and the file
// tools' own fold lookup) reaches the same file through any spelling.
std::string either_case(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      out += c;
      continue;
    }
    out += '[';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += ']';
  }
  return out;
}

}  // namespace

std::vector<config::FilesystemRule> self_configuration_ask_rules(const std::filesystem::path& project_root,
                                                                 const std::optional<std::filesystem::path>& global_config) {
  const std::string project = escape_glob_literal(project_root.string());
  const std::string config_dir = either_case(".ostrawind");
  const std::string agentblock = either_case(".agentblock");
  std::vector<FilesystemRule> rules;
  for (const std::string& pattern :
       {project + "/" + config_dir + "{,/**}", project + "/**/" + config_dir + "{,/**}", project + "/" + agentblock,
        project + "/**/" + agentblock})
    rules.push_back(FilesystemRule::make(FilesystemCapability::write, pattern));
  if (global_config && !global_config->empty())
    rules.push_back(
        FilesystemRule::make(FilesystemCapability::write, escape_glob_literal(global_config->string()) + "{,/**}"));
  return rules;
}

std::vector<config::PermissionRule> lock_file_deny_rules() {
  std::vector<PermissionRule> rules;
  rules.reserve(std::size(kLockFileEditTools) * std::size(kLockFileGlobs));
  for (std::string_view tool : kLockFileEditTools) {
    for (std::string_view pattern : kLockFileGlobs) {
      auto rule = PermissionRule::with_args(std::string(tool),
                                            config::PermissionArgs{config::PathPermissionArgs{bare(std::string(pattern))}});
      rule.message = std::string(kLockFileDenyMessage);
      rules.push_back(std::move(rule));
    }
  }
  return rules;
}

config::PermissionFileConfigV2 session_seed_permission_config_with_scratch(
    const std::filesystem::path& project_root, const std::filesystem::path& session_directory,
    const std::optional<std::filesystem::path>& scratch_directory, std::string_view product_site_url) {
  const std::string project = escape_glob_literal(project_root.string());
  const std::string session = escape_glob_literal(session_directory.string());
  const std::string project_tree = project + "{,/**}";

  config::PermissionFileConfigV2 seed;
  for (const char* tool :
       {"subagent", "message_subagent", "exit_tool", "progress_update", "conversation_update", "exec_structured_output",
        "job_*", "list_jobs", "todo_*", "propose_goal", "read_goal", "complete_goal", "block_goal", "resume_goal",
        "handoff_plan", "compact_context", "write_plan", "edit_plan", "pushd", "mcp_list_resources", "skill",
        "tool_search", "file_read", "file_write", "file_edit", "glob", "grep", "lsp"})
    seed.allow.push_back(PermissionRule::name_only(tool));
  seed.allow.push_back(
      PermissionRule::with_args("flag_important", config::PermissionArgs{config::PathPermissionArgs{bare(project_tree)}}));
  seed.allow.push_back(PermissionRule::with_args(
      "web_fetch", config::PermissionArgs{config::UrlPermissionArgs{bare(std::string(product_site_url) + "{,/**}")}}));
  if (scratch_directory)
    for (const char* tool : {"scratch_file_read", "scratch_file_write", "scratch_file_edit_search_replace",
                             "scratch_file_read_hashline", "scratch_file_edit_hashline", "scratch_patch_edit"})
      seed.allow.push_back(PermissionRule::name_only(tool));
  for (const char* exe :
       {"cat",    "head",     "tail",   "wc",       "file",   "stat",    "diff",   "comm",   "ls",   "pwd",   "basename",
        "dirname", "realpath", "grep",  "egrep",    "fgrep",  "cut",     "tr",     "rev",    "paste", "nl",   "echo",
        "printf", "uname",    "whoami", "id",       "uptime", "df",      "du",     "md5sum", "sha256sum", "sha1sum",
        "shasum", "md5",      "which",  "test",     "[",      "true",    "false",  "seq",    "expr"}) {
    config::ShellPermissionArgs args;
    args.executable = bare(exe);
    seed.allow.push_back(shell_rule(std::move(args)));
  }
  {
    config::ShellPermissionArgs args;
    args.executable = bare("find");
    args.flags_present =
        excluding({"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fls", "-fprint", "-fprint0", "-fprintf"});
    seed.allow.push_back(shell_rule(std::move(args)));
  }
  {
    // "-*z*": a cluster such as -zi enables the search of compressed files as well.
    config::ShellPermissionArgs args;
    args.executable = bare("rg");
    args.flags_present = excluding({"--pre", "--pre=*", "--hostname-bin", "--hostname-bin=*", "--search-zip", "-z", "-*z*"});
    seed.allow.push_back(shell_rule(std::move(args)));
  }
  for (const char* sub :
       {"status", "log", "diff", "show", "blame", "shortlog", "describe", "ls-files", "ls-tree", "rev-parse"}) {
    config::ShellPermissionArgs args;
    args.command_tokens = config::CommandTokensMatcher{bare_list({"git", sub}), false};
    args.flags_present = excluding({"-c", "--exec-path", "--exec-path=*", "--config-env", "--config-env=*",
                                    "--ext-diff", "--textconv", "--output", "--output=*"});
    seed.allow.push_back(shell_rule(std::move(args)));
  }
  {
    config::ShellPermissionArgs args;
    args.executable = bare("base64");
    args.flags_present = excluding({"-o", "-o*", "--output", "--output=*"});
    seed.allow.push_back(shell_rule(std::move(args)));
  }

  std::ranges::move(lock_file_deny_rules(), std::back_inserter(seed.deny));

  auto& fs = seed.filesystem;
  fs.allow.push_back(FilesystemRule::make(FilesystemAccessSet::read_write_chdir(), project_tree));
  fs.allow.push_back(FilesystemRule::make(FilesystemCapability::read, session + "/plan-*.md"));
  fs.allow.push_back(FilesystemRule::make(FilesystemCapability::read, session + "/plan.[m]d"));
  fs.allow.push_back(FilesystemRule::make(FilesystemCapability::read, session + "/goal-*.md"));
  if (scratch_directory)
    fs.allow.push_back(
        FilesystemRule::make(FilesystemAccessSet::read_write(), escape_glob_literal(scratch_directory->string()) + "{,/**}"));
  for (const char* dev : {"/dev/null", "/dev/full", "/dev/zero"})
    fs.allow.push_back(FilesystemRule::make(FilesystemCapability::write, dev));
  for (const char* dev : {"/dev/zero", "/dev/urandom", "/dev/random", "/dev/null", "/dev/full"})
    fs.allow.push_back(FilesystemRule::make(FilesystemCapability::read, dev));
  // Writes into a repository's git directory can plant code that read-only git commands run
  // (core.fsmonitor, diff.external, textconv drivers); they are asked.
  fs.ask.push_back(FilesystemRule::make(FilesystemCapability::write, project + "/.git{,/**}"));
  fs.ask.push_back(FilesystemRule::make(FilesystemCapability::write, project + "/**/.git{,/**}"));
  std::ranges::move(self_configuration_ask_rules(project_root, config::user_config_dir()), std::back_inserter(fs.ask));
  for (std::string_view pattern : kLockFileGlobs)
    fs.deny.push_back(FilesystemRule::make(FilesystemCapability::write, std::string(pattern)));
  return seed;
}

config::PermissionFileConfigV2 session_seed_permission_config(const std::filesystem::path& project_root,
                                                              const std::filesystem::path& session_directory) {
  return session_seed_permission_config_with_scratch(project_root, session_directory, std::nullopt);
}

}  // namespace ow::daemon::permissions
