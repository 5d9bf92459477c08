// The shared state of one configured MCP server: its status, the running transport, the
// published tool catalog and the generation that decides which of several concurrent actors may
// still change it. The handle never connects and never runs a task itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/mcp_server.hpp"
#include "core/tool/tool_definition.hpp"
#include "mcp/rpc_session.hpp"
#include "proc/group_records.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"

namespace ow::mcp {

struct ServerStatus {
  struct Connected {
    std::vector<core::ToolDefinition> tools;
  };
  struct Disconnected {
    std::string reason;
  };
  struct Reconnecting {
    std::uint32_t attempt = 0;
    std::uint64_t next_retry_ms = 0;
  };
  struct Disabled {
    std::string reason;
  };
  std::variant<Connected, Disconnected, Reconnecting, Disabled> v;
  bool connected() const { return v.index() == 0; }
  // "connected", "disconnected: {reason}", "reconnecting (attempt …)", "disabled ({reason})".
  std::string display() const;
};

enum class TransportKind : std::uint8_t { stdio, http };
TransportKind transport_kind(const config::McpServerConfig& config);

// Kills a stdio child's whole process group when dropped armed. The group's record, when it has
// one, goes with the guard: by then the group has been ended, by the guard or by the close.
class ProcessGroupGuard {
 public:
  ProcessGroupGuard() = default;
  // No group for an unknown id or one above the largest signed 32-bit value.
  static ProcessGroupGuard armed_for(std::int64_t pid, proc::GroupRecord record = {});
  ProcessGroupGuard(ProcessGroupGuard&& other) noexcept;
  ProcessGroupGuard& operator=(ProcessGroupGuard&& other) noexcept;
  ~ProcessGroupGuard();
  void disarm() { armed_ = false; }
  std::optional<pid_t> pgid() const { return pgid_; }
  bool armed() const { return armed_; }

 private:
  std::optional<pid_t> pgid_;
  bool armed_ = false;
  proc::GroupRecord record_;
};

// The live session of one connection: over a stdio child (with its group's guard) or over
// streamable HTTP (no group: the guard is empty).
class RunningTransport {
 public:
  RunningTransport(ClientSession session, ProcessGroupGuard guard)
      : session_(std::make_unique<ClientSession>(std::move(session))), guard_(std::move(guard)) {}
  // A connection served in-process by `peer`; `close` (optional) runs at shutdown.
  explicit RunningTransport(Peer peer, std::function<rt::Task<void>()> close = {})
      : peer_(std::move(peer)), close_(std::move(close)) {}
  RunningTransport(RunningTransport&&) noexcept = default;
  RunningTransport& operator=(RunningTransport&&) noexcept = default;

  Peer peer_clone() const { return session_ ? session_->peer() : peer_; }
  const std::string& protocol_version() const {
    static const std::string in_process(kOfferedProtocolVersion);
    return session_ ? session_->protocol_version() : in_process;
  }
  // Closes the session; never fails towards the caller. A clean close disarms the guard and then
  // kills what is left of the group (grandchildren) quietly; a failed one leaves it armed.
  static rt::Task<void> shutdown(RunningTransport transport);

 private:
  std::unique_ptr<ClientSession> session_;
  ProcessGroupGuard guard_;
  Peer peer_;
  std::function<rt::Task<void>()> close_;
};

struct ConnectError {
  enum class Kind { spawn, transport, handshake };
  Kind kind = Kind::transport;
  std::string text;
  // "failed to spawn child process: …", "transport error: …", "handshake failed: …".
  std::string display() const;
};

enum class DisconnectOutcome { applied, already_disconnected, stale };
enum class DisableOutcome { applied, already_disabled, stale };

struct TakeTransport {
  enum class Kind { taken, empty, stale };
  Kind kind = Kind::empty;
  std::optional<RunningTransport> transport;
};

struct HandleSettings {
  std::optional<std::uint64_t> default_timeout_seconds;
  std::vector<std::string> block_list;
};

class McpServerHandle {
 public:
  McpServerHandle(std::string name, config::McpServerConfig config, std::filesystem::path session_dir,
                  std::optional<std::string> session_id, ServerStatus initial);

