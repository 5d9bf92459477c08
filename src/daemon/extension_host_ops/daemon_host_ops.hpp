// The daemon's HostOps: what plugin host functions reach in one session daemon. Files are
// confined to the project root (read through the file-read tool, written through the
// file-write tool or created exclusively), and a plugin's writes never reach the files that
// configure the agent itself. The session-state snapshot reads the session under its locks.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "core/state/state_snapshot.hpp"
#include "core/tool/tool_context.hpp"
#include "extensions/host_ops/host_ops.hpp"
#include "extensions/plugin_http_approval.hpp"
#include "httpc/client.hpp"

namespace ow::daemon::plugin_http_streams {
class PluginHttpStreamRegistry;
class PluginHttpStreamOwner;
}  // namespace ow::daemon::plugin_http_streams
namespace ow::extensions {
class PluginInstanceManager;
}

namespace ow::daemon::extension_host_ops {

inline constexpr std::uint64_t kFileReadCap = 4'194'304;
inline constexpr std::string_view kLogTarget = "ostrawind_daemon::extension_host_ops";

// The session's todos and flags as the state snapshot carries them.
struct SessionListsCopy {
  std::vector<core::TodoSnapshot> todos;
  std::vector<core::FlagEntry> flags;
};

// What the plugin HTTP stream operations read of the daemon; every reader answers none once the
// daemon's state is gone.
struct PluginHttpStreamParts {
  std::function<std::optional<std::vector<extensions::PluginHttpSnapshot>>()> http_snapshots;
  // Blocking (reads the approvals file); none when the state is gone.
  std::function<std::optional<extensions::ApprovalSnapshotCheck>(const extensions::PluginHttpSnapshot&)> check_approval;
  // The registry, or null before the first plugin HTTP request created it.
  std::function<std::optional<std::shared_ptr<plugin_http_streams::PluginHttpStreamRegistry>>()> registry;
};

// The plugin runtime a surface publication is checked against: the instance manager whose
// HTTP snapshots say what a plugin serves, and its asynchronous lock, held as an owned guard
// from the approval check until the authority has answered.
struct SurfaceRuntimeView {
  std::shared_ptr<extensions::PluginInstanceManager> manager;
  std::function<rt::Task<std::shared_ptr<void>>()> lock;
};

// Readers of the daemon's state; each takes its own lock and answers none when it cannot.
struct DaemonHostOpsParts {
  std::filesystem::path project_root;
  std::filesystem::path sessions_dir;
  std::string session_id;
  std::optional<std::filesystem::path> global_config_dir;
  std::shared_ptr<core::JobManager> job_manager;
  // Surfaces: the session's sync authority (none: this host delivers no surfaces) and the
  // plugin runtime (none once the daemon state is gone).
  std::shared_ptr<sync::SyncAuthority> surface_authority;
  std::function<std::optional<SurfaceRuntimeView>()> surface_runtime;
  std::function<std::optional<core::SessionShellEnv>()> session_env;
  std::function<std::optional<SessionListsCopy>()> session_lists;
  std::function<std::optional<std::string>()> active_facet;
  std::function<std::optional<std::filesystem::path>()> active_plan_path;
  // The current configuration; none gives the defaults.
  std::function<std::shared_ptr<const config::EffectiveConfig>()> config;
  PluginHttpStreamParts plugin_http;
};

inline constexpr std::uint32_t kShellDefaultTimeoutSeconds = 600;
inline constexpr std::size_t kNetworkBodyCap = 4'194'304;
inline constexpr std::chrono::seconds kNetworkClientTimeout{30};
inline constexpr std::size_t kShellTailBytes = 4096;

// Whether a plugin write to `relative` (as the file system resolves it beneath the root) would
// change the agent's own configuration, permissions or git: such writes are refused.
bool is_protected_write_target(const std::filesystem::path& project_root,
                               const std::optional<std::filesystem::path>& global_config_dir,
                               std::string_view relative);

class DaemonHostOps : public extensions::HostOps {
 public:
  explicit DaemonHostOps(DaemonHostOpsParts parts);

