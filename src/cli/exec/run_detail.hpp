// Shared by the files of one exec run: the run's state and the steps each file hands the
// others. Not for use outside src/cli/exec.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "cli/exec/event_drain.hpp"
#include "cli/exec/extensions.hpp"
#include "cli/exec/prompt_output.hpp"
#include "cli/exec/run.hpp"
#include "cli/exec/types.hpp"
#include "config/effective_config.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/system_reminder.hpp"
#include "daemon/source_control/repository_status.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon {
struct DaemonStartupError;
}
namespace ow::daemon::serve {
struct StartupContext;
}
namespace ow::daemon::services {
class FacetRegistry;
}
namespace ow::daemon::shell_process {
struct ShellBehavior;
}
namespace ow::daemon::state {
class AppState;
}

namespace ow::telemetry {
class Guard;
}

namespace ow::cli::exec {

class ExecCaptureOutput;

namespace run_detail {

inline constexpr std::string_view kCaptureTool = "exec_structured_output";
inline constexpr std::string_view kProgressTool = "progress_update";
using Result = std::expected<ExecOutcome, ExecError>;
using Void = std::expected<void, ExecError>;
using AppPtr = std::shared_ptr<daemon::state::AppState>;

inline ExecError io_error(std::string text) { return ExecError(ExecError::Kind::Io, std::move(text)); }

struct RunContext {
  ExecInvocation inv;
  std::optional<boost::json::value> schema;
  std::string prompt;
  WriteFn out;
  std::shared_ptr<SharedWriter> err;
  std::unique_ptr<daemon::serve::StartupContext> ctx;
  std::optional<base::log::LogGuard> trace;
  std::shared_ptr<telemetry::Guard> telemetry;   // trace export, with the `telemetry` block only
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel_generation;
  std::shared_ptr<ExecCaptureOutput> capture;
  bool default_schema = true;
  std::optional<ExecEventDrain> drain;
  std::string session_id;
  // Set on Ctrl-C: a turn subscribed after the cancellation would not see it, so no further
  // re-direction turn starts.
  std::atomic<bool> interrupted{false};
  ExecExtensions extensions = default_exec_extensions();
  std::shared_ptr<ExecMcpSession> mcp;   // the servers connected for the run
  std::optional<rt::JoinHandle<void>> shell_capture;
  // The repository status, taken on the blocking pool from the run's start beside everything
  // else; its reminder awaits it.
  std::optional<rt::JoinHandle<std::optional<daemon::source_control::RepositoryStatusSnapshot>>> repository_status;
  // Read before the session exists, so that a broken hooks file leaves no session behind;
  // installed by the run task.
  std::optional<daemon::StartupHooks> hooks;
};

// run.cpp: asks the running turn to stop, through the session's turn-cancel counter.
void advance_generation(const rt::watch::Sender<std::uint64_t>& generation);

// run_setup.cpp: the in-process session up to the drain and the restored history; what did
// start stays in `rc` for the caller to stop on a failure.
rt::Task<Void> set_up(RunContext* rc);

// run_setup_parts.cpp: what the set-up uses that needs no session state (the configuration,
// the model check, the texts of failed phases, tracing and the run's facet tools).
Void load_config(RunContext& rc, std::optional<config::EffectiveConfig>& out);
std::expected<std::string, ExecError> check_model_selection(const config::EffectiveConfig& config,
                                                            const std::optional<std::string>& model);
std::string phase_text(const daemon::DaemonStartupError& e);
ExecError wiring_error(const daemon::DaemonStartupError& e);
std::expected<base::log::LogGuard, ExecError> init_exec_tracing(const std::filesystem::path& session_dir, bool mirror,
                                                                const std::shared_ptr<SharedWriter>& err);
// The registry with the capture tool among `facet`'s tools, never deferred, and the progress
// tool beside it; the registry unchanged when it has no such facet.
std::shared_ptr<const daemon::services::FacetRegistry> with_exec_tools(
    std::shared_ptr<const daemon::services::FacetRegistry> facets, const std::string& facet);

// run_task.cpp: reads the run's hook files (global: the override, else the configuration root
// unless isolated; and the project's) into `rc.hooks`.
Void read_hooks(RunContext& rc, const std::filesystem::path& project_root);
// run_task.cpp: hooks, facet, tools, the prompt and its turns, then the run's output.
rt::Task<Result> run_task_owned(std::shared_ptr<RunContext> rc);

// run_session_steps.cpp: what the run does to the session's own state.
rt::Task<void> capture_session_shell_env(AppPtr app, daemon::shell_process::ShellBehavior behavior,
                                         rt::watch::Sender<bool> captured);
rt::Task<Void> append_exec_reminder(AppPtr app, std::string slug, std::string display_name, std::string body,
                                    core::SystemReminderReason reason);
// exec_hooks.cpp: the run's own hook events.
daemon::hooks::DispatchEnv exec_dispatch_env(const AppPtr& app);
// The session-start hooks; their context as the "Session-start hook context" reminder. True
// when any hook ran.
rt::Task<std::expected<bool, ExecError>> run_exec_session_start_hooks(AppPtr app);
// The pre-user-prompt hooks: the rejection's reason ("blocked" without one) when a hook
// rejects the prompt; otherwise their context as a reminder and nothing.
rt::Task<std::expected<std::optional<std::string>, ExecError>> run_exec_pre_user_prompt_hooks(AppPtr app,
                                                                                               core::PromptId prompt,
                                                                                               std::string text);
// Starts the repository status of `project` on the blocking pool.
rt::JoinHandle<std::optional<daemon::source_control::RepositoryStatusSnapshot>> start_repository_status(
    std::filesystem::path project);
// Lets a repository status the run did not read finish (its git commands each have their own
// deadline): left running, they read process-wide values that exit destroys.
rt::Task<void> settle_repository_status(RunContext* rc);
// The repository-status reminder of the project directory from the snapshot `early` gives; a
// fresh one instead when there is none or `retake` (a session-start hook ran, and may have
// changed the repository since). Nothing outside a repository.
rt::Task<Void> append_repository_status(
    AppPtr app, std::optional<rt::JoinHandle<std::optional<daemon::source_control::RepositoryStatusSnapshot>>> early,
    bool retake);
rt::Task<Void> record_prompt(AppPtr app, core::PromptId prompt, std::string text);
rt::Task<Void> run_exec_turn(AppPtr app, core::PromptId prompt, std::optional<std::uint32_t> max_tool_turns);
rt::Task<Void> report_wall_budget_exceeded(AppPtr app, core::PromptId prompt, std::uint64_t seconds, bool grace_expired,
                                           std::shared_ptr<SharedWriter> err);
InterrogativeHandler deny_every_interrogative(std::weak_ptr<daemon::state::AppState> weak,
                                              std::shared_ptr<SharedWriter> err);

}  // namespace run_detail
}  // namespace ow::cli::exec