  const std::string& server_name() const { return name_; }
  const config::McpServerConfig& config() const { return config_; }
  const std::filesystem::path& session_dir() const { return session_dir_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  TransportKind kind() const { return transport_kind(config_); }

  std::vector<std::string> block_list() const { return settings_.load()->block_list; }
  std::optional<std::uint64_t> default_timeout_seconds() const { return settings_.load()->default_timeout_seconds; }
  // The default time-out raised to at least 10 seconds; 300 when there is none.
  std::uint64_t data_plane_timeout_secs() const;
  void update_in_place(HandleSettings settings) { settings_.store(std::move(settings)); }

  std::vector<core::ToolDefinition> tool_catalog_snapshot() const { return *catalog_.load(); }
  std::uint64_t current_generation() const { return generation_.load(); }
  std::uint64_t bump_generation() { return generation_.fetch_add(1) + 1; }
  void cancel_supervisor();
  std::uint64_t next_manual_action_seq() { return manual_seq_.fetch_add(1) + 1; }
  std::uint64_t current_manual_action_seq() const { return manual_seq_.load(); }
  void record_activity();
  std::uint64_t last_activity_ms() const { return last_activity_.load(); }
  std::uint32_t in_flight_tool_calls() const { return in_flight_.load(); }
  void begin_tool_call();
  void end_tool_call();

  rt::Task<ServerStatus> status() const;
  rt::Task<std::optional<std::vector<core::ToolDefinition>>> connected_tool_catalog() const;
  rt::Task<void> signal_transport_failed(std::uint64_t observed_generation, std::string reason);
  rt::Task<TakeTransport> take_transport_if_current(std::uint64_t generation);
  rt::Task<DisconnectOutcome> mark_disconnected_if_current(std::uint64_t generation, std::string reason);
  rt::Task<DisableOutcome> mark_disabled_if_current(std::uint64_t generation, std::string reason);
  // Connected becomes Disconnected(reason) when `generation` is current; true when it applied.
  rt::Task<bool> mark_disconnected_if_connected(std::uint64_t generation, std::string reason);
  // Reconnecting(attempt, next_retry_ms) when `generation` is current, whatever was there.
  rt::Task<bool> mark_reconnecting_if_current(std::uint64_t generation, std::uint32_t attempt,
                                              std::uint64_t next_retry_ms);
  rt::Task<DisconnectOutcome> shutdown();
  // shutdown() for a developer's disconnect: the same steps, the handle left Disconnected with `reason`.
  rt::Task<DisconnectOutcome> shutdown_for_disconnect(std::string reason);
  rt::Task<rt::MutexGuard<std::monostate>> lock_manual_action() const { return manual_action_.lock(); }

  // The peer of the slot's transport and the generation read under the slot lock.
  rt::Task<std::pair<std::optional<Peer>, std::uint64_t>> peer_and_generation() const;
  // Publishes a new connection when `generation` is still current: false (and the transport
  // handed back) when it moved on.
  rt::Task<std::optional<RunningTransport>> commit_if_current(std::uint64_t generation, RunningTransport transport,
                                                              std::vector<core::ToolDefinition> catalog);
  // A reconnect's commit in two steps, each under its own lock with the generation re-checked:
  // the transport into the slot (one found there is dropped without a close; handed back when
  // the generation moved on), then the status. When the generation moves on between the two, the
  // new transport stays in the slot for whoever moved it and `status_committed` is false.
  struct ReconnectCommit {
    std::optional<RunningTransport> handed_back;
    bool status_committed = false;
  };
  rt::Task<ReconnectCommit> commit_reconnect_if_current(std::uint64_t generation, RunningTransport transport,
                                                        std::vector<core::ToolDefinition> catalog);

  rt::Notify& manual_action_signal() { return manual_action_signal_; }
  rt::Notify& cancel_signal() { return cancel_signal_; }
  rt::Notify& transport_failed_signal() { return transport_failed_signal_; }
  rt::Notify& activity_signal() { return activity_signal_; }

 private:
  std::string name_;
  config::McpServerConfig config_;
  std::filesystem::path session_dir_;
  std::optional<std::string> session_id_;
  rt::Mutex<ServerStatus> status_;
  rt::Mutex<std::optional<RunningTransport>> transport_;
  rt::Mutex<std::monostate> manual_action_;
  rt::Snapshot<HandleSettings> settings_;
  rt::Snapshot<std::vector<core::ToolDefinition>> catalog_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> manual_seq_{0};
  std::atomic<std::uint64_t> last_activity_{0};
  std::atomic<std::uint32_t> in_flight_{0};
  rt::Notify manual_action_signal_;
  rt::Notify cancel_signal_;
  rt::Notify transport_failed_signal_;
  rt::Notify activity_signal_;
};

// One tool call in flight on a handle, for the guard's whole life.
class ToolCallGuard {
 public:
  explicit ToolCallGuard(std::shared_ptr<McpServerHandle> handle) : handle_(std::move(handle)) { handle_->begin_tool_call(); }
  ToolCallGuard(const ToolCallGuard&) = delete;
  ToolCallGuard& operator=(const ToolCallGuard&) = delete;
  ~ToolCallGuard() { handle_->end_tool_call(); }

 private:
  std::shared_ptr<McpServerHandle> handle_;
};

// Milliseconds since the process's first use of the clock.
std::uint64_t process_clock_ms();

// A handle before its first connection: disconnected ("startup-pending").
std::shared_ptr<McpServerHandle> placeholder_disconnected_with_session(std::string name, config::McpServerConfig config,
                                                                       std::filesystem::path session_dir,
                                                                       std::optional<std::string> session_id);
// A handle that starts disabled ("server starts disabled (default_enabled: false)").
std::shared_ptr<McpServerHandle> placeholder_disabled_with_session(std::string name, config::McpServerConfig config,
                                                                   std::filesystem::path session_dir,
                                                                   std::optional<std::string> session_id);
std::shared_ptr<McpServerHandle> placeholder_disconnected(std::string name, config::McpServerConfig config,
                                                          std::filesystem::path session_dir);

// handle->shutdown() as a task that holds the handle. A bounded close that gives up on a wedged
// server drops its own reference while the abandoned close is still unwinding; this keeps the
// handle alive until then.
rt::Task<DisconnectOutcome> shut_down_holding(std::shared_ptr<McpServerHandle> handle);

}  // namespace ow::mcp
