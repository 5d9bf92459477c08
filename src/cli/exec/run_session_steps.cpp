// The steps of an exec run on the session's own state: the start-up shell environment, the
// repository status, the prompt and the re-direction reminders in its history, one
// main-session turn, the report of a turn that ran past the wall budget, and the refusal of
// every question the session asks.
#include <variant>
#include <vector>

#include "base/log/log.hpp"
#include "base/record/yaml_writer.hpp"
#include "base/timestamp.hpp"
#include "cli/exec/run_detail.hpp"
#include "cli/exec/shell_capture.hpp"
#include "config/permission_floor.hpp"
#include "core/error/exec_error_detail.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/source_control/repository_status.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/blocking.hpp"

namespace ow::cli::exec::run_detail {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSessionStepsTarget = "ostrawind_cli::exec";

// A shell init script that never finishes must not hold the run.
constexpr rt::Duration kShellCaptureLimit = 10s;

core::InterrogativeResponse denial_for(core::InterrogativeType type) {
  using R = core::InterrogativeResponse;
  switch (type) {
    case core::InterrogativeType::permission:
      return R{R::PermissionAnswer{false, std::nullopt}};
    case core::InterrogativeType::confirmation:
      return R{R::ConfirmationAnswer{false}};
    case core::InterrogativeType::capability:
      return R{R::CapabilityAnswer{false}};
    default:
      return R{R::Cancel{}};
  }
}

}  // namespace

rt::Task<void> capture_session_shell_env(AppPtr app, daemon::shell_process::ShellBehavior behavior,
                                         rt::watch::Sender<bool> captured) {
  core::SessionShellEnv env =
      co_await capture_startup_shell_env(app->identity.session_context.project_dir, std::move(behavior), kShellCaptureLimit);
  app->session.initial_shell_env_vars.store(env.env_vars);
  app->session.initial_shell_env.store(env);
  app->session.shell_env.set(std::move(env));
  (void)captured.send(true);
}

rt::Task<Void> append_exec_reminder(AppPtr app, std::string slug, std::string display_name, std::string body,
                                    core::SystemReminderReason reason) {
  core::Message message{core::Message::SystemReminder{
      core::SystemReminder{std::move(slug), std::move(display_name), std::move(body), std::move(reason), base::now_utc()}}};
  const daemon::history::HistoryTx tx = daemon::history::HistoryTx::for_state(app);
  auto appended = co_await tx.try_append_message(std::move(message));
  if (appended) co_return Void{};
  if (const auto* failed = std::get_if<daemon::history::HistoryTxError::WriteFailed>(&appended.error().value))
    co_return std::unexpected(ExecError(ExecError::Kind::HistoryWrite, failed->error.display()));
  co_return std::unexpected(ExecError::message("history write lock unexpectedly busy"));
}

rt::JoinHandle<std::optional<daemon::source_control::RepositoryStatusSnapshot>> start_repository_status(
    std::filesystem::path project) {
  return rt::spawn_blocking([project = std::move(project)] { return daemon::source_control::repository_status_snapshot(project); },
                            "repository-status");
}

rt::Task<void> settle_repository_status(RunContext* rc) {
  if (!rc->repository_status) co_return;
  auto pending = std::move(*rc->repository_status);
  rc->repository_status.reset();
  (void)co_await pending.join();
}

rt::Task<Void> append_repository_status(
    AppPtr app, std::optional<rt::JoinHandle<std::optional<daemon::source_control::RepositoryStatusSnapshot>>> early,
    bool retake) {
  const std::filesystem::path project = app->identity.session_context.project_dir;
  if (early && retake) {
    (void)co_await early->join();   // the early one is stale; let it finish rather than leave it running
    early.reset();
  }
  if (!early) early.emplace(start_repository_status(project));
  auto snapshot = co_await early->join();
  if (!snapshot) {
    OW_LOG_WARN(kSessionStepsTarget, "repository status snapshot failed", {"err", snapshot.error().message});
    co_return Void{};
  }
  if (!*snapshot) co_return Void{};   // not a repository: nothing to tell
  core::SystemReminderReason reason(core::KnownSystemReminderReason{core::KnownSystemReminderReason::SessionStart{}});
  std::string body = daemon::source_control::render_repository_status_reminder(**snapshot, reason, project);
  co_return co_await append_exec_reminder(app, "repository-status:session-start", "Repository status", std::move(body),
                                          std::move(reason));
}

