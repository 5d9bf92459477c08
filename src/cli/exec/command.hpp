// The `exec` command: its grammar, the first-run configuration gate, what the launch gathers
// from the process (piped input, working directory, schema file, directories), the runtime the
// run uses and its bounded shutdown, and the exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/exec/run.hpp"

namespace ow::cli::exec {

struct ExecArgs {
  std::optional<std::string> prompt;
  std::vector<std::filesystem::path> skills_dirs;
  std::vector<std::filesystem::path> facets_dirs;
  std::vector<std::filesystem::path> subagents_dirs;
  std::optional<std::string> model;
  std::optional<std::string> facet;
  std::optional<std::uint32_t> max_tool_turns;
  std::optional<std::filesystem::path> output_schema;
  std::optional<std::filesystem::path> todo_dir;
  bool print_session_logs = false;
};

struct ExecParseOutcome {
  std::optional<ExecArgs> args;
  int exit_status = 0;
  std::string output;   // help on standard output, or the diagnostic and usage on standard error
};
// `arguments` are those after "exec".
ExecParseOutcome parse_exec_args(const std::vector<std::string>& arguments);

// "No Ostrawind config was found. Run `ostrawind --config-dir {dir} config ui` ..."
std::string no_config_found_error(std::string_view global_dir);

// The whole command; returns the process exit status.
int run_exec_command(const ExecArgs& args, const std::optional<std::filesystem::path>& config_dir);

}  // namespace ow::cli::exec
