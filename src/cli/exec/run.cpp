#include "cli/exec/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "cli/exec/exec_capture.hpp"
#include "cli/exec/extensions.hpp"
#include "cli/exec/shell_capture.hpp"
#include "cli/exec/prompt_output.hpp"
#include "cli/exec/turns.hpp"
#include "config/loader/effective/load.hpp"
#include "core/ids/directories.hpp"
#include "core/options/text_quote.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/serve/context_router.hpp"
#include "daemon/serve/session_phases.hpp"
#include "daemon/serve/startup_context.hpp"
#include "daemon/serve/state_assembly.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/shell_env/startup_capture.hpp"
#include "daemon/tools/progress_update.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "proc/open_file_limit.hpp"
#include "rt/rt.hpp"
#include "rt/signal.hpp"

namespace ow::cli::exec {

namespace fs = std::filesystem;
namespace ds = daemon::serve;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "ostrawind_cli::exec";
constexpr std::string_view kCaptureTool = "exec_structured_output";
constexpr std::string_view kLogFilter =
    "info,ostrawind_cli=debug,ostrawind_daemon=debug,ostrawind_extensions=debug,ostrawind_mcp=debug";
constexpr rt::Duration kInterruptGrace = 15s;
// A shell init script that never finishes must not hold the run.
constexpr rt::Duration kShellCaptureLimit = 10s;
using Result = std::expected<ExecOutcome, ExecError>;
using Void = std::expected<void, ExecError>;
using AppPtr = std::shared_ptr<daemon::state::AppState>;

ExecError io_error(std::string text) { return ExecError(ExecError::Kind::Io, std::move(text)); }

// The phase's own text: a resolution failure carries its message without the phase's prefix.
std::string phase_text(const daemon::DaemonStartupError& e) {
  if (const auto* r = e.as<daemon::DaemonStartupError::ConfigResolution>()) return r->message;
  return e.display();
}

ExecError wiring_error(const daemon::DaemonStartupError& e) {
  std::string text = phase_text(e);
  constexpr std::string_view kAlloc = "session ID allocation failed: ";
  if (text.starts_with(kAlloc)) return ExecError(ExecError::Kind::SessionIdAllocation, text.substr(kAlloc.size()));
  return ExecError(ExecError::Kind::DaemonWiring, std::move(text));
}

// trace.jsonl, and standard error too with --print-session-logs; never the mirror's mutex
// held across the file write.
class TraceSink final : public base::log::LineSink {
 public:
  TraceSink(int fd, std::shared_ptr<SharedWriter> mirror) : fd_(fd), mirror_(std::move(mirror)) {}
  ~TraceSink() override { ::close(fd_); }
  int write(std::string_view line) override {
    int failed = 0;
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = errno;
        break;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return failed;
  }
  void mirror(std::string_view line) {
    if (mirror_) (void)mirror_->write(line);
  }

 private:
  int fd_;
  std::shared_ptr<SharedWriter> mirror_;
};

class MirroredTraceSink final : public base::log::LineSink {
 public:
  explicit MirroredTraceSink(std::unique_ptr<TraceSink> file) : file_(std::move(file)) {}
  int write(std::string_view line) override {
    const int failed = file_->write(line);
    file_->mirror(line);
    return failed;
  }

 private:
  std::unique_ptr<TraceSink> file_;
};

std::expected<base::log::LogGuard, ExecError> init_exec_tracing(const fs::path& session_dir, bool mirror,
                                                                const std::shared_ptr<SharedWriter>& err) {
  const fs::path path = session_dir / "trace.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(std::strerror(errno)));
  auto filter = base::log::Filter::parse(kLogFilter);
  if (!filter) {
    ::close(fd);
    return std::unexpected(ExecError::message("invalid exec log filter: " + filter.error()));
  }
  auto file = std::make_unique<TraceSink>(fd, mirror ? err : nullptr);
  auto installed = base::log::install(std::make_unique<MirroredTraceSink>(std::move(file)), std::move(*filter));
  if (!installed) return std::unexpected(ExecError::message("tracing subscriber already initialized"));
  return std::move(*installed);
}

// The shipped execute facet with exec's capture tool.
daemon::services::FacetDefinition execute_facet() {
  return daemon::services::builtin_execute_facet({std::string(kCaptureTool)});
}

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
    (void)err->write("warning: permission for tool '" + tool + "' denied: exec has no approver\n");
  };
}