rt::Task<Void> record_prompt(AppPtr app, core::PromptId prompt, std::string text) {
  const daemon::history::HistoryTx tx = daemon::history::HistoryTx::for_state(app);
  auto guard = tx.write_lock.try_lock();
  if (!guard) co_return std::unexpected(ExecError::message("history write lock unexpectedly busy"));
  std::vector<core::Message> batch;
  batch.push_back(core::Message{core::Message::User{std::move(text), prompt, core::MessageUserKind::human, base::now_utc()}});
  auto appended = co_await tx.append_durable_locked(std::move(batch), std::nullopt, std::move(*guard));
  if (!appended) co_return std::unexpected(ExecError(ExecError::Kind::HistoryWrite, appended.error().display()));
  co_return Void{};
}

rt::Task<Void> run_exec_turn(AppPtr app, core::PromptId prompt, std::optional<std::uint32_t> max_tool_turns) {
  daemon::turn_runner::TurnInvocation invocation{std::string("exec"), 0, prompt};
  auto built = daemon::agent_loop::build_main_session_turn(app, std::move(invocation), max_tool_turns);
  if (!built)
    co_return std::unexpected(ExecError::message("provider " + core::debug_quote(built.error().provider) + " is not configured"));
  auto ended = co_await daemon::agent_loop::run_exec_session_turn(std::move(*built));
  if (!ended) {
    // A turn that ends with a provider error (the fail-closed threshold's context-too-large)
    // says what the run can do about it, as a refused request does.
    std::string text = ended.error().display();
    if (const core::ProviderError* error = ended.error().provider_error()) {
      if (std::optional<std::string> detail = core::exec_user_facing_detail(*error)) text += "\n" + *detail;
    }
    co_return std::unexpected(ExecError(ExecError::Kind::Turn, std::move(text)));
  }
  co_return Void{};
}

rt::Task<Void> report_wall_budget_exceeded(AppPtr app, core::PromptId prompt, std::uint64_t seconds, bool grace_expired,
                                           std::shared_ptr<SharedWriter> err) {
  if (grace_expired) {
    core::DaemonEvent cancelled(
        core::DaemonEvent::TurnCancelled{prompt, core::CancellationReason::shutdown, std::nullopt});
    const daemon::dispatch::ScopedEventSender sender = app->event_sender();
    (void)co_await sender.send(std::move(cancelled));
  }
  const daemon::history::HistoryTx tx = daemon::history::HistoryTx::for_state(app);
  auto repaired = co_await tx.repair_dangling_tool_uses();
  if (!repaired)
    (void)err->write("exec: failed to persist dangling tool repair: " + repaired.error().display() +
                     "; the session log may contain an unfinished tool call, and the next session load repairs it\n");
  if (!err->write("exec: turn exceeded the " + std::to_string(seconds) + "s wall-clock budget\n"))
    co_return std::unexpected(io_error("failed to write stderr"));
  co_return Void{};
}

namespace {

// "; to allow it, add this rule to {file}:" and the rule as the interface's question shows it,
// for the user's permission file (the project's when there is no user configuration).
std::string allow_rule_hint(const core::PermissionCandidateRuleContext& rule,
                            const std::optional<std::filesystem::path>& global_config_dir,
                            const std::optional<std::filesystem::path>& project_config_dir) {
  const core::PermissionCandidateRuleFloorContext& floor = rule.floor_context;
  std::string yaml;
  try {
    yaml = rl::to_yaml(config::floor_allow_document(floor.tool_name, floor.subject_kind, floor.subject));
  } catch (const std::exception&) {
    return {};
  }
  while (!yaml.empty() && yaml.back() == '\n') yaml.pop_back();
  const std::optional<std::filesystem::path>& dir = global_config_dir ? global_config_dir : project_config_dir;
  const std::string file = dir ? (*dir / "permissions.yaml").string() : std::string("a permissions.yaml");
  return "; to allow it, add this rule to " + file + ":\n" + yaml;
}

}  // namespace

// Every question of the run is refused at once: nobody is there to answer it.
InterrogativeHandler deny_every_interrogative(std::weak_ptr<daemon::state::AppState> weak,
                                              std::shared_ptr<SharedWriter> err) {
  return [weak = std::move(weak), err = std::move(err)](const core::DaemonEvent::Interrogative& question) {
    AppPtr app = weak.lock();
    if (!app) return;
    auto responder = daemon::interrogatives::remove_and_close_interrogative(
        app->permission_state.interrogatives, question.interrogative_id,
        daemon::interrogatives::CloseOutcome::answered, std::nullopt);
    if (!responder) return;
    (void)responder->send(denial_for(question.interrogative_type));
    std::string tool = "unknown";
    if (question.permission_tool_call) tool = (*question.permission_tool_call)->tool_name;
    std::string warning = "warning: permission for tool '" + tool + "' denied: exec has no approver";
    if (question.permission_candidate_rule)
      warning += allow_rule_hint(**question.permission_candidate_rule, app->permission_state.global_config_dir,
                                 app->permission_state.project_config_dir);
    (void)err->write(warning + "\n");
  };
}

}  // namespace ow::cli::exec::run_detail
