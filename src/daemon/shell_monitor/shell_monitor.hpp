// Waiting on a shell condition: one idempotent bash probe run again and again, each attempt an
// ordinary shell run with a limit taken from what is left of a wall-clock budget, until it exits
// 0 or the budget is spent. The final names <stem>.stdout and .stderr always hold the attempt
// that runs now. The ShellMonitorTool reads and checks the input and runs the loop in the
// foreground or as a background job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/session_id.hpp"
#include "core/tool/background_job.hpp"
#include "core/tool/tool.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::shell_monitor {

using shell_process::BashRunOutput;
using shell_process::ShellBehavior;
using shell_process::ShellCommandError;

inline constexpr std::string_view kToolName = "shell_monitor";
inline constexpr std::string_view kTarget = "ostrawind_daemon::shell_monitor";
inline constexpr std::uint64_t kDefaultRetrySeconds = 3;
inline constexpr std::uint64_t kDefaultMaxWaitSeconds = 60;

struct ShellMonitorRequest {
  std::string command;
  std::string preamble;
  core::SessionShellEnv env;
  std::filesystem::path cwd;
  ShellBehavior shell_behavior;
  std::string stem;   // already safe as a file name
  std::filesystem::path scripts_dir;
  std::filesystem::path output_dir;
  std::string tool_name_prefix;
  std::uint64_t retry_seconds = kDefaultRetrySeconds;
  std::uint64_t max_wait_seconds = kDefaultMaxWaitSeconds;
  std::optional<std::uint64_t> attempt_timeout_seconds;
  bool background = false;
};

// What one attempt hands the bash runner.
struct AttemptRun {
  std::string script;
  shell_process::OutputTee tee;
  std::chrono::nanoseconds timeout{0};
  core::SessionShellEnv env;
  std::filesystem::path cwd;
  ShellBehavior shell_behavior;
  std::filesystem::path scripts_dir;
};
using AttemptResult = std::expected<BashRunOutput, ShellCommandError>;
// Runs one attempt; the production one is the argument-size retry over the bash runner.
using AttemptRunner = std::function<rt::Task<AttemptResult>(AttemptRun)>;
AttemptRunner bash_attempt_runner();

// The limit of the next attempt, or nothing when the deadline has come: the attempt time-out
// while that many whole seconds remain, else what remains; without one, what remains in whole
// seconds, or the fraction below one second.
std::optional<rt::Duration> attempt_timeout(std::optional<std::uint64_t> attempt_timeout_seconds, rt::Instant deadline,
                                            rt::Instant now);
// Another attempt may follow: now plus the delay is strictly before the deadline.
bool should_retry(rt::Instant now, rt::Instant deadline, rt::Duration retry_delay);

// The failure answer from the last attempt's outcome (none: no attempt could start).
core::ToolOutput monitor_failure_output(const std::optional<AttemptResult>& last, std::uint64_t attempts,
                                        std::uint64_t elapsed_seconds, std::uint64_t max_wait_seconds,
                                        bool background);

// "{display name} invalid input: {message}" with the error flag.
core::ToolOutput invalid_input(std::string_view tool_name_prefix, std::string_view message);

// Never fails: every error is an answer with the error flag.
rt::Task<core::ToolOutput> run_shell_monitor(ShellMonitorRequest request);
rt::Task<core::ToolOutput> run_shell_monitor_with(ShellMonitorRequest request, AttemptRunner runner);

class ShellMonitorTool final : public core::Tool {
 public:
  ShellMonitorTool(std::filesystem::path sessions_root, core::SessionId session_id, ShellBehavior behavior);

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool requires_exclusive_batch() const override { return true; }
  bool manages_own_deadline() const override { return true; }
  bool supports_manual_backgrounding() const override { return true; }

  const std::filesystem::path& output_dir() const { return output_dir_; }

 private:
  std::filesystem::path sessions_root_;
  core::SessionId session_id_;
  std::filesystem::path output_dir_;
  ShellBehavior behavior_;
  mutable std::atomic<std::uint64_t> call_counter_{0};
};

}  // namespace ow::daemon::shell_monitor
