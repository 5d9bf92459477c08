// `ostrawind plugin`: `list` judges the project's installed packages offline through the daemon's
// own per-package steps (read, parse, manifest, name, declarations, verification, configuration,
// approval), so the listing and a daemon never disagree about a package; `status` asks a running
// session's daemon what it actually loaded.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"
#include "config/global_blocks.hpp"

namespace boost::json {
class value;
}
namespace ow::core {
struct PluginsStatusResponse;
}

namespace ow::cli::commands::plugin {

struct PluginReportRow {
  std::string name;
  std::string version;
  std::string digest;       // 64 lower-case hex characters
  std::string approval;     // "approved" or "re-approval needed ({reason})"
  std::string provenance;   // "verified" or "unsigned-local"
  std::vector<std::string> notes;
  friend bool operator==(const PluginReportRow&, const PluginReportRow&) = default;
};

// Never a failure as a whole: every problem lands in the report.
struct PluginReport {
  std::vector<PluginReportRow> rows;
  std::vector<std::string> warnings;
  std::optional<std::string> approval_error;
  std::optional<std::string> discovery_error;
};

// The plugin part of the effective configuration: `plugins` values by plugin name, and the
// `plugin_trust` policy.
struct PluginSettings {
  const std::map<std::string, boost::json::value>* values = nullptr;   // none: no values
  config::PluginTrustConfig trust;
};

PluginReport build_plugin_report(const std::filesystem::path& project_dir, const PluginSettings& settings,
                                 const std::optional<std::filesystem::path>& config_home);

// Standard error's lines (warnings, the discovery error, the approval warning) and standard
// output's table or "No plugins discovered.".
std::string render_report_diagnostics(const PluginReport& report);
std::string render_report_table(const PluginReport& report);

// "Session {id}: ..." and one line per published plugin.
std::string render_plugins_status(std::string_view session_id, const core::PluginsStatusResponse& status);
std::expected<std::string, ErrorReport> fetch_and_render_plugins_status(const std::string& base_url,
                                                                       const std::string& bearer,
                                                                       std::string_view session_id);

// The exit status; its output is written here.
int run_list(const PluginListArgs& args);
CommandOutcome run_status(const PluginStatusArgs& args);

}  // namespace ow::cli::commands::plugin
