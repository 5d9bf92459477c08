// One exec run: the set-up of an in-process session (no listener, no credential), the run task
// with its structured-output re-directions, the interrupt with its grace period, and the
// drain's shutdown merged with the run's result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/exec/event_drain.hpp"
#include "cli/exec/types.hpp"
#include "rt/task.hpp"

namespace ow::cli::exec {

struct ExecInvocation {
  std::optional<std::string> prompt;
  std::optional<std::string> piped_input;
  std::optional<std::string> output_schema_text;
  std::filesystem::path working_dir;
  std::filesystem::path sessions_dir;
  std::filesystem::path log_dir;
  std::optional<std::filesystem::path> global_config_dir;
  std::filesystem::path project_config_dir;
  bool isolated = false;
  std::optional<std::string> model;
  std::optional<std::string> facet;
  std::optional<std::uint32_t> max_tool_turns;
  std::vector<std::filesystem::path> skills_dirs;
  std::vector<std::filesystem::path> facets_dirs;
  std::vector<std::filesystem::path> subagents_dirs;
  std::optional<std::filesystem::path> todo_dir;
  bool print_session_logs = false;
};

// Must run on a multi-thread runtime. `out` is standard output, owned by the run.
rt::Task<std::expected<ExecOutcome, ExecError>> run_exec(ExecInvocation invocation, WriteFn out,
                                                         std::shared_ptr<SharedWriter> err);

// The facet an exec run starts in when --facet is absent or blank.
std::string default_exec_facet(const std::optional<std::string>& configured);
// "exec facet \"name\" is not registered", the name escaped.
std::string unregistered_facet_message(std::string_view name);

// The re-direction reminder of attempt `attempt` (1 to 3).
std::string redirect_text(std::uint32_t attempt, bool default_schema);
inline constexpr std::uint32_t kRedirectAttempts = 3;

}  // namespace ow::cli::exec
