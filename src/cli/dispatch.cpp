#include "cli/dispatch.hpp"

#include "cli/continue_command.hpp"

#include <unistd.h>

#include "base/log/log.hpp"
#include "cli/attachment_dispatch.hpp"
#include "cli/commands/auth/auth.hpp"
#include "cli/commands/cleanup/cleanup.hpp"
#include "cli/commands/config/config.hpp"
#include "cli/commands/lsp.hpp"
#include "cli/commands/plugin/plugin.hpp"
#include "cli/commands/plugin_dev/plugin_dev.hpp"
#include "cli/commands/reap/reap.hpp"
#include "cli/commands/theme.hpp"
#include "cli/commands/update/update.hpp"
#include "cli/commands/validate/validate.hpp"
#include "cli/commands/vfs.hpp"
#include "cli/completions.hpp"
#include "cli/config_gate.hpp"
#include "cli/configurator_launch.hpp"
#include "cli/daemon_command.hpp"
#include "cli/doctor.hpp"
#include "cli/exec/command.hpp"
#include "cli/interactive_logging.hpp"
#include "cli/metadata/print_command.hpp"
#include "cli/models_report.hpp"
#include "cli/sessions_command.hpp"
#include "core/ids/directories.hpp"
#include "export_session/export_session.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {


CommandOutcome run_config(const ConfigArgs& args, const std::optional<fs::path>& config_dir) {
  if (args.command != ConfigSubcommand::ui) return commands::config_command::run(args, config_dir);
  return launch_configurator(commands::config_command::config_dir_option(args, config_dir));
}

int run_exec(const exec::ExecArgs& args, const std::optional<fs::path>& config_dir) {
  exec::ExecCompletion run = exec::run_exec_command(args, config_dir);
  int status = 1;
  if (run.outcome) {
    status = exec::exit_code(*run.outcome);
  } else if (!run.outcome.error().starts_with(exec::kDrainNoStderrPrefix)) {
    // A drain that lost standard error ends silently: there is nowhere to say it.
    status = eprint_report(report(run.outcome.error()));
  }
  run.finish(status);
  return status;
}

bool write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }

}  // namespace

int dispatch(Cli cli) {
  if (!cli.command) return eprint_report(start_default_session(cli.config));
  Command command = normalize_legacy(std::move(*cli.command));
  const auto& config_dir = cli.config;
  switch (command.name) {
    case CommandName::config: {
      const auto& args = std::get<ConfigArgs>(command.args);
      return eprint_report(run_config(args, config_dir));
    }
    case CommandName::print:
      return eprint_report(metadata::run_print_command(config_dir, std::get<PrintArgs>(command.args).command));
    case CommandName::daemon:
      return eprint_report(run_daemon_command(std::get<daemon::DaemonArgs>(std::move(command.args))));
    case CommandName::exec:
      return run_exec(std::get<exec::ExecArgs>(command.args), config_dir);
    case CommandName::new_session:
      return eprint_report(dispatch_new_session(std::get<NewArgs>(command.args), config_dir));
    case CommandName::doctor: {
      ProductionDoctorChecks checks;
      return eprint_report(run_doctor(std::get<DoctorArgs>(command.args), config_dir, checks, write_stdout));
    }
    case CommandName::sessions:
      return run_sessions_command(std::get<SessionsArgs>(command.args));
    case CommandName::continue_session:
      return eprint_report(continue_session(std::get<ContinueArgs>(command.args), config_dir));
    case CommandName::reap:
      return eprint_report(commands::reap::run(std::get<ReapArgs>(command.args)));
    case CommandName::plugin: {
      const auto& args = std::get<PluginArgs>(command.args);
      if (const auto* list = std::get_if<PluginListArgs>(&args.command)) return commands::plugin::run_list(*list);
      return eprint_report(commands::plugin::run_status(std::get<PluginStatusArgs>(args.command)));
    }
    case CommandName::update:
      // Its failures end with status 2, printed by the command.
      return commands::update::run_command(std::get<UpdateArgs>(command.args), config_dir);
    case CommandName::plugin_dev:
      // Reads no configuration: only the package files it is given.
      return eprint_report(commands::plugin_dev::run(std::get<PluginDevArgs>(command.args)));
    case CommandName::validate:
      return eprint_report(commands::validate::run(std::get<ValidateArgs>(command.args), config_dir));
    case CommandName::theme:
      // Reads no configuration: only the theme files.
      return eprint_report(commands::theme::run(std::get<ThemeArgs>(command.args)));
    case CommandName::export_session:
      // Reads no configuration and contacts no daemon: only the session's own files.
      if (auto done = export_session::run(std::get<ExportSessionArgs>(command.args)); !done)
        return eprint_report(report(done.error()));
      return 0;
    case CommandName::lsp:
      // Probes this machine and reads the configuration best effort; contacts no daemon.
      return commands::lsp::run_check(std::get<LspCheckArgs>(std::get<LspArgs>(command.args).command), config_dir);
    case CommandName::attach:
      return eprint_report(dispatch_attach(std::get<AttachArgs>(command.args), config_dir));
    case CommandName::auth:
      return eprint_report(commands::auth::run(std::get<AuthArgs>(std::move(command.args)), config_dir));
    case CommandName::cleanup:
      return eprint_report(commands::cleanup::run(std::get<CleanupArgs>(command.args)));
    case CommandName::models:
      // Reads the configuration and nothing else: no daemon, no network.
      return eprint_report(models_report::run_models_report(config_dir, std::get<ModelsArgs>(command.args).format,
                                                            models_report::Streams::standard()));
    case CommandName::vfs:
      return eprint_report(commands::vfs::run(std::get<VfsArgs>(command.args)));
    case CommandName::completions:
      return eprint_report(completions::run_completions(std::get<CompletionsArgs>(command.args)));
    case CommandName::openapi:
    case CommandName::event_schema:
    case CommandName::print_commands:
    case CommandName::print_tools:
    case CommandName::print_lsp_servers:
    case CommandName::print_slash_commands:
    case CommandName::print_tui_command_actions:
    case CommandName::schemas:
      break;
  }
  return eprint_report(report("internal error: entered unreachable code: legacy machine command was not normalized"));
}

}  // namespace ow::cli
