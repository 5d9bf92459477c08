// The run task of an exec run: hooks, facet, start-up shell environment, MCP servers and the
// tool registry, then the prompt, its turn under the wall budget and the structured-output
// re-directions, and what the run prints.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "base/try.hpp"
#include "daemon/state/plugin_hook_executor.hpp"
#include "cli/exec/exec_capture.hpp"
#include "cli/exec/extensions.hpp"
#include "cli/exec/plugin_drain.hpp"
#include "cli/exec/prompt_output.hpp"
#include "cli/exec/run.hpp"
#include "cli/exec/run_detail.hpp"
#include "cli/exec/turns.hpp"
#include "core/ids/directories.hpp"
#include "core/options/text_quote.hpp"
#include "core/tool/tool_filters.hpp"
#include "base/log/log.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/extensions/placeholders.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/hooks/bash_runner.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/serve/context_router.hpp"
#include "daemon/serve/plugin_host_binding.hpp"
#include "daemon/serve/startup_context.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/shell_env/startup_capture.hpp"
#include "daemon/plugin_lifecycle/plugin_pass.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/progress_update.hpp"
#include "mcp/server_handle.hpp"
#include "rt/rt.hpp"

namespace ow::cli::exec {

namespace fs = std::filesystem;
namespace ds = daemon::serve;

namespace {

using run_detail::advance_generation;
using run_detail::append_exec_reminder;
using run_detail::append_repository_status;
using run_detail::AppPtr;
using run_detail::capture_session_shell_env;
using run_detail::io_error;
using run_detail::kCaptureTool;
using run_detail::kProgressTool;
using run_detail::record_prompt;
using run_detail::report_wall_budget_exceeded;
using run_detail::Result;
using run_detail::run_exec_turn;
using run_detail::RunContext;
using run_detail::Void;
using run_detail::with_exec_tools;

// The hooks the set-up read, installed in the session.
Void wire_hooks(RunContext& rc) {
  if (!rc.hooks) {
    if (auto read = run_detail::read_hooks(rc, rc.ctx->early.project_root); !read) return read;
  }
  daemon::StartupHooks loaded = std::move(*rc.hooks);
  rc.hooks.reset();
  const AppPtr& app = rc.ctx->app_state;
  app->services.hook_dispatcher.set(daemon::state::with_plugin_hooks(*app, loaded.dispatcher));
  app->services.hook_event_registry.store(std::move(loaded.registry));
  return {};
}

constexpr std::string_view kRunTaskTarget = "ostrawind_cli::exec::run_task";
// How long the run's end waits for fire-and-forget hooks before it kills them.
constexpr rt::Duration kHookSettleBound = std::chrono::seconds(5);

struct TurnEnd {
  enum class Kind { failed_to_run, budget_exceeded, completed } kind = Kind::completed;
  TerminalRecord record;
};

// One turn under the budget, then its terminal record.
rt::Task<std::expected<TurnEnd, ExecError>> one_turn(RunContext* rc, core::PromptId prompt, std::optional<WallBudget> budget) {
  AppPtr app = rc->ctx->app_state;
  TurnTask turn = run_exec_turn(app, prompt, rc->inv.max_tool_turns);
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> generation = rc->cancel_generation;
  std::function<void()> cancel = [generation] { advance_generation(*generation); };
  auto raced = co_await run_turn_with_wall_budget(std::move(turn), budget, std::move(cancel));
  if (!raced) {
    if (!rc->err->write("exec turn failed: " + raced.error().display() + "\n"))
      co_return std::unexpected(io_error("failed to write stderr"));
    co_return TurnEnd{TurnEnd::Kind::failed_to_run, {}};
  }
  if (raced->budget_exceeded) {
    OW_CO_TRY(std::ignore, co_await report_wall_budget_exceeded(app, prompt, raced->seconds, raced->grace_expired, rc->err));
    co_return TurnEnd{TurnEnd::Kind::budget_exceeded, {}};
  }
  TerminalRecord record = co_await ExecTerminalEvents::wait_for(rc->drain->tracker, prompt);
  co_return TurnEnd{TurnEnd::Kind::completed, std::move(record)};
}

rt::Task<Result> run_task(RunContext* rc) {
  AppPtr app = rc->ctx->app_state;
  const ExecOutcome failure{rc->session_id, ExecStatus::Failure};
  auto write_err = [rc](const std::string& line) { return rc->err->write(line); };

  // Hooks, then the facet.
  OW_CO_TRY(std::ignore, wire_hooks(*rc));
  std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  std::string facet;
  if (rc->inv.facet) {
    const auto first = rc->inv.facet->find_first_not_of(" \t\r\n");
    if (first != std::string::npos)
      facet = rc->inv.facet->substr(first, rc->inv.facet->find_last_not_of(" \t\r\n") - first + 1);
  }
  if (facet.empty())
    facet = default_exec_facet(config->config.active_session ? config->config.active_session->default_exec_facet
                                                              : std::nullopt);
  if (!app->services.facet_registry.load()->get(facet))
    co_return std::unexpected(ExecError::message(unregistered_facet_message(facet)));
  app->services.facet_registry.store(with_exec_tools(app->services.facet_registry.load(), facet));
  app->session.active_facet.set(facet);
  OW_CO_TRY(auto session_start_hooks, co_await run_detail::run_exec_session_start_hooks(app));

  // The start-up shell environment, the configured init script sourced: it runs beside the
  // first request, and the first tool call waits for it.
  {
    auto [captured, pending] = rt::watch::channel<bool>(false);
    daemon::shell_env::begin_startup_shell_capture(std::move(pending));
    rc->shell_capture = rt::spawn(capture_session_shell_env(app, rc->ctx->shell_behavior, std::move(captured)),
                                  "exec-shell-capture");
  }

  // MCP servers: each enabled one is connected once; one that does not connect is one warning
  // line, and the run goes on without it.
  if (!config->config.mcp_servers.empty()) {
    ExecMcpRequest request;
    // The run's handles are the daemon's placeholders, so that one publication puts the
    // connected servers' tools into the registry by the daemon's own rules.
    daemon::state::McpHandleMap placeholders;
    for (const auto& [name, server] : config->config.mcp_servers) {
      request.servers.emplace(name, server);
      auto handle = daemon::extension_publication::mcp_placeholder_for_session_with_enabled(
          name, server, rc->inv.sessions_dir, rc->ctx->session_id, config->config, server.default_enabled);
      request.placeholders.emplace(name, handle);
      placeholders.emplace(name, std::move(handle));
    }
    app->services.mcp_handles.store(std::move(placeholders));
    request.session_dir = daemon::history::session_dir(rc->inv.sessions_dir, rc->ctx->session_id);
    request.project_root = rc->ctx->early.project_root;
    std::optional<fs::path> global = rc->inv.global_config_dir;
    if (!global && !rc->inv.isolated) {
      if (auto root = core::config_root()) global = *root;
    }
    request.approvals_config_dir = daemon::resolve_effective_global_config_dir(global);
    request.events = app->event_sender();
    ExecMcpConnected connected = co_await rc->extensions.mcp->connect_enabled(std::move(request));
    rc->mcp = std::move(connected.session);
    if (rc->mcp) {
      daemon::state::McpHandleMap handles;
      for (auto& handle : rc->mcp->server_handles()) handles.emplace(handle->server_name(), handle);
      app->services.mcp_handles.store(std::move(handles));
    }
    for (const std::string& line : connected.warnings)
      if (!rc->err->write(line + "\n")) co_return std::unexpected(io_error("failed to write stderr"));
    rt::Task<std::optional<daemon::tool_registry::CatalogReachabilityViolation>> publishing =
        daemon::extension_publication::publish_mcp_change(app);
    (void)co_await std::move(publishing);
  }

  // Plugins: exec never asks, so a package without a recorded approval fails to load. They
  // reach the session through the daemon's host operations.
  {
    daemon::serve::bind_daemon_host_ops(app);
    daemon::plugin_lifecycle::PluginPassContext plugins{app, rc->ctx->early.project_root, rc->inv.global_config_dir};
    rt::Task<void> pass = daemon::plugin_lifecycle::startup_pass(std::move(plugins), daemon::plugin_lifecycle::PassMode::fail);
    co_await std::move(pass);
    rc->extensions.drain_waits = with_plugin_invocation_wait(app, std::move(rc->extensions.drain_waits));
  }

  // The tool registry: interactive tools out, the capture tool in.
  {
    std::shared_ptr<const core::ToolMap> base = app->services.tool_registry.load();
    core::ToolMap tools = base ? *base : core::ToolMap{};
    core::filter_exec_incompatible_tools(tools);
    if (rc->schema) {
      auto built = build_exec_capture_tool(*rc->schema);
      if (!built) co_return std::unexpected(ExecError(ExecError::Kind::ToolSetup, built.error()));
      rc->capture = std::move(*built);
      rc->default_schema = false;
    } else {
      rc->capture = build_default_exec_capture_tool();
    }
    tools.insert_or_assign(std::string(kCaptureTool), rc->capture);
    tools.insert_or_assign(std::string(kProgressTool),
                           std::make_shared<daemon::tools::ProgressUpdateTool>(daemon::tools::shared_progress_ledger(), true));
    app->services.tool_registry.store(std::move(tools));
  }

  // The start-up AGENTS.md context, as a daemon session loads it: the files are in the shared
  // loader and the hit ledger before the turn's chain injection reads them.
  co_await ds::load_startup_agents_context(rc->ctx.get());

  // What a status command would tell the model about the repository, before it asks.
  OW_CO_TRY(std::ignore, co_await append_repository_status(app, std::exchange(rc->repository_status, std::nullopt),
                                                        session_start_hooks));

  // The prompt, durably, before the turn, once the pre-user-prompt hooks let it through.
  const core::PromptId prompt = core::PromptId::new_v7();
  OW_CO_TRY(auto screened, co_await run_detail::run_exec_pre_user_prompt_hooks(app, prompt, rc->prompt));
  if (screened) {
    if (!write_err("pre_user_prompt hook blocked prompt: " + *screened + "\n"))
      co_return std::unexpected(io_error("failed to write stderr"));
    co_return failure;
  }
  OW_CO_TRY(std::ignore, co_await record_prompt(app, prompt, rc->prompt));

  const std::optional<WallBudget> budget = wall_budget_from_config(config->config.exec, rt::current_clock().now());
  OW_CO_TRY(auto first, co_await one_turn(rc, prompt, budget));
  if (first.kind != TurnEnd::Kind::completed) co_return failure;

  TerminalRecord last = first.record;
  bool failed = last.failed;
  std::uint32_t attempts = 0;
  bool captured = rc->capture->captured().has_value();
  for (std::uint32_t attempt = 1; !failed && !captured && attempt <= kRedirectAttempts && !rc->interrupted.load();
       ++attempt) {
    attempts = attempt;
    core::SystemReminderReason reason(
        core::KnownSystemReminderReason{core::KnownSystemReminderReason::ForcedToolCall{std::string(kCaptureTool)}});
    auto appended = co_await append_exec_reminder(app, "exec-structured-output-redirect-" + std::to_string(attempt),
                                                  "Structured output re-direction", redirect_text(attempt, rc->default_schema),
                                                  std::move(reason));
    if (!appended) {
      if (!write_err("exec turn failed: " + appended.error().display() + "\n")) co_return std::unexpected(io_error("failed to write stderr"));
      co_return failure;
    }
    const core::PromptId again = core::PromptId::new_v7();
    OW_CO_TRY(auto next, co_await one_turn(rc, again, budget));
    if (next.kind != TurnEnd::Kind::completed) co_return failure;
    last = next.record;
    failed = last.failed;
    captured = rc->capture->captured().has_value();
  }

  // A run that called no tool still lets the capture finish rather than abandon its bash.
  if (rc->shell_capture) (void)co_await rc->shell_capture->join();
  CapturedOutput output{rc->capture->captured(), rc->default_schema};
  const WriteFn err_fn = [rc](std::string_view text) { return rc->err->write(text); };
  if (output.payload) {
    OW_CO_TRY(auto written, write_exec_stdout(output, app->session.session_history.messages->get().messages(), rc->out, err_fn));
    co_return ExecOutcome{rc->session_id, failed || written.nothing_printed ? ExecStatus::Failure : ExecStatus::Success};
  }
  if (rc->default_schema) {
    if (failed && last.message && !write_err("exec: turn failed: " + *last.message + "\n"))
      co_return std::unexpected(io_error("failed to write stderr"));
    OW_CO_TRY(auto written, write_exec_stdout(output, app->session.session_history.messages->get().messages(), rc->out, err_fn));
    co_return ExecOutcome{rc->session_id, failed || written.nothing_printed ? ExecStatus::Failure : ExecStatus::Success};
  }
  const std::string line =
      failed ? "exec: model did not produce structured output (turn failed; " + std::to_string(attempts) +
                   " re-direction attempt(s) ran)" + (last.message ? ": " + *last.message : std::string()) + "\n"
             : "exec: model did not produce structured output after " + std::to_string(kRedirectAttempts) +
                   " re-direction attempts\n";
  if (!write_err(line)) co_return std::unexpected(io_error("failed to write stderr"));
  co_return failure;
}

}  // namespace

namespace run_detail {

Void read_hooks(RunContext& rc, const fs::path& project_root) {
  std::optional<fs::path> global = rc.inv.global_config_dir;
  if (!global && !rc.inv.isolated) {
    if (auto root = core::config_root()) global = *root;
  }
  auto loaded = OW_TRY(rc.extensions.hooks->load(global, project_root, rc.inv.project_config_dir));
  rc.hooks = std::move(loaded);
  return {};
}

rt::Task<Result> run_task_owned(std::shared_ptr<RunContext> rc) {
  Result result = co_await run_task(rc.get());
  co_await run_detail::settle_repository_status(rc.get());
  if (rc->mcp) co_await rc->mcp->close();
  // The last turn's fire-and-forget hooks (post_model_turn above all) get a few seconds to
  // finish; those still running then would outlive the run in their own process groups.
  if (!co_await daemon::hooks::settle_fire_and_forget_dispatches(kHookSettleBound))
    OW_LOG_WARN(kRunTaskTarget, "fire-and-forget hooks still running at the end of the run are killed",
                {"bound_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kHookSettleBound).count()});
  daemon::hooks::kill_running_hook_groups();
  co_return result;
}

}  // namespace run_detail

std::string default_exec_facet(const std::optional<std::string>& configured) {
  if (configured && configured->find_first_not_of(" \t\r\n") != std::string::npos) return *configured;
  return "execute";
}

std::string unregistered_facet_message(std::string_view name) {
  return "exec facet " + core::debug_quote(name) + " is not registered";
}

std::string redirect_text(std::uint32_t attempt, bool default_schema) {
  const std::string tool = "`" + std::string(kCaptureTool) + "`";
  const std::string instruction =
      default_schema ? "You must call " + tool +
                           " now with your final result as `{\"output\": <string>}`: the `output` string is printed as "
                           "the run's result."
                     : "You must call " + tool + " now with your final result conforming to the required schema.";
  return "You did not finish the run using the " + tool + " tool. " + instruction +
         " If background jobs are still running, you must wait on them with `job_block` before capturing your final "
         "output. Do not produce any other output or begin new work. (Re-direction attempt " +
         std::to_string(attempt) + " of " + std::to_string(kRedirectAttempts) + ".)";
}

}  // namespace ow::cli::exec
