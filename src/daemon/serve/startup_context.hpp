// The values the main routine's phases produce and hand to later phases, under the names the
// phases use. Members are declared in the order they are acquired, so that releasing the whole
// context (a failed start-up) gives them up latest first.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/loader/permission_files.hpp"
#include "core/ids/session_id.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "core/ids/session_record.hpp"
#include "core/state/secret_scrub.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/permissions/permission_store.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/serve/launch_helpers.hpp"
#include "daemon/session_resume/restore.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/startup/foreground.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/mpsc.hpp"

namespace ow::daemon::serve {

// What a resumed session adopts from its session.json.
struct ResumeLaunchValues {
  session_metadata::SessionMetadata metadata;
  ExtraDirs extra_dirs;
};

struct ProviderSetup {
  state::ProviderMap providers;
  model_routing::ConsumerSelection selection;
  std::shared_ptr<const model_routing::ModelRoutingCatalog> routing_catalog;
  std::size_t model_count = 0;
};

// An AGENTS.md file loaded at start-up; its hash names it in the `context_loaded` event.
struct StartupContextFile {
  std::filesystem::path path;
  std::string content;
  std::string hash;
};

struct StartupContext {
  explicit StartupContext(EarlyStartup early) : early(std::move(early)) {}

  EarlyStartup early;
  const RunOptions& options() const { return early.options; }
  const DaemonArgs& args() const { return early.options.args; }
  // The configuration, or an empty one when none could be loaded.
  const config::EffectiveConfig& config() const;

  // Phases 7 and 8.
  core::SessionId session_id;
  bool session_id_supplied = false;
  std::optional<session_store::SessionStorage> session_storage;
  core::CredentialInventory credential_inventory;
  std::filesystem::path session_log_path;
  std::optional<ResumeLaunchValues> resume_launch_values;
  // Phases 9 to 15.
  std::optional<std::uint64_t> process_start_token;
  std::optional<ProviderSetup> provider_setup;
  bool capability_downgrade = false;
  std::string session_title;
  core::SessionRecord registry_record_values;
  std::optional<StartupHooks> hook_snapshots;
  std::optional<config::PermissionFileConfigV2> permission_file_config;
  std::optional<permissions::PermissionStoreSnapshot> permission_snapshot;
  std::optional<permissions::PublishedPermissionState> permission_published;
  core::PermissionMonitor default_permission_matcher;
  shell_process::ShellBehavior shell_behavior;
  bool crash_enabled = false;
  // Kept until the process ends; the teardown flushes it.
  std::shared_ptr<crash_reporting::CrashReportingGuard> crash_reporting;
  // Phase 16 on.
  std::shared_ptr<state::AppState> app_state;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> event_receiver;
  std::optional<rt::mpsc::Receiver<std::monostate>> notification_drain_receiver;
  bool facet_template_fallback = false;
  std::optional<LaunchSelection> launch_selection;
  std::optional<session_resume::ResumeSeedHandle> resume_seed;
  std::vector<StartupContextFile> startup_context_files;
};

}  // namespace ow::daemon::serve
