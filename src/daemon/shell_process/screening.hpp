// Small helpers every bash start shares: the scan that tells a backgrounding `&` from an `&`
// in data, the environment size estimate, the bash start-up names kept out of every child, and
// locating bash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::shell_process {

inline constexpr std::string_view kShellProcessTarget = "ostrawind_daemon::shell_process";

using EnvMap = std::map<std::string, std::string>;

// True when the command puts something in the background with a lone `&`. Not a shell parser:
// it follows quoting, comments, substitutions, arithmetic and here-documents just far enough.
bool command_contains_backgrounding_ampersand(std::string_view command);

// Per variable that is not a start-up name: name length + value length + 10.
std::uint64_t estimate_envp_bytes(const EnvMap& env);

// `BASH_ENV`, `ENV`, and exported functions (`BASH_FUNC_` ... `%%`).
bool is_shell_startup_env_name(std::string_view name);
// Removes the start-up names; returns them in the map's order.
std::vector<std::string> strip_shell_startup_env_from_map(EnvMap& env);
// For a child environment built from ours: removes `BASH_ENV` and `ENV` (always reported) and
// every exported function our own environment holds, in the order the system lists them.
std::vector<std::string> remove_shell_startup_env(EnvMap& child_env);

// The configured secret words: a variable named by one, or whose value equals one, is withheld
// from every shell a tool, a job or a plugin starts. Set at start-up and at each configuration
// reload; empty until then.
void set_withheld_env_words(std::vector<std::string> words);
bool is_withheld_env(std::string_view name, std::string_view value);
// Removes the withheld variables; returns how many.
std::size_t remove_withheld_env(EnvMap& env);

// Makes every git the child runs refuse a bare repository it only discovered (one the agent
// could have planted, with its own core.fsmonitor): safe.bareRepository=explicit goes after the
// entries already in GIT_CONFIG_COUNT/KEY_n/VALUE_n (and after GIT_CONFIG_PARAMETERS when set),
// so it wins. Idempotent: an environment that already ends with it is left alone. A count git
// cannot parse is left as it is: git then refuses to run at all.
void add_safe_bare_repository_config(EnvMap& env);

// A regular file (links followed) with an execute bit; any metadata error is false.
bool is_executable_file(const std::filesystem::path& path);

struct BashLookup {
  std::filesystem::path path;
  bool skipped_unusable_entries = false;   // empty or relative PATH entries were passed over
  bool fell_back = false;                  // nothing qualified: "/bin/bash" by default
};
// The search behind resolve_bash_path_from_process_env: PATH's absolute entries in order, then
// /bin/bash and /usr/bin/bash. Empty and relative entries are skipped: they would name a
// `bash` inside whatever directory the daemon happens to run in.
BashLookup lookup_bash(std::optional<std::string_view> path_var,
                       const std::function<bool(const std::filesystem::path&)>& is_executable);
// Computed once per process from our PATH (logging a skip or a fall-back once); a copy each call.
std::filesystem::path resolve_bash_path_from_process_env();

// The shell settings the tools carry: the bash executable and the project-relative script
// sourced once before the session's first shell call.
struct ShellBehavior {
  std::filesystem::path bash_path;
  std::optional<std::string> init_script;   // as configured; resolved when the preamble is built
  static ShellBehavior from_process_env();
  friend bool operator==(const ShellBehavior&, const ShellBehavior&) = default;
};

}  // namespace ow::daemon::shell_process
