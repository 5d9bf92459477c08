// The `new` command's spawn: a fresh session daemon for the current project, found again
// through its registry record and prepared for the attachment.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include "cli/report.hpp"
#include "color/facet_color.hpp"
#include "config/tui.hpp"
#include "core/ids/session_record.hpp"

namespace ow::config {
struct EffectiveConfig;
}

namespace ow::cli {

struct NewArgs {
  std::optional<std::filesystem::path> sessions_dir;
  std::optional<std::filesystem::path> log_dir;
  bool no_attach = false;
  std::vector<std::filesystem::path> skills_dirs;
  std::vector<std::filesystem::path> facets_dirs;
  std::vector<std::filesystem::path> subagents_dirs;
  std::optional<std::filesystem::path> global_config;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> facet;
  bool adventurous_auto_approve_plan = false;
};

// `new` parsed on its own through the command tree.
struct NewParseOutcome {
  std::optional<NewArgs> args;
  int exit_status = 0;
  std::string output;  // help on standard output, or the parse failure on standard error
};
// `arguments` are those after "new".
NewParseOutcome parse_new_args(const std::vector<std::string>& arguments);

struct DaemonSpawnRequest {
  std::filesystem::path project_path;
  std::filesystem::path sessions_dir;
  std::filesystem::path log_dir;
  std::vector<std::filesystem::path> skills_dirs;
  std::vector<std::filesystem::path> facets_dirs;
  std::vector<std::filesystem::path> subagents_dirs;
  std::optional<std::filesystem::path> project_config_dir;
  std::optional<std::filesystem::path> global_config_dir;
  bool explicit_config = false;
};

// The `.ostrawind` directory inside the project.
std::filesystem::path project_config_dir(const std::filesystem::path& project_path);

// The global layer of a daemon this front end starts or resumes without `--config-dir`: the
// hidden `--global-config-dir` value, else the user configuration directory
// (OSTRAWIND_CONFIG_PATH, $XDG_CONFIG_HOME/ostrawind, ~/.config/ostrawind), made absolute
// here because the daemon runs in the project directory. The front end checks the spawned
// daemon with the same layers the daemon loaded, so both must come from this one answer.
std::optional<std::filesystem::path> global_config_dir_or_user(const std::optional<std::filesystem::path>& global_option);

// Errors are the report text.
std::expected<DaemonSpawnRequest, std::string> build_new_session_request(
    const NewArgs& args, const std::optional<std::filesystem::path>& config_dir);

// The facets the interface offers and the colour pair of each.
struct TuiFacetCatalog {
  std::vector<std::string> names;   // ascending
  std::map<std::string, color::FacetColorPair> colors;
  friend bool operator==(const TuiFacetCatalog&, const TuiFacetCatalog&) = default;
};

// A verified daemon and what attaching to it needs.
struct SpawnedSession {
  core::SessionRecord record;
  std::filesystem::path sessions_dir;
  std::optional<std::filesystem::path> config_dir;   // the global directory when given, else the project's
  TuiFacetCatalog facet_catalog;
  config::TuiConfig tui;                              // the effective interface settings
  bool crash_reporting = true;                        // the effective automatic_crash_reporting
  bool has_dynamic = false;                           // some provider asks for a dynamic model catalog
};

// Effects of the spawn a test replaces.
struct SpawnEffects {
  std::function<std::expected<void, std::error_code>(const std::filesystem::path& dir)> set_directory_mode;
  static SpawnEffects production();
};

// Starts the daemon and returns it verified. A failure after the starting status was written
// and before the daemon was started writes `failed` with the report to startup.json.
std::expected<SpawnedSession, std::string> spawn_daemon_session(DaemonSpawnRequest request,
                                                                const SpawnEffects& effects = SpawnEffects::production());

// Loads the configuration strictly (global and project layers, or the project directory alone)
// and lists its facets.
std::expected<SpawnedSession, std::string> spawned_session_from_record(
    core::SessionRecord record, const std::filesystem::path& sessions_dir,
    const std::optional<std::filesystem::path>& global_config_dir,
    const std::optional<std::filesystem::path>& project_config_dir);

// The facets as the daemon loads them for the project, without skills or extra directories:
// shipped, the global directory's (when one is given), the project's and the configured ones.
// The error is the report text.
std::expected<TuiFacetCatalog, std::string> load_tui_facet_catalog(
    const config::EffectiveConfig& config, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& global_config_dir);

CommandOutcome dispatch_new_session(const NewArgs& args, const std::optional<std::filesystem::path>& config_dir);

}  // namespace ow::cli
