// The daemon's HostOps: what plugin host functions reach in one session daemon. Files are
// confined to the project root (read through the file-read tool, written through the
// file-write tool or created exclusively), and a plugin's writes never reach the files that
// configure the agent itself. The session-state snapshot reads the session under its locks.
// Model queries are one-shot requests of their own to a configured model, outside every turn;
// notifications go to the session's queue and cards to the clients and, when durable, to the
// conversation history.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "core/message/message.hpp"
#include "daemon/extension_host_ops/plugin_card_admission.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "core/state/state_snapshot.hpp"
#include "core/tool/tool_context.hpp"
#include "extensions/host_ops/host_ops.hpp"
#include "extensions/plugin_http_approval.hpp"
#include "httpc/client.hpp"
#include "providers/provider.hpp"

namespace ow::rt {
class Runtime;
}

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

using HostProviderMap = std::map<std::string, std::shared_ptr<providers::Provider>>;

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
  // The current provider map; none: no provider is reachable.
  std::function<std::shared_ptr<const HostProviderMap>()> providers;
  // The main session's root conversation identifier, when one is stored.
  std::function<std::optional<std::string>()> root_conversation_id;
  // The session's notification queue, persisted beside the log.
  std::shared_ptr<session_resume::NotificationQueue> notification_queue;
  // Present only in the instance plugins use: enqueues, persists, announces the notification
  // and asks for a drain; answers the enqueue's failure.
  std::function<session_resume::NotificationsResult(core::Notification)> notification_emitter;
  // Offers a daemon event without waiting; false when the channel is full or closed.
  std::function<bool(core::DaemonEvent)> offer_event;
  std::shared_ptr<PluginCardAdmission> card_admission;
  // Writes one durable card into the conversation history (or queues it behind a tool batch).
  std::function<rt::Task<extensions::HostOpResult<void>>(core::Message)> persist_card_message;
  // The runtime durable cards are persisted on when the calling thread belongs to none.
  rt::Runtime* runtime = nullptr;
  PluginHttpStreamParts plugin_http;
};

inline constexpr std::uint32_t kShellDefaultTimeoutSeconds = 600;
inline constexpr std::size_t kModelQueryOutputCap = 65'536;
inline constexpr std::chrono::seconds kModelQueryTimeoutCeiling{60};
inline constexpr std::string_view kModelQueryCacheContext = "extension-model-query";
inline constexpr std::size_t kNotificationQueueCap = 1024;
inline constexpr std::string_view kCardAdmissionClosed = "plugin card admission is closed during shutdown";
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

  extensions::HostOpResult<void> enqueue_notification(core::Notification notification) override;
  // Blocks the calling thread while a durable card is persisted.
  extensions::HostOpResult<void> emit_card(extensions::PluginCard card) override;
  // The same, but the wait also ends when `cancellation` fires: the write goes on by itself and
  // keeps its admission until it ends, so shutdown still waits for it within its bound.
  extensions::HostOpResult<void> emit_card_cancellable(extensions::PluginCard card,
                                                       extensions::HostOpCancellation cancellation) override;
  rt::Task<extensions::HostOpResult<std::string>> execute_shell(std::string plugin, std::string command,
                                                                std::optional<std::uint32_t> timeout_seconds,
                                                                extensions::HostOpTimeout timeout) override;
  rt::Task<extensions::HostOpResult<std::string>> execute_shell_cancellable(
      std::string plugin, std::string command, std::optional<std::uint32_t> timeout_seconds,
      extensions::HostOpTimeout timeout, extensions::HostOpCancellation cancellation) override;
  rt::Task<extensions::HostOpResult<std::string>> dispatch_model_query(std::string plugin, std::string model,
                                                                       std::string prompt,
                                                                       extensions::HostOpTimeout timeout) override;
  // Raced against the cancellation, which is polled first.
  rt::Task<extensions::HostOpResult<std::string>> dispatch_model_query_cancellable(
      std::string plugin, std::string model, std::string prompt, extensions::HostOpTimeout timeout,
      extensions::HostOpCancellation cancellation) override;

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

  struct PreparedModelQuery;

 private:
  rt::Task<extensions::HostOpResult<std::string>> execute_shell_inner(std::string command,
                                                                      std::optional<std::uint32_t> timeout_seconds,
                                                                      extensions::HostOpTimeout budget,
                                                                      extensions::HostOpCancellation cancellation);
  static rt::Task<extensions::HostOpResult<std::string>> dispatch_model_query_inner(std::shared_ptr<PreparedModelQuery> query);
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
