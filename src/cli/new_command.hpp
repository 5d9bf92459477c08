// The `new` command: spawn a fresh session daemon for the current project. Only the detached
// form (`--no-attach`) runs so far; it prints where the daemon listens and leaves it running.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/report.hpp"
#include "core/ids/session_record.hpp"

namespace ow::cli {

struct NewArgs {
  std::optional<std::filesystem::path> sessions_dir;
  std::optional<std::filesystem::path> log_dir;
  bool no_attach = false;
  std::vector<std::filesystem::path> skills_dirs;
  std::vector<std::filesystem::path> facets_dirs;
  std::vector<std::filesystem::path> subagents_dirs;
  std::optional<std::filesystem::path> global_config;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> facet;
  bool adventurous_auto_approve_plan = false;
};

// `new` parsed on its own through the command tree.
struct NewParseOutcome {
  std::optional<NewArgs> args;
  int exit_status = 0;
  std::string output;  // help on standard output, or the parse failure on standard error
};
// `arguments` are those after "new".
NewParseOutcome parse_new_args(const std::vector<std::string>& arguments);

struct DaemonSpawnRequest {
  std::filesystem::path project_path;
  std::filesystem::path sessions_dir;
  std::filesystem::path log_dir;
  std::vector<std::filesystem::path> skills_dirs;
  std::vector<std::filesystem::path> facets_dirs;
  std::vector<std::filesystem::path> subagents_dirs;
  std::optional<std::filesystem::path> project_config_dir;
  std::optional<std::filesystem::path> global_config_dir;
  bool explicit_config = false;
};

// The `.ostrawind` directory inside the project.
std::filesystem::path project_config_dir(const std::filesystem::path& project_path);

// Errors are the report text.
std::expected<DaemonSpawnRequest, std::string> build_new_session_request(
    const NewArgs& args, const std::optional<std::filesystem::path>& config_dir);

// Starts the daemon and returns its verified registry record.
std::expected<core::SessionRecord, std::string> spawn_daemon_session(DaemonSpawnRequest request);

CommandOutcome dispatch_new_session(const NewArgs& args, const std::optional<std::filesystem::path>& config_dir);

}  // namespace ow::cli
