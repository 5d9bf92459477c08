#include "cli/daemon_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/file_ops.hpp"
#include "config/loader/effective/load.hpp"
#include "core/ids/session_id.hpp"
#include "daemon/dynamic_catalog_orchestration/loading.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "daemon/serve/foreground.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "providers/factory.hpp"
#include "rt/runtime.hpp"
#include "cli/grammar.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

rt::Task<std::expected<void, daemon::DaemonStartupError>> run_daemon(daemon::RunOptions options) {
  co_return co_await daemon::run_foreground_inner(std::move(options));
}

}  // namespace

std::set<std::string> parse_orchestrator_list(std::string_view text) {
  std::set<std::string> out;
  if (text == "none") return out;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    const auto first = piece.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(" \t\r\n\v\f") - first + 1);
      out.emplace(piece);
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

DaemonParseOutcome parse_daemon_args(const std::vector<std::string>& arguments) {
  std::vector<std::string> line{"daemon"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  auto parsed = parse_command_line(line);
  if (!parsed) return {std::nullopt, parsed.error().status, parsed.error().render(false)};
  return {std::get<daemon::DaemonArgs>(std::move(parsed->command->args)), 0, {}};
}

namespace {

// Everything of the launch after the failure record is known: the directories, the
// configuration, the flags and the daemon's main routine. The failure's report text.
std::expected<void, std::string> launch(daemon::DaemonArgs args) {
  // 2 and 3.
  auto sessions_dir = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir);
  if (!sessions_dir) return std::unexpected("failed to resolve sessions dir: " + sessions_dir.error().display());
  auto log_dir = daemon::path_helpers::resolve_log_dir(args.log_dir);
  if (!log_dir) return std::unexpected("failed to resolve log dir: " + log_dir.error().display());
  // 4.
  const fs::path project_config_dir = args.project_config ? *args.project_config : args.project_path / ".ostrawind";
  // 5 and 6.
  const std::optional<fs::path> global_dir = args.global_config;
  auto loaded = args.isolated ? config::load_effective_from_explicit_files(global_dir, project_config_dir)
                              : config::load_effective_from_files(global_dir, project_config_dir);
  if (!loaded) return std::unexpected(loaded.error().display());
  std::vector<core::ProviderNoticeInfo> provider_notices;
  if (daemon::dynamic_catalog_orchestration::effective_has_dynamic_providers(*loaded)) {
    const providers::DefaultProviderFactory factory;
    auto [resolved, outcomes] = daemon::dynamic_catalog_orchestration::load_effective_dynamic_aware_with_outcomes(
        global_dir, project_config_dir, factory, !args.isolated);
    if (!resolved) return std::unexpected(resolved.error().display());
    loaded = std::move(resolved);
    provider_notices = daemon::dynamic_catalog_orchestration::provider_notice_infos(outcomes);
  }
  // 7.
  if (args.resume && !args.session_id) return std::unexpected("--resume requires --session-id");
  if (args.resume && (!args.skills_dirs.empty() || !args.facets_dirs.empty() || !args.subagents_dirs.empty()))
    return std::unexpected(
        "session definition directories cannot be changed on resume; they are restored from the session record");
  if (args.log_file && !args.listener_fd)
    return std::unexpected(
        "--log-file requires --listener-fd: it is a daemonizer-internal handoff, not a user-facing option");
  // 8.
  core::publish_auth_dir_override(args.auth_dir);
  daemon::RunOptions options;
  options.orchestrators = parse_orchestrator_list(args.orchestrator.value_or(""));
  options.config_precedence_warnings = daemon::config_precedence_warnings_from(*loaded);
  options.config = std::move(*loaded);
  options.provider_notices = std::move(provider_notices);
  for (auto& warning : daemon::dynamic_catalog_orchestration::take_deferred_catalog_warnings())
    options.deferred_catalog_warnings.push_back(
        {std::move(warning.provider), std::move(warning.code), std::move(warning.message)});
  options.sessions_dir = *sessions_dir;
  options.log_dir = *log_dir;
  options.project_config_dir = project_config_dir;
  options.args = std::move(args);
  // 9.
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::multi_thread, .worker_threads = 3,
                                       .thread_name = "ostrawind-worker", .thread_stack_size = 8u << 20});
  } catch (const std::system_error& error) {  // a worker thread could not be started
    return std::unexpected("failed to build the async runtime: " +
                           base::FileError{"", {}, error.code().value()}.os_message());
  }
  auto outcome = runtime->block_on(run_daemon(std::move(options)));
  if (!outcome) return std::unexpected(outcome.error().report());
  return {};
}

}  // namespace

CommandOutcome run_daemon_command(daemon::DaemonArgs args) {
  // 1. Where a failed start-up is recorded. It is known before anything can fail, because the
  // front end that spawned this daemon waits on that record: a failure it never hears of (a
  // configuration the daemon refuses, a misused flag) would keep it waiting for its whole
  // registry budget and then show a time-out instead of the reason.
  std::optional<std::pair<fs::path, core::SessionId>> failure_record;
  if (args.session_id) {
    if (auto dir = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir))
      failure_record.emplace(*dir, *args.session_id);
  }
  auto launched = launch(std::move(args));
  if (launched) return {};
  // 10.
  if (failure_record) {
    (void)daemon::startup_status::write_failed(failure_record->first, failure_record->second,
                                               static_cast<std::uint32_t>(::getpid()), launched.error(), std::nullopt);
  }
  return report(std::move(launched.error()));
}

}  // namespace ow::cli
