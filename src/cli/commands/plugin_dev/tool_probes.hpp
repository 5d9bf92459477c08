// The plugin build's outside tools: the table of required tools with their tested versions, the
// lookup of an executable on PATH, the version probe and its comparison, the text for a finished
// child's status, and the project directory. Nothing here installs or downloads anything.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/child.hpp"

namespace ow::cli::commands::plugin_dev {

struct RequiredTool {
  std::string_view name;
  std::string_view tested_version;
  std::string_view install_hint;   // a web page where the developer gets the tool
};

// Esbuild, extism-js, wasm-opt, wasm-merge, in this order.
const std::array<RequiredTool, 4>& required_tools();

// Where to get cosign, for the signing workflow.
std::string_view sigstore_docs();
inline constexpr std::string_view kCompatibilityMatrix =
    "tested compatibility matrix: esbuild 0.25.11 / extism-js 1.7.0 / binaryen 132 / cosign 2.6.5";

struct ToolProbe {
  const RequiredTool* tool = nullptr;
  // Absent when the tool is not on PATH.
  std::optional<std::filesystem::path> path;
  // Absent when the program printed nothing usable or could not be started.
  std::optional<std::string> version;
  bool found() const { return path.has_value(); }
};

// The first PATH entry holding a regular file (after links) of that name with any execute bit;
// an empty entry stands for the current directory, giving the bare name. Nothing when PATH is unset.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view name);
// The trimmed text the program prints for "--version": standard output, else standard error.
// The exit status is not consulted.
std::optional<std::string> probe_tool_version(const std::filesystem::path& program);
// Whether some token of the report (runs of ASCII letters, digits and dots, leading "v"s
// removed) equals the tested version.
bool version_probe_matches(std::string_view reported, std::string_view tested);
// "terminated by signal", or "exit code N".
std::string describe_exit_status(const proc::ExitStatus& status);
std::vector<ToolProbe> probe_required_tools();

struct ProjectDirError {
  std::string path;    // as given, or "."
  std::string error;   // the operating system's message
};
// The canonical project directory: `path`, or the current directory.
std::expected<std::filesystem::path, ProjectDirError> resolve_plugin_project_dir(
    const std::optional<std::filesystem::path>& path);

// A finished child with its captured output.
struct CapturedRun {
  proc::ExitStatus status;
  std::string out;
  std::string err;
};
// Starts `program` (never through a shell) with standard input from the null device and both
// output streams captured; `environment` replaces ours when given. Fails with the start error.
std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::optional<std::vector<std::string>>& environment);

}  // namespace ow::cli::commands::plugin_dev
