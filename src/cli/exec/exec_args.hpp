// The options of `ostrawind exec`, as parsed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  friend bool operator==(const ExecArgs&, const ExecArgs&) = default;
};

}  // namespace ow::cli::exec
