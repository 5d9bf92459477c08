// One shell_exec call after its input was read: compose the script, run bash, keep both streams
// in <session>/shell/<stem>.stdout and .stderr, answer with the exit code, the last 4 KiB of
// each stream and the log paths, and (after a successful foreground command) one env_update
// delta. The ShellExecTool reads and checks the input and picks the foreground or a job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/session_id.hpp"
#include "core/tool/background_job.hpp"
#include "core/tool/tool.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/shell_process/shell_process.hpp"

namespace ow::daemon::shell_exec {

using shell_env::EnvCapturePolicy;
using shell_process::ShellBehavior;
using shell_process::ShellCommandError;

inline constexpr std::size_t kTailLimit = 4096;
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 600;
inline constexpr std::string_view kToolName = "shell_exec";

struct ShellExecRequest {
  std::string command;
  std::string preamble;
  core::SessionShellEnv env;
  std::filesystem::path cwd;
  ShellBehavior shell_behavior;
  std::filesystem::path scripts_dir;
  std::string call_id;               // the file stem (already safe as a file name)
  std::filesystem::path output_dir;
  std::chrono::nanoseconds timeout{std::chrono::seconds(kDefaultTimeoutSeconds)};
};

struct ShellExecCompletion {
  std::optional<std::uint64_t> timed_out_after_secs;
  core::ToolOutput output;
};

ShellExecCompletion shell_error_completion(const ShellCommandError& error);
// The last n bytes as text, invalid sequences (a cut character too) replaced.
std::string tail_bytes(std::string_view bytes, std::size_t n);
// The last n bytes at most, starting on a character.
std::string_view tail_str(std::string_view text, std::size_t n);
// A call id as a file stem: characters outside [A-Za-z0-9._-] become "_".
std::string sanitize_output_stem(std::string_view call_id);

// Never fails: every error is an answer with the error flag. `completion_detail` is the call's
// slot (absent: nothing records the time-out).
rt::Task<core::ToolOutput> run_shell_exec_owned(ShellExecRequest request, EnvCapturePolicy policy,
                                                std::shared_ptr<core::CompletionDetail> completion_detail);
// The body of a background job: Skip (no capture, no delta) in a fresh completion-detail slot.
rt::Task<core::BackgroundJobOutput> run_shell_exec_background(ShellExecRequest request);
// Hands a shell tool's command to the session's job registry, labelled by the input's "name" or
// the command, and answers with the job id and the tools that check on it.
rt::Task<core::ToolOutput> background_shell_command(const core::ToolContext& context, std::string_view tool_name,
                                                    std::string command, std::string output_stem,
                                                    std::optional<std::string> name,
                                                    rt::Task<core::BackgroundJobOutput> task);

class ShellExecTool final : public core::Tool {
 public:
  ShellExecTool(std::filesystem::path sessions_root, core::SessionId session_id, ShellBehavior behavior);

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  std::optional<std::uint64_t> default_timeout_seconds() const override { return kDefaultTimeoutSeconds; }
  bool supports_manual_backgrounding() const override { return true; }

  const std::filesystem::path& output_dir() const { return output_dir_; }

 private:
  std::filesystem::path sessions_root_;
  core::SessionId session_id_;
  std::filesystem::path output_dir_;
  ShellBehavior behavior_;
  mutable std::atomic<std::uint64_t> call_counter_{0};
};

}  // namespace ow::daemon::shell_exec
