#include "daemon/routes/local_shell/local_shell.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/utf8.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::routes {

namespace {

constexpr std::string_view kLocalShellTarget = "ostrawind_daemon::routes::local_shell";

using Kind = LocalShellError::Kind;

LocalShellError refusal(Kind kind, std::string text = {}) { return LocalShellError{kind, std::move(text)}; }

// Each value under its own lock, copied and released before the next is taken.
LocalShellRunRequest prepare_run(const state::AppState& app, std::string command) {
  LocalShellRunRequest run;
  run.command = std::move(command);
  run.env = app.session.shell_env.get();
  run.cwd = app.session.session_state.with([](const core::DurableSessionState& s) { return s.cwd.current(); });
  run.behavior = tool_registry::shell_behavior_from_config(app.models.config.load()->config);
  run.scripts_dir = shell_process::session_shell_scripts_dir(app.identity.sessions_root, app.session_id());
  run.preamble = shell_env::compose_shell_preamble_from_env(run.env);
  return run;
}

}  // namespace

int LocalShellError::status() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return 503;
    case Kind::empty_command:
    case Kind::backgrounding_ampersand: return 422;
    case Kind::turn_in_flight: return 409;
    case Kind::shell_failed:
    case Kind::internal: return 500;
  }
  return 500;
}

std::string_view LocalShellError::code() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return history::DurableStateError::kCode;
    case Kind::empty_command: return "empty_command";
    case Kind::turn_in_flight: return "turn_in_flight";
    case Kind::backgrounding_ampersand: return "backgrounding_ampersand";
    case Kind::shell_failed: return "shell_failed";
    case Kind::internal: return "internal_error";
  }
  return "internal_error";
}

std::string LocalShellError::message() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return std::string(history::DurableStateError::kMessage);
    case Kind::empty_command: return "command must be non-empty";
    case Kind::turn_in_flight: return "a turn is already in flight for this session";
    case Kind::backgrounding_ampersand: return "Shell backgrounding with '&' is not supported.";
    case Kind::shell_failed:
    case Kind::internal: return text;
  }
  return text;
}

httpd::Response LocalShellError::response() const {
  return httpd::Response::json(status(), rl::to_json(core::ErrorBody{std::string(code()), message(), std::nullopt}));
}

rt::Task<std::expected<LocalShellOutput, std::string>> run_local_shell(LocalShellRunRequest request) {
  // The command's variables and directory are dropped with its process, so the script asks for
  // no environment capture: there is nothing to keep, and a command printing the capture's
  // boundary line would otherwise lose the output after it.
  std::string script = shell_env::compose_shell_exec_script_for_policy(request.preamble, request.command,
                                                                       shell_env::EnvCapturePolicy::Skip);
  std::optional<shell_process::OutputTee> no_tee;
  auto result = co_await shell_process::run_bash_with_e2big_retry(
      std::move(script), std::move(no_tee), request.timeout, std::move(request.env), std::move(request.cwd),
      std::move(request.behavior), std::move(request.scripts_dir), shell_process::ShellTempfileKind::Exec);
  if (!result) co_return std::unexpected(result.error().display());
  const shell_process::BashRunOutput& run = *result;
  const shell_env::FlowbackEnvCapture split =
      shell_env::split_stdout_bytes_and_env_capture_for_policy(run.stdout_bytes, shell_env::EnvCapturePolicy::Skip);
  LocalShellOutput output;
  output.stdout_text = core::local_shell_stdout_tail(split.stdout_bytes);
  output.stderr_text = core::local_shell_stderr_tail(run.stderr_bytes);
  if (!run.signal && run.exit_code >= 0) output.exit_code = run.exit_code;
  co_return output;
}

rt::Task<std::expected<core::LocalShellResponse, LocalShellError>> answer_local_shell(
    std::shared_ptr<state::AppState> app, core::LocalShellRequest request) {
  std::string command(base::trim_unicode_whitespace(request.command));
  if (command.empty()) co_return std::unexpected(refusal(Kind::empty_command));
  if (shell_process::command_contains_backgrounding_ampersand(command))
    co_return std::unexpected(refusal(Kind::backgrounding_ampersand));
  const bool shared = request.shared_with_agent;
  if (shared && !app->ensure_session_state_consistent())
    co_return std::unexpected(refusal(Kind::durable_state_inconsistent));

  LocalShellRunRequest run = prepare_run(*app, command);
  // A shared command is serialised with turns, compactions and clears; it never waits for one.
  std::optional<session_switch::TurnSlotGuard> slot = shared ? session_switch::TurnSlotGuard::try_acquire(app) : std::nullopt;
  core::PromptId prompt_id;
  rl::Timestamp emitted_at;
  if (shared) {
    if (!slot) co_return std::unexpected(refusal(Kind::turn_in_flight));
    prompt_id = core::PromptId::new_v7();
    emitted_at = rl::Timestamp::from_system(rt::current_clock().utc_now());
  }
  OW_LOG_DEBUG(kLocalShellTarget, "local_shell", {"session_id", app->session_id().as_str()},
               {"shared_with_agent", shared});

  auto output = co_await run_local_shell(std::move(run));
  if (!output) {
    if (slot) slot->release();
    co_return std::unexpected(refusal(Kind::shell_failed, std::move(output.error())));
  }
  core::LocalShellResponse response{command, std::move(output->stdout_text), std::move(output->stderr_text),
                                    output->exit_code, shared};
  if (!shared) co_return response;

  history_callers::LocalShellRun entries{response.command, response.stdout_text, response.stderr_text,
                                         response.exit_code,  prompt_id,            emitted_at};
  history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto persisted = co_await history_callers::persist_shared_local_shell_command(std::move(tx), std::move(entries));
  slot->release();
  if (!persisted) co_return std::unexpected(refusal(Kind::internal, std::move(persisted.error())));
  co_return response;
}

httpd::Task<httpd::Response> local_shell(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  OW_CO_TRY_OR(auto parsed, co_await read_json<core::LocalShellRequest>(request), std::move(error));
  auto answered = co_await answer_local_shell(std::move(state), std::move(parsed));
  if (!answered) co_return answered.error().response();
  co_return httpd::Response::json(200, rl::to_json(*answered));
}

void describe_local_shell(OperationDescription& operation) {
  boost::json::object body = json_response(operation, "", rl::ops_of<core::LocalShellRequest>());
  body.erase("description");
  body["required"] = true;
  operation.members["requestBody"] = std::move(body);
  add_json_response(operation, "401", "Authentication required.", rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "200",
                    "Command executed (`!` mode: output not persisted; `!!` mode: output persisted for the agent's "
                    "next turn). No turn is started.",
                    rl::ops_of<core::LocalShellResponse>());
  add_json_response(operation, "409", "A turn is already in flight (`!!` mode only).", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "422", "Empty command or backgrounding ampersand.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", "Shell execution failed.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
