#include "cli/entry.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "base/file_ops.hpp"
#include "base/log/plain_format.hpp"
#include "cli/config_gate.hpp"
#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "cli/interactive_logging.hpp"
#include "cli/metadata/print_command.hpp"
#include "core/ids/directories.hpp"
#include "tool_flow/worker.hpp"

namespace ow::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDispatchTarget = "ostrawind_cli::dispatch";

std::string os_text(int error_number) { return base::FileError{"", {}, error_number}.os_message(); }

std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Help and version on standard output; the reader may have gone (`| head -1`), which ends the
// process quietly with status 1.
int answer_parse_stop(const ParseStop& stop) {
  if (stop.to_stderr) {
    (void)write_all(STDERR_FILENO, stop.render(stderr_is_colour_terminal()));
    return stop.status;
  }
  if (!write_all(STDOUT_FILENO, stop.text)) {
    const int error = errno;
    if (error != EPIPE) print_error("failed to write to standard output: " + os_text(error));
    return 1;
  }
  return stop.status;
}

enum class SinkKind { none, interactive, stderr_plain };

SinkKind sink_kind(const Cli& cli) {
  if (!cli.command) return SinkKind::interactive;
  switch (cli.command->name) {
    case CommandName::attach:
      return SinkKind::interactive;
    case CommandName::new_session:
      return std::get<NewArgs>(cli.command->args).no_attach ? SinkKind::none : SinkKind::interactive;
    case CommandName::continue_session:
      return std::get<ContinueArgs>(cli.command->args).no_attach ? SinkKind::none : SinkKind::interactive;
    case CommandName::sessions:
    case CommandName::cleanup:
    case CommandName::reap:
    case CommandName::doctor:
      return SinkKind::stderr_plain;
    default:
      return SinkKind::none;  // the daemon sets up its own logging
  }
}

// The phases that end before dispatch, in order; run_cli_entry covers them all.
constexpr std::array<std::string_view, 5> kTimedPhases = {
    "schema_early_escape_check", "clap_parse", "apply_working_dir", "first_run_config_gate", "init_command_tracing"};

// Written together once a sink may exist: nothing is logged for a start-up that failed.
void log_phases(Clock::time_point run_started, const std::array<std::int64_t, 5>& elapsed) {
  OW_LOG_DEBUG(kDispatchTarget, "startup phase finished", {"phase", "run_cli_entry"},
               {"elapsed_ms", whole_ms(Clock::now() - run_started)}, {"outcome", "ok"});
  for (std::size_t i = 0; i < kTimedPhases.size(); ++i) {
    OW_LOG_DEBUG(kDispatchTarget, "startup phase finished", {"phase", kTimedPhases[i]}, {"elapsed_ms", elapsed[i]},
                 {"outcome", "ok"});
  }
  OW_LOG_DEBUG(kDispatchTarget, "startup phase entering dispatch", {"phase", "dispatch_entry"}, {"outcome", "ok"});
}

}  // namespace

void install_error_reporter() {
  std::set_terminate([] {
    std::string text = "internal error";
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
      } catch (...) {
      }
    }
    print_error(text);
    std::abort();
  });
}

bool is_schema_early_escape_command(std::optional<std::string_view> first) {
  static constexpr std::array<std::string_view, 9> names = {
      "print",        "openapi",           "event-schema",         "print-commands",           "print-tools",
      "print-lsp-servers", "print-slash-commands", "print-tui-command-actions", "schemas"};
  return first && std::find(names.begin(), names.end(), *first) != names.end();
}

std::expected<CommandTracing, ErrorReport> init_command_tracing(const Cli& cli) {
  switch (sink_kind(cli)) {
    case SinkKind::interactive: {
      auto logs = core::logs_dir();
      if (!logs) return CommandTracing{};  // no place for a log file: start-up goes on without one
      auto guard = init_tui_logging(*logs);
      if (!guard) return std::unexpected(ErrorReport{"failed to initialize TUI logging: " + guard.error().display()});
      return CommandTracing{std::move(*guard)};
    }
    case SinkKind::stderr_plain: {
      const int fd = ::dup(STDERR_FILENO);
      if (fd < 0) return CommandTracing{};
      auto guard = base::log::install_plain(std::make_unique<base::log::FdSink>(fd),
                                            base::log::Filter(base::log::Level::info));
      if (!guard) return CommandTracing{};  // a sink is already there: it stays
      return CommandTracing{std::move(*guard)};
    }
    case SinkKind::none:
      break;
  }
  return CommandTracing{};
}

int run_cli(const std::vector<std::string>& arguments) {
  const Clock::time_point run_started = Clock::now();
  Clock::time_point phase_started = run_started;
  std::array<std::int64_t, 5> elapsed{};
  const auto finish_phase = [&](std::size_t index) {
    const Clock::time_point now = Clock::now();
    elapsed[index] = whole_ms(now - phase_started);
    phase_started = now;
  };

  // schema_early_escape_check: the metadata commands need no configuration, directory or log.
  std::optional<std::expected<Cli, ParseStop>> parsed;
  if (is_schema_early_escape_command(arguments.empty() ? std::nullopt : std::optional<std::string_view>(arguments[0]))) {
    parsed = parse_command_line(arguments);
    if (!*parsed) return answer_parse_stop(parsed->error());
    if ((*parsed)->command) {
      const Command command = normalize_legacy(*(*parsed)->command);
      return eprint_report(metadata::run_print_command((*parsed)->config, std::get<PrintArgs>(command.args).command));
    }
  }
  finish_phase(0);

  // clap_parse
  if (!parsed) parsed = parse_command_line(arguments);
  if (!*parsed) return answer_parse_stop(parsed->error());
  Cli cli = std::move(**parsed);
  finish_phase(1);

  // apply_working_dir
  if (cli.working_dir && ::chdir(cli.working_dir->c_str()) != 0) {
    return eprint_report(report("failed to set working directory from --working-dir " + cli.working_dir->string() +
                                ": " + os_text(errno)));
  }
  finish_phase(2);

  // first_run_config_gate
  if (CommandOutcome gate = first_run_config_gate(cli); !gate) return eprint_report(gate);
  finish_phase(3);

  // init_command_tracing
  auto tracing = init_command_tracing(cli);
  if (!tracing) return eprint_report(std::unexpected(std::move(tracing.error())));
  finish_phase(4);

  log_phases(run_started, elapsed);
  return dispatch(std::move(cli));
}

int process_main(int argc, char** argv) {
  // The worker reads no arguments, configuration or log settings: it only speaks frames.
  if (std::getenv("OSTRAWIND_TOOL_FLOW_WORKER") != nullptr) return tool_flow::run_worker_main();
  install_error_reporter();
  return run_cli(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace ow::cli
