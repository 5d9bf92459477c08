#include "daemon/startup/startup_helpers.hpp"

#include <unistd.h>

#include <cerrno>

#include "daemon/startup/logging.hpp"

namespace ow::daemon {
namespace fs = std::filesystem;

namespace {

void absolutize(fs::path& path, const fs::path& base) {
  if (path.is_relative()) path = base / path;
}
void absolutize(std::optional<fs::path>& path, const fs::path& base) {
  if (path) absolutize(*path, base);
}
void absolutize(std::vector<fs::path>& paths, const fs::path& base) {
  for (fs::path& p : paths) absolutize(p, base);
}

// Equal component by component: a trailing separator or a "." component makes no difference.
bool same_components(const fs::path& a, const fs::path& b) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& part : p) {
      if (part == "." || part.empty()) continue;
      out.push_back(part);
    }
    return out;
  };
  return components(a) == components(b);
}

}  // namespace

void absolutize_run_opts_paths(RunOptions& options, const fs::path& base) {
  DaemonArgs& a = options.args;
  absolutize(options.sessions_dir, base);
  absolutize(options.log_dir, base);
  absolutize(options.project_config_dir, base);
  absolutize(a.sessions_dir, base);
  absolutize(a.log_dir, base);
  absolutize(a.project_path, base);
  absolutize(a.project_config, base);
  absolutize(a.global_config, base);
  absolutize(a.todo_dir, base);
  absolutize(a.skills_dirs, base);
  absolutize(a.facets_dirs, base);
  absolutize(a.subagents_dirs, base);
  absolutize(a.credential_file, base);
  absolutize(a.auth_dir, base);
  absolutize(a.fenrock_services_bootstrap_file, base);
  absolutize(a.log_file, base);
}

std::string_view CwdOutcome::text() const {
  switch (kind) {
    case Kind::already_at_root:
      return "already_at_root";
    case Kind::changed:
      return "changed";
    case Kind::chdir_failed:
      break;
  }
  return "chdir_failed";
}

CwdOutcome normalize_process_cwd(const fs::path& project_root, const std::optional<fs::path>& start) {
  if (start && same_components(*start, project_root)) return {CwdOutcome::Kind::already_at_root, {}};
  if (::chdir(project_root.c_str()) != 0)
    return {CwdOutcome::Kind::chdir_failed, base::FileError{"chdir", project_root, errno}};
  return {CwdOutcome::Kind::changed, {}};
}

RotationParams startup_rotation_params(const config::DaemonLoggingConfig* settings) {
  RotationParams params{kDefaultRotationMaxBytes, kDefaultRotationKeep};
  if (settings && settings->rotation_max_bytes) params.max_bytes = *settings->rotation_max_bytes;
  if (settings && settings->rotation_keep) params.keep = *settings->rotation_keep;
  return params;
}

base::log::Level startup_log_level(const std::optional<config::EffectiveConfig>& config) {
  if (!config || !config->config.daemon) return base::log::Level::info;
  static_assert(static_cast<int>(config::DaemonLogLevel::trace) == static_cast<int>(base::log::Level::trace) &&
                static_cast<int>(config::DaemonLogLevel::info) == static_cast<int>(base::log::Level::info));
  return static_cast<base::log::Level>(config->config.daemon->log_level);
}

const config::DaemonLoggingConfig* startup_logging_settings(const std::optional<config::EffectiveConfig>& config) {
  if (!config || !config->config.daemon) return nullptr;
  return &config->config.daemon->logging;
}

std::string_view build_version() { return OW_VERSION; }

std::vector<core::ConfigPrecedenceWarningInfo> config_precedence_warnings_from(const config::EffectiveConfig& config) {
  std::vector<core::ConfigPrecedenceWarningInfo> out;
  for (const config::ConfigDiagnostic& d : config.diagnostics) {
    if (d.is_config_precedence_warning()) out.push_back({d.path, d.message});
  }
  return out;
}

}  // namespace ow::daemon
