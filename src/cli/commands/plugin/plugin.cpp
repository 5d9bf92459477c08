#include "cli/commands/plugin/plugin.hpp"

#include <unistd.h>

#include <memory>
#include <system_error>

#include <boost/json/value.hpp>

#include "base/try.hpp"
#include "cli/attachment_detail.hpp"
#include "cli/attachment_dispatch.hpp"
#include "config/loader/effective/load.hpp"
#include "core/ids/directories.hpp"
#include "core/wire/plugin_status.hpp"
#include "daemon/plugin_lifecycle/plugin_jobs.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_discovery.hpp"
#include "extensions/plugin_approval_store.hpp"
#include "extensions/plugin_discovery.hpp"

namespace ow::cli::commands::plugin {
namespace fs = std::filesystem;
namespace lifecycle = daemon::plugin_lifecycle;

namespace {

constexpr std::string_view kInvalidOrLegacy = "invalid or legacy record";

std::string approval_text(std::optional<extensions::ApprovalStatus> status) {
  // A lock that cannot be taken reads as a file that did not load, as in the daemon.
  if (!status) return "re-approval needed (" + std::string(kInvalidOrLegacy) + ")";
  if (*status == extensions::ApprovalStatus::Approved) return std::string(extensions::approval_status_text(*status));
  return "re-approval needed (" + std::string(extensions::approval_status_text(*status)) + ")";
}

// The first failing step's reason, or the prepared candidate.
std::expected<lifecycle::PreparedPluginCandidate, std::string> prepare(
    const extensions::DiscoveredPluginPackageV1& package, const PluginSettings& settings,
    const std::shared_ptr<const extensions::PluginTrustRootV1>& root) {
  auto bytes = lifecycle::read_package(package.path);
  if (!bytes) return std::unexpected("package read failed: " + bytes.error());
  std::optional<boost::json::value> configured;
  if (settings.values)
    if (auto it = settings.values->find(package.name.as_str()); it != settings.values->end()) configured = it->second;
  auto prepared = lifecycle::parse_verify_scan(
      lifecycle::CandidatePreparationInput{std::move(*bytes), package.name, settings.trust, std::move(configured), root});
  if (prepared) return std::move(*prepared);
  if (prepared.error().kind == lifecycle::PluginCandidateRejection::Kind::verification)
    return std::unexpected("verification failed: " + prepared.error().message);
  return std::unexpected(std::move(prepared.error().message));
}

void pad_cell(std::string& line, std::string_view text, std::size_t width) {
  line += text;
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += ' ';
}

std::string table_line(std::string_view name, std::string_view version, std::string_view digest,
                       std::string_view provenance, std::string_view approval) {
  std::string line;
  pad_cell(line, name, 24);
  pad_cell(line, version, 12);
  pad_cell(line, digest, 16);
  pad_cell(line, provenance, 14);
  line += approval;
  line += '\n';
  return line;
}

void write_out(int fd, std::string_view text) {
  if (!text.empty()) (void)write_all(fd, text);
}

}  // namespace

PluginReport build_plugin_report(const fs::path& project_dir, const PluginSettings& settings,
                                 const std::optional<fs::path>& config_home) {
  PluginReport report;
  if (!config_home) {
    report.discovery_error = extensions::PluginDiscoveryErrorV1{extensions::PluginDiscoveryErrorV1::Kind::Enumeration,
                                                                "cannot resolve the configuration home directory"}
                                 .display();
    return report;
  }
  auto discovered = extensions::discover_plugin_packages(*config_home, project_dir);
  if (!discovered) {
    report.discovery_error = discovered.error().display();
    return report;
  }
  for (const auto& entry : discovered->errors) report.warnings.push_back("discovery: " + entry.display());

  auto approvals_path = extensions::resolve_plugin_approvals_path_v1(*config_home, project_dir);
  if (!approvals_path) {
    report.approval_error = approvals_path.error().display();
    return report;
  }
  {
    auto guard = extensions::PluginApprovalFileGuardV1::acquire_shared(*approvals_path);
    if (!guard) {
      report.approval_error = guard.error().display();
    } else if (auto file = extensions::load_plugin_approvals_v1(*approvals_path); !file) {
      report.approval_error = file.error().display();
    }
  }

  auto root = extensions::production_trusted_root();
  if (!root) {
    report.discovery_error = "trust root unavailable: " + root.error();
    return report;
  }
  const auto shared_root = std::make_shared<const extensions::PluginTrustRootV1>(std::move(*root));

  for (const auto& package : discovered->packages) {
    const std::string name = package.name.as_str();
    auto prepared = prepare(package, settings, shared_root);
    if (!prepared) {
      report.warnings.push_back(name + ": " + prepared.error());
      continue;
    }
    const auto candidate = extensions::PluginApprovalCandidateV1::from_outcome(
        package.name, prepared->package.digest(), prepared->declarations, prepared->verification);
    PluginReportRow row{name, prepared->manifest.version.text, prepared->package.digest().to_hex_string(), {}, {}, {}};
    if (prepared->verification.verified()) {
      row.provenance = "verified";
    } else {
      row.provenance = "unsigned-local";
      row.notes.emplace_back(extensions::kUnsignedLocalWarning);
    }
    // The daemon's own check, under the shared lock, reading the file afresh.
    row.approval = report.approval_error ? approval_text(std::nullopt)
                                         : approval_text(lifecycle::approval_check(*approvals_path, package.name, candidate));
    for (const std::string& note : row.notes) report.warnings.push_back(name + ": " + note);
    report.rows.push_back(std::move(row));
  }
  return report;
}

std::string render_report_diagnostics(const PluginReport& report) {
  std::string out;
  for (const std::string& warning : report.warnings) out += "warning: " + warning + "\n";
  if (report.discovery_error) out += "error: plugin discovery failed: " + *report.discovery_error + "\n";
  if (report.approval_error)
    out += "warning: plugin approval file could not be loaded (" + *report.approval_error +
           "); every plugin will require re-approval (invalid-or-legacy record)\n";
  return out;
}

std::string render_report_table(const PluginReport& report) {
  if (report.rows.empty()) return "No plugins discovered.\n";
  std::string out = table_line("NAME", "VERSION", "DIGEST", "PROVENANCE", "APPROVAL");
  for (const PluginReportRow& row : report.rows)
    out += table_line(row.name, row.version, std::string_view(row.digest).substr(0, 16), row.provenance, row.approval);
  return out;
}

std::string render_plugins_status(std::string_view session_id, const core::PluginsStatusResponse& status) {
  const std::string session(session_id);
  if (status.plugins.empty()) return "Session " + session + ": no plugins published.\n";
  std::string out = "Session " + session + ": " + std::to_string(status.plugins.size()) + " plugin(s)\n";
  for (const core::PluginStatusEntry& entry : status.plugins) {
    std::string_view state = "unknown";
    if (entry.state == core::PluginRuntimeStateKnown::ready) state = "ready";
    else if (entry.state == core::PluginRuntimeStateKnown::invalidated) state = "invalidated";
    out += entry.name + " " + entry.version + " [" + std::string(state) + "] " + std::to_string(entry.tool_names.size()) +
           " tool(s), " + std::to_string(entry.skill_count) + " skill(s), " + std::to_string(entry.facet_count) +
           " facet(s), " + std::to_string(entry.subagent_count) + " subagent(s)\n";
  }
  return out;
}

std::expected<std::string, ErrorReport> fetch_and_render_plugins_status(const std::string& base_url,
                                                                       const std::string& bearer,
                                                                       std::string_view session_id) {
  auto http = client::HttpClient::with_bearer_token(base_url, bearer);
  if (!http) return report("failed to build authenticated client: " + http.error());
  auto runtime = attachment_detail::one_shot_runtime();
  if (!runtime) return report(runtime.error());
  // Bounded so that a daemon which accepts and never answers cannot hold the terminal.
  auto reply = attachment_detail::run_with_deadline(**runtime, attachment_detail::kCallDeadline, http->get_plugins());
  if (!reply)
    return report("failed to fetch plugin status: " +
                  timeout_text("GET /plugins", attachment_detail::kCallDeadline));
  if (!*reply) return report("failed to fetch plugin status: " + reply->error().display());
  return render_plugins_status(session_id, **reply);
}

int run_list(const PluginListArgs& args) {
  std::error_code error;
  fs::path project = args.project ? fs::absolute(*args.project, error) : fs::current_path(error);
  if (error) return eprint_report(report("failed to resolve the project directory"));

  const std::optional<fs::path> config_home = [] () -> std::optional<fs::path> {
    auto root = core::config_root();
    if (!root) return std::nullopt;
    return *root;
  }();
  // A configuration that does not load leaves the plugin settings empty; saying so is the
  // config command's job, not this listing's.
  std::optional<config::EffectiveConfig> loaded;
  if (auto effective = config::load_effective_from_files(global_config_dir_or_user(std::nullopt),
                                                          project_config_dir(project)))
    loaded = std::move(*effective);
  PluginSettings settings;
  if (loaded) {
    settings.values = &loaded->config.plugins;
    settings.trust = loaded->config.plugin_trust.value_or(config::PluginTrustConfig{});
  }
  const PluginReport plugins = build_plugin_report(project, settings, config_home);
  write_out(STDERR_FILENO, render_report_diagnostics(plugins));
  write_out(STDOUT_FILENO, render_report_table(plugins));
  return plugins.discovery_error ? 1 : 0;
}

CommandOutcome run_status(const PluginStatusArgs& args) {
  auto sessions_dir = daemon::path_helpers::resolve_sessions_dir(std::nullopt);
  if (!sessions_dir) return report("failed to resolve sessions directory: " + sessions_dir.error().display());
  std::optional<core::SessionId> id = args.session_id;
  if (!id) {
    const auto sessions = daemon::session_discovery::discover_resumable_sessions(*sessions_dir);
    if (sessions.empty()) return report("no resumable sessions found; start one with `ostrawind new`");
    id = sessions.front().session_id;
  }
  auto record = daemon::registry::read_for_session(*sessions_dir, *id);
  if (!record) return report("cannot read session record for " + id->as_str() + ": " + record.error().display());
  auto bearer = read_session_bearer_token(*record);
  if (!bearer) return report(bearer.error());
  auto text = OW_TRY(fetch_and_render_plugins_status(daemon_base_url(*record), *bearer, id->as_str()));
  write_out(STDOUT_FILENO, text);
  return {};
}

}  // namespace ow::cli::commands::plugin
