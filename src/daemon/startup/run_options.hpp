// What the daemon's main routine is given: the parsed `daemon` command line and what the front
// end resolved before starting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "config/effective_config.hpp"
#include "core/ids/session_id.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/state_entries.hpp"

namespace ow::daemon {

// The options of `ostrawind daemon`, as parsed.
struct DaemonArgs {
  std::string listen = "127.0.0.1:0";
  std::string harness_type;
  std::optional<std::string> orchestrator;
  std::optional<std::filesystem::path> sessions_dir;
  std::optional<std::filesystem::path> log_dir;
  std::filesystem::path project_path;
  std::optional<core::SessionId> session_id;
  std::optional<core::SessionId> parent_session_id;
  std::optional<std::string> startup_facet;
  std::optional<std::string> startup_prompt;
  std::optional<std::string> startup_model;
  std::optional<core::ReasoningEffort> startup_reasoning_effort;
  std::optional<core::PermissionMonitorMode> startup_permission_mode;
  std::optional<std::int32_t> listener_fd;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::filesystem::path> global_config;
  std::optional<std::filesystem::path> project_config;
  std::optional<std::filesystem::path> todo_dir;
  std::vector<std::filesystem::path> skills_dirs;
  std::vector<std::filesystem::path> facets_dirs;
  std::vector<std::filesystem::path> subagents_dirs;
  bool resume = false;
  std::filesystem::path credential_file;
  bool isolated = false;
  std::optional<std::filesystem::path> auth_dir;
  std::optional<std::filesystem::path> fenrock_services_bootstrap_file;
};

// A dynamic model catalog warning raised while the configuration was resolved, before the
// daemon's logging existed.
struct DeferredCatalogWarning {
  std::string provider;
  std::string code;
  std::string error;
};

struct RunOptions {
  // Absent when no configuration could be loaded.
  std::optional<config::EffectiveConfig> config;
  std::vector<core::ConfigPrecedenceWarningInfo> config_precedence_warnings;
  std::vector<core::ProviderNoticeInfo> provider_notices;
  std::vector<DeferredCatalogWarning> deferred_catalog_warnings;
  std::set<std::string> orchestrators;
  // Resolved by the front end: always set.
  std::filesystem::path sessions_dir;
  std::filesystem::path log_dir;
  std::filesystem::path project_config_dir;
  DaemonArgs args;
};

}  // namespace ow::daemon