void advance_generation(const rt::watch::Sender<std::uint64_t>& generation) {
  generation.send_modify([](std::uint64_t& v) {
    if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
  });
}

struct RunContext {
  ExecInvocation inv;
  std::optional<boost::json::value> schema;
  std::string prompt;
  WriteFn out;
  std::shared_ptr<SharedWriter> err;
  std::unique_ptr<ds::StartupContext> ctx;
  std::optional<base::log::LogGuard> trace;
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel_generation;
  std::shared_ptr<ExecCaptureOutput> capture;
  bool default_schema = true;
  std::optional<ExecEventDrain> drain;
  std::string session_id;
  // Set on Ctrl-C: a turn subscribed after the cancellation would not see it, so no further
  // re-direction turn starts.
  std::atomic<bool> interrupted{false};
  ExecExtensions extensions = inert_exec_extensions();
  std::optional<rt::JoinHandle<void>> shell_capture;
};

rt::Task<void> capture_session_shell_env(AppPtr app, daemon::shell_process::ShellBehavior behavior,
                                         rt::watch::Sender<bool> captured) {
  core::SessionShellEnv env =
      co_await capture_startup_shell_env(app->identity.session_context.project_dir, std::move(behavior), kShellCaptureLimit);
  app->session.initial_shell_env_vars.store(env.env_vars);
  app->session.shell_env.set(std::move(env));
  (void)captured.send(true);
}

Void load_config(RunContext& rc, std::optional<config::EffectiveConfig>& out) {
  const ExecInvocation& inv = rc.inv;
  auto loaded = inv.isolated ? config::load_effective_from_explicit_files(inv.global_config_dir, inv.project_config_dir)
                             : config::load_effective_from_files(inv.global_config_dir, inv.project_config_dir);
  if (!loaded) return std::unexpected(ExecError(ExecError::Kind::ConfigLoad, loaded.error().display()));
  out = std::move(*loaded);
  return {};
}

// The name of the model named by --model, or of the configured default, before anything is
// created.
std::expected<std::string, ExecError> check_model_selection(const config::EffectiveConfig& config,
                                                            const std::optional<std::string>& model) {
  if (model) {
    const auto catalog = daemon::model_routing::ModelRoutingCatalog::from_config(config, 0);
    auto resolved = daemon::model_routing::resolve_consumer_selection(catalog, config.config, *model);
    if (!resolved) return std::unexpected(ExecError::message(resolved.error()));
    return resolved->model.name;
  }
  const std::string& name = config.config.default_model;
  if (config.config.models.find(name) == config.config.models.end())
    return std::unexpected(ExecError::message("default model " + core::debug_quote(name) + " is not configured"));
  return name;
}