  rt::Task<extensions::HostOpResult<std::string>> execute_file_read(std::string plugin, std::string path) override;
  rt::Task<extensions::HostOpResult<std::string>> execute_file_write(std::string plugin, std::string path,
                                                                     std::string content) override;
  rt::Task<extensions::HostOpResult<std::string>> execute_file_create_new(std::string plugin, std::string path,
                                                                          std::string content,
                                                                          bool require_empty_parent) override;
  extensions::HostOpResult<core::SessionStateSnapshot> build_session_state_snapshot(
      std::string domain, std::string plugin, std::vector<core::Capability> granted) override;
  // A page the plugin serves from one of its own HTML operations, announced through the sync
  // authority (daemon_host_ops_surface.cpp).
  rt::Task<extensions::HostOpResult<core::SendSurfaceAcceptedV1>> publish_surface(
      core::PluginNameV1 plugin, std::uint64_t generation, core::PublishSurfaceRequestV1 request) override;

  rt::Task<extensions::HostOpResult<extensions::NetworkResponse>> execute_network_request(
      std::string method, std::string url, std::unordered_map<std::string, std::string> headers,
      std::optional<std::string> body, extensions::HostOpTimeout timeout) override;
  // Raced against the cancellation, which is polled first.
  rt::Task<extensions::HostOpResult<extensions::NetworkResponse>> execute_network_request_cancellable(
      std::string method, std::string url, std::unordered_map<std::string, std::string> headers,
      std::optional<std::string> body, extensions::HostOpTimeout timeout,
      extensions::HostOpCancellation cancellation) override;

  // Not reached from this daemon yet: each answers as unavailable.
  extensions::HostOpResult<void> enqueue_notification(core::Notification notification) override;
  extensions::HostOpResult<void> emit_card(extensions::PluginCard card) override;
  rt::Task<extensions::HostOpResult<std::string>> execute_shell(std::string plugin, std::string command,
                                                                std::optional<std::uint32_t> timeout_seconds,
                                                                extensions::HostOpTimeout timeout) override;
  rt::Task<extensions::HostOpResult<std::string>> execute_shell_cancellable(
      std::string plugin, std::string command, std::optional<std::uint32_t> timeout_seconds,
      extensions::HostOpTimeout timeout, extensions::HostOpCancellation cancellation) override;
  rt::Task<extensions::HostOpResult<std::string>> dispatch_model_query(std::string plugin, std::string model,
                                                                       std::string prompt,
                                                                       extensions::HostOpTimeout timeout) override;

  // The stream a plugin's HTTP callback drives (plugin_http_stream_ops.cpp).
  rt::Task<extensions::HostOpResult<extensions::PluginHttpStreamOpenedV1>> plugin_http_stream_open(
      extensions::PluginHttpCallbackContext context) override;
  rt::Task<extensions::HostOpResult<void>> plugin_http_stream_commit(extensions::PluginHttpCallbackContext context,
                                                                     std::string stream_id, std::uint16_t status,
                                                                     std::map<std::string, std::string> headers) override;
  rt::Task<extensions::HostOpResult<void>> plugin_http_stream_write_event(extensions::PluginHttpCallbackContext context,
                                                                          std::string stream_id, std::string event,
                                                                          boost::json::value data) override;
  rt::Task<extensions::HostOpResult<void>> plugin_http_stream_write_event_cancellable(
      extensions::PluginHttpCallbackContext context, std::string stream_id, std::string event, boost::json::value data,
      extensions::HostOpCancellation cancellation) override;
  rt::Task<extensions::HostOpResult<void>> plugin_http_stream_try_write_event(
      extensions::PluginHttpCallbackContext context, std::string stream_id, std::string event,
      boost::json::value data) override;
  rt::Task<extensions::HostOpResult<void>> plugin_http_stream_close(extensions::PluginHttpCallbackContext context,
                                                                    std::string stream_id) override;

  const DaemonHostOpsParts& parts() const { return parts_; }

 private:
  rt::Task<extensions::HostOpResult<std::string>> execute_shell_inner(std::string command,
                                                                      std::optional<std::uint32_t> timeout_seconds,
                                                                      extensions::HostOpTimeout budget,
                                                                      extensions::HostOpCancellation cancellation);
  // Built on first use, kept for good; plugin traffic never shares provider clients.
  std::shared_ptr<const httpc::Client> network_client();
  DaemonHostOpsParts parts_;
  std::mutex client_mutex_;
  std::shared_ptr<const httpc::Client> client_;
};

// The time-out of one plugin shell command: the budget, capped at the requested seconds (600
// when absent or zero).
std::chrono::nanoseconds shell_timeout(std::optional<std::uint32_t> timeout_seconds, std::chrono::nanoseconds budget);

// The snapshot every answer starts from: session_title "ostrawind", title_applied true.
core::SessionStateSnapshot empty_session_state_snapshot();

}  // namespace ow::daemon::extension_host_ops