rt::Task<Void> set_up(RunContext* rc) {
  const ExecInvocation& inv = rc->inv;
  // 1. The project directory.
  std::error_code ec;
  const fs::path project = fs::canonical(inv.working_dir, ec);
  if (ec) co_return std::unexpected(io_error(ec.message()));
  // 2. The configuration, off the runtime's workers.
  std::optional<config::EffectiveConfig> config;
  auto load = rt::spawn_blocking([rc, &config] { return load_config(*rc, config); }, "exec-config-load");
  auto loaded = co_await load.join();
  if (!loaded)
    co_return std::unexpected(ExecError(ExecError::Kind::ConfigLoad,
                                        "config loading panicked in blocking task: " + loaded.error().message));
  if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
  // 3. The model.
  auto selected_model = check_model_selection(*config, inv.model);
  if (!selected_model) co_return std::unexpected(std::move(selected_model.error()));

  daemon::EarlyStartup early;
  early.options.config = std::move(*config);
  early.options.sessions_dir = inv.sessions_dir;
  early.options.log_dir = inv.log_dir;
  early.options.project_config_dir = inv.project_config_dir;
  daemon::DaemonArgs& args = early.options.args;
  args.harness_type = "exec";
  args.project_path = project;
  args.sessions_dir = inv.sessions_dir;
  args.startup_model = inv.model;
  args.global_config = inv.global_config_dir;
  args.project_config = inv.project_config_dir;
  args.todo_dir = inv.todo_dir;
  args.skills_dirs = inv.skills_dirs;
  args.facets_dirs = inv.facets_dirs;
  args.subagents_dirs = inv.subagents_dirs;
  args.isolated = inv.isolated;
  early.shutdown_sender = std::make_shared<rt::watch::Sender<bool>>(rt::watch::channel<bool>(false).first);
  early.startup_started = rt::current_clock().now();
  early.project_root = project;
  early.started_at = base::now_utc();
  early.pid = static_cast<std::uint32_t>(::getpid());
  // Nothing listens, so nothing checks a bearer token; none is written either.
  early.bearer_token = std::make_shared<const std::vector<std::uint8_t>>();
  rc->ctx = std::make_unique<ds::StartupContext>(std::move(early));
  ds::StartupContext& ctx = *rc->ctx;

  // 4 and 5. Providers and the admitted selection.
  if (auto done = ds::provider_model_construction(ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  if (auto done = ds::capability_validation(ctx); !done)
    co_return std::unexpected(ExecError::message(phase_text(done.error())));
  // 6 and 7. The session identifier and its storage.
  if (auto done = ds::session_storage_gate(ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  rc->session_id = ctx.session_id.as_str();
  const fs::path session_dir = daemon::history::session_dir(inv.sessions_dir, ctx.session_id);
  // 8 and 9. Tracing into the session directory.
  auto trace = init_exec_tracing(session_dir, inv.print_session_logs, rc->err);
  if (!trace) co_return std::unexpected(std::move(trace.error()));
  rc->trace.emplace(std::move(*trace));
  OW_LOG_INFO(kTarget, "exec session created", {"session_id", rc->session_id}, {"project", project.string()});
  (void)ds::process_start_token_phase(ctx);
  // 11. The registry record: non-interactive, no port, no credential.
  ctx.session_title = core::default_session_title();
  core::SessionRecord& record = ctx.registry_record_values;
  record.session_id = ctx.session_id;
  record.pid = ctx.early.pid;
  record.process_start_token = ctx.process_start_token;
  record.port = 0;
  record.project_path = project;
  record.started_at = ctx.early.started_at;
  record.model = *selected_model;
  record.non_interactive = true;
  record.fenrock_managed = false;
  record.session_title = ctx.session_title;
  record.credential_file_path = std::nullopt;
  if (auto written = daemon::registry::write_atomic(inv.sessions_dir, record); !written)
    co_return std::unexpected(ExecError(ExecError::Kind::RegistryWrite, written.error().display()));
  // 12.
  if (inv.print_session_logs && !rc->err->write("session_id=" + rc->session_id + "\n"))
    co_return std::unexpected(io_error("failed to write stderr"));
  // The permission files, the seed, the store and the default matcher, so that every tool
  // call is judged by the session's rules rather than asked about.
  ctx.hook_snapshots = daemon::StartupHooks{daemon::hooks::HookDispatcher::empty(), daemon::hooks::EventRegistry::builtin()};
  if (auto done = ds::permission_config_loading(ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  // 10 and 13. The application state with the scratch directory.
  if (auto done = ds::app_state_construction(ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  AppPtr app = ctx.app_state;
  // Ctrl-C and the wall budget cancel through the session's own turn-cancel counter.
  rc->cancel_generation = app->session.turn_cancel;
  app->lifecycle.registry_record.set(record);
  app->services.facet_registry.store(
      std::shared_ptr<const daemon::services::FacetRegistry>(std::make_shared<daemon::services::InMemoryFacetRegistry>(
          std::vector<daemon::services::FacetDefinition>{execute_facet()})));
  if (auto done = co_await ds::app_state_wiring(&ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  // Todo records: --todo-dir, else the session's own directory.
  app->services.todo_storage = std::make_shared<daemon::services::TodoStorage>(inv.todo_dir ? *inv.todo_dir : session_dir / "todos");
  // 15. The client context.
  app->session.client_context.with([](daemon::state::ClientContextState& c) {
    c.harness_type = "exec";
    c.set_orchestrators({});
  });
  // 16. The drain, before the first event can be produced.
  rc->drain.emplace(spawn_exec_event_drain(std::move(*ctx.event_receiver), rc->err, inv.print_session_logs,
                                           deny_every_interrogative(app, rc->err)));
  ctx.event_receiver.reset();
  // The fresh session's history and the tool registry built from it.
  if (auto restored = co_await ds::history_restore_handoff(rc->ctx.get()); !restored)
    co_return std::unexpected(wiring_error(restored.error()));
  co_return Void{};
}

// The hook files of the run: global (the override, else the configuration root unless
// isolated) and the project's.
Void wire_hooks(const RunContext& rc, const ExecHookLoader& loader) {
  std::optional<fs::path> global = rc.inv.global_config_dir;
  if (!global && !rc.inv.isolated) {
    if (auto root = core::config_root()) global = *root;
  }
  auto loaded = loader.load(global, rc.inv.project_config_dir);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const AppPtr& app = rc.ctx->app_state;
  app->services.hook_dispatcher.set(loaded->dispatcher);
  app->services.hook_event_registry.store(std::move(loaded->registry));
  return {};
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
  auto ended = co_await daemon::agent_loop::run_main_session_turn(std::move(*built));
  if (!ended) co_return std::unexpected(ExecError(ExecError::Kind::Turn, ended.error().display()));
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
    auto reported = co_await report_wall_budget_exceeded(app, prompt, raced->seconds, raced->grace_expired, rc->err);
    if (!reported) co_return std::unexpected(std::move(reported.error()));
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
  if (auto hooks = wire_hooks(*rc, *rc->extensions.hooks); !hooks) co_return std::unexpected(std::move(hooks.error()));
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
  app->session.active_facet.set(facet);

  // The start-up shell environment, the configured init script sourced: it runs beside the
  // first request, and the first tool call waits for it.
  {
    auto [captured, pending] = rt::watch::channel<bool>(false);
    daemon::shell_env::begin_startup_shell_capture(std::move(pending));
    rc->shell_capture = rt::spawn(capture_session_shell_env(app, rc->ctx->shell_behavior, std::move(captured)),
                                  "exec-shell-capture");
  }

  // MCP servers: each enabled one is connected once; one that does not connect is logged.
  {
    for (const std::string& line : daemon::unavailable_mcp_server_lines(config->config))
      if (!rc->err->write(line + "\n")) co_return std::unexpected(io_error("failed to write stderr"));
    std::map<std::string, bool> servers;
    for (const auto& [name, server] : config->config.mcp_servers) servers.emplace(name, server.default_enabled);
    if (!servers.empty()) (void)co_await rc->extensions.mcp->connect_enabled(std::move(servers));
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
    tools.insert_or_assign("progress_update",
                           std::make_shared<daemon::tools::ProgressUpdateTool>(daemon::tools::shared_progress_ledger(), true));
    app->services.tool_registry.store(std::move(tools));
  }

  // The start-up AGENTS.md context, as a daemon session loads it: the files are in the shared
  // loader and the hit ledger before the turn's chain injection reads them.
  co_await ds::load_startup_agents_context(rc->ctx.get());

  // The prompt, durably, before the turn.
  const core::PromptId prompt = core::PromptId::new_v7();
  if (auto recorded = co_await record_prompt(app, prompt, rc->prompt); !recorded)
    co_return std::unexpected(std::move(recorded.error()));

  const std::optional<WallBudget> budget = wall_budget_from_config(config->config.exec, rt::current_clock().now());
  auto first = co_await one_turn(rc, prompt, budget);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (first->kind != TurnEnd::Kind::completed) co_return failure;

  TerminalRecord last = first->record;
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
    auto next = co_await one_turn(rc, again, budget);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (next->kind != TurnEnd::Kind::completed) co_return failure;
    last = next->record;
    failed = last.failed;
    captured = rc->capture->captured().has_value();
  }

  // A run that called no tool still lets the capture finish rather than abandon its bash.
  if (rc->shell_capture) (void)co_await rc->shell_capture->join();
  CapturedOutput output{rc->capture->captured(), rc->default_schema};
  const WriteFn err_fn = [rc](std::string_view text) { return rc->err->write(text); };
  if (output.payload) {
    auto written = write_exec_stdout(output, app->session.session_history.messages->get(), rc->out, err_fn);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return ExecOutcome{rc->session_id, failed || written->nothing_printed ? ExecStatus::Failure : ExecStatus::Success};
  }
  if (rc->default_schema) {
    if (failed && last.message && !write_err("exec: turn failed: " + *last.message + "\n"))
      co_return std::unexpected(io_error("failed to write stderr"));
    auto written = write_exec_stdout(output, app->session.session_history.messages->get(), rc->out, err_fn);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return ExecOutcome{rc->session_id, failed || written->nothing_printed ? ExecStatus::Failure : ExecStatus::Success};
  }
  const std::string line =
      failed ? "exec: model did not produce structured output (turn failed; " + std::to_string(attempts) +
                   " re-direction attempt(s) ran)" + (last.message ? ": " + *last.message : std::string()) + "\n"
             : "exec: model did not produce structured output after " + std::to_string(kRedirectAttempts) +
                   " re-direction attempts\n";
  if (!write_err(line)) co_return std::unexpected(io_error("failed to write stderr"));
  co_return failure;
}

rt::Task<Result> run_task_owned(std::shared_ptr<RunContext> rc) { co_return co_await run_task(rc.get()); }

}  // namespace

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

rt::Task<std::expected<ExecOutcome, ExecError>> run_exec(ExecInvocation invocation, WriteFn out,
                                                         std::shared_ptr<SharedWriter> err) {
  (void)proc::raise_open_file_limit();
  auto prompt = assemble_prompt(invocation.prompt, invocation.piped_input);
  if (!prompt) co_return std::unexpected(std::move(prompt.error()));
  auto schema = parse_output_schema(invocation.output_schema_text);
  if (!schema) co_return std::unexpected(std::move(schema.error()));

  auto rc = std::make_shared<RunContext>();
  rc->inv = std::move(invocation);
  rc->schema = std::move(*schema);
  rc->prompt = std::move(*prompt);
  rc->out = std::move(out);
  rc->err = err;
  rc->cancel_generation = std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first);
  if (auto ready = co_await set_up(rc.get()); !ready) {
    // Set-up failures end the run without a drain shutdown; what did start is stopped.
    if (rc->drain) {
      AppPtr app = rc->ctx ? rc->ctx->app_state : nullptr;
      auto stopped = co_await shutdown_exec_event_drain(std::move(*rc->drain), [app] {
        if (app) app->events.shutdown_sender->send_replace(true);
      }, rc->extensions.drain_waits);
      (void)stopped;
    }
    co_return std::unexpected(std::move(ready.error()));
  }
  AppPtr app = rc->ctx->app_state;

  // The interrupt listener exists before the run task starts.
  auto interrupts = rt::listen(rt::Signal::interrupt);
  auto run = rt::spawn(run_task_owned(rc), "exec-run");
  std::optional<Result> run_result;
  bool interrupted = false;
  if (!interrupts) {
    run.abort();
    run_result = Result(std::unexpect, ExecError(ExecError::Kind::EventDrain,
                                                 "failed to listen for exec interrupt: " + interrupts.error().message()));
    interrupted = true;
  } else {
    rt::watch::Receiver<std::uint64_t> sigint = std::move(*interrupts);
    auto run_branch = run.on_join();
    auto signal_branch = sigint.on_changed();
    auto first = co_await rt::select_biased(run_branch, signal_branch);
    if (first.index() == 0) {
      auto& joined = std::get<0>(first);
      run_result = joined ? std::move(*joined) : Result(std::unexpect, ExecError(ExecError::Kind::Turn, joined.error().message));
    } else {
      interrupted = true;
      rc->interrupted.store(true);
      advance_generation(*rc->cancel_generation);
      auto wait_branch = run.on_join();
      auto grace_branch = rt::on_sleep(kInterruptGrace);
      auto second = co_await rt::select_biased(wait_branch, grace_branch);
      if (second.index() == 0) {
        auto& joined = std::get<0>(second);
        run_result = joined ? std::move(*joined) : Result(std::unexpect, ExecError(ExecError::Kind::Turn, joined.error().message));
      } else {
        run.abort();
        run_result = Result(std::unexpect, ExecError(ExecError::Kind::EventDrain,
                                                     "exec interrupt cancellation grace elapsed; active run did not quiesce"));
      }
    }
  }

  auto drained = co_await shutdown_exec_event_drain(std::move(*rc->drain), [app] {
    app->events.shutdown_sender->send_replace(true);
  }, rc->extensions.drain_waits);
  rc->drain.reset();
  Result merged = std::move(*run_result);
  if (!drained) {
    // After an interrupt the run's own error gives way to the drain's.
    std::optional<ExecError> run_error;
    if (!merged && !interrupted) run_error = merged.error();
    merged = Result(std::unexpect, return_exec_drain_failure(drained.error(), run_error, *err));
  } else if (interrupted && merged) {
    merged = ExecOutcome{rc->session_id, ExecStatus::Interrupted};
  }
  co_return merged;
}

}  // namespace ow::cli::exec
