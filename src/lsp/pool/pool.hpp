// The pool of running language servers: at most one client per (server, workspace root),
// launched on first use, shared between callers through leases, capped, retired through one
// bounded path (changed configuration, reload, idle time, shutdown) and remembered when it fails.
// Callers block their thread (run them on the blocking pool); launches and retirements run on
// threads of their own that the pool tracks per key and joins at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "lsp/catalog.hpp"
#include "lsp/client.hpp"
#include "lsp/error.hpp"
#include "lsp/trace.hpp"
#include "rt/clock.hpp"

namespace ow::lsp::pool {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Hands out the protocol trace of one server: its mode and its sink, or nothing.
class ProtocolTraceFactory {
 public:
  virtual ~ProtocolTraceFactory() = default;
  virtual std::optional<ProtocolTraceHandle> trace_for(const std::string& server_id, const std::filesystem::path& root) = 0;
};

struct PoolConfig {
  std::optional<std::filesystem::path> stderr_log_dir;
  std::chrono::nanoseconds negative_cache_ttl = std::chrono::seconds(180);
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds initialize_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::nanoseconds> idle_timeout;
  std::map<std::string, std::string> server_env;
  std::uint64_t max_live = 16;
  std::shared_ptr<ProtocolTraceFactory> trace_factory;
};

// The root without trailing or doubled separators, compared component by component.
std::filesystem::path normal_root(const std::filesystem::path& root);
bool roots_equal(const std::filesystem::path& a, const std::filesystem::path& b);

struct ServerKey {
  std::string server_id;
  std::filesystem::path root;

  static ServerKey make(std::string_view server_id, const std::filesystem::path& root);
  friend bool operator==(const ServerKey& a, const ServerKey& b) {
    return a.server_id == b.server_id && roots_equal(a.root, b.root);
  }
  // Server id bytewise, then the root component by component.
  friend bool operator<(const ServerKey& a, const ServerKey& b);
};

struct ServerKeyHash {
  std::size_t operator()(const ServerKey& key) const;
};

struct ClientFingerprint {
  std::string id;
  std::string command;
  std::vector<std::string> args;
  std::filesystem::path root;
  std::optional<std::string> language_id;
  std::vector<std::pair<std::string, std::string>> settings_pairs;
  std::vector<std::pair<std::string, boost::json::value>> settings_typed;
  std::optional<boost::json::value> init_options;
  std::vector<std::string> file_types;
  std::vector<std::string> root_markers;
  bool is_linter = false;
  bool disabled = false;

  static ClientFingerprint from_selection(const CatalogSelection& selection, const std::filesystem::path& root);
  friend bool operator==(const ClientFingerprint& a, const ClientFingerprint& b);
};

struct LaunchSpec {
  ClientFingerprint fingerprint;
  std::string launch_command;
  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

class UtcClock {
 public:
  virtual ~UtcClock() = default;
  virtual WallTime now() const = 0;
};
class SystemUtcClock final : public UtcClock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

// The wall-clock moment of a monotonic deadline: wall now plus what is left of it.
WallTime wall_time_of(Instant deadline, Instant now, WallTime wall_now);
// "SystemTime { tv_sec: N, tv_nsec: M }".
std::string system_time_debug(WallTime moment);

// ---- Failure ledger ----

enum class FailurePhase : std::uint8_t { initialize, acquire, request, document_cleanup };
enum class FailureKind : std::uint8_t {
  spawn, child_exited, timeout, initialization, protocol, server_error, pool_capacity, negative_cached, cancelled, other
};
enum class FailureOperation : std::uint8_t {
  initialize, acquire, open_document, diagnostics, definition, type_definition, implementation, references,
  document_symbol, workspace_symbol, rename, prepare_rename, custom_request, other
};
std::string_view as_str(FailurePhase v);
std::string_view as_str(FailureKind v);
std::string_view as_str(FailureOperation v);
FailureOperation operation_from_action_label(std::string_view label);

// At most 512 bytes: longer texts keep 495 bytes at a character boundary, "~" and their FNV-1a 64.
std::string cap_identity_text(std::string_view text);

class FailureIdentity {
 public:
  FailureIdentity(std::string_view server_id, std::string_view command, std::string_view root);
  static FailureIdentity from_fingerprint(const ClientFingerprint& fingerprint);
  const std::string& server_id() const { return server_id_; }
  const std::string& command() const { return command_; }
  const std::string& root() const { return root_; }
  friend bool operator==(const FailureIdentity&, const FailureIdentity&) = default;

 private:
  std::string server_id_;
  std::string command_;
  std::string root_;
};

struct FailureEvent {
  std::optional<std::int64_t> json_rpc_code;
  WallTime occurred_at;
  FailurePhase phase = FailurePhase::request;
  FailureKind kind = FailureKind::other;
  FailureOperation operation = FailureOperation::other;
  friend bool operator==(const FailureEvent&, const FailureEvent&) = default;
};

class FailureLedger {
 public:
  static constexpr std::size_t kMaxIdentities = 128;
  static constexpr std::size_t kMaxEvents = 8;
  void record(const FailureIdentity& identity, FailureEvent event);
  std::vector<std::pair<FailureIdentity, std::vector<FailureEvent>>> snapshot() const;

 private:
  // Least recently failed first.
  std::deque<std::pair<FailureIdentity, std::deque<FailureEvent>>> order_;
};

std::pair<FailureKind, std::optional<std::int64_t>> classify_failure(const LspError& error);
bool records_as_request_failure(const LspError& error);

// ---- The pool ----

enum class EntryState : std::uint8_t { spawning, active, retiring, failed };

// What the status route and the tool's status action read, under the state lock.
struct EntryView {
  ServerKey key;
  ClientFingerprint fingerprint;
  std::string launch_command;
  std::uint64_t generation = 0;
  EntryState state = EntryState::spawning;
  std::optional<ClientFingerprint> replacement;   // Retiring only
  std::optional<std::string> failure;              // Failed only
  std::optional<WallTime> failed_until;            // Failed only
  bool has_client = false;
  std::uint64_t leases = 0;
};

struct StatusView {
  std::vector<EntryView> entries;
  std::vector<std::pair<FailureIdentity, std::vector<FailureEvent>>> failures;
  std::uint64_t orphaned_leases = 0;
};

class LspPool;

// A caller's hold on a pooled client; returning it (destruction) lets the client be reaped.
class ClientLease {
 public:
  ClientLease(ServerKey key, std::shared_ptr<LspPool> pool, ClientHandle client, std::uint64_t generation);
  ~ClientLease();
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  ClientLease(ClientLease&&) noexcept = default;

  const ServerKey& key() const { return key_; }
  const ClientHandle& client() const { return client_; }
  std::uint64_t generation() const { return generation_; }

 private:
  ServerKey key_;
  std::shared_ptr<LspPool> pool_;
  ClientHandle client_;
  std::uint64_t generation_ = 0;
};

// The launch itself, replaceable in tests: spawn a client from its spawn settings.
using ClientLauncher = std::function<std::expected<ClientHandle, LspError>(ClientSpawnSpec, const CallWatch&)>;
// Shutting a client down, bounded by the pool (tests replace it).
using ClientStopper = std::function<void(const ClientHandle&)>;

class LspPool : public std::enable_shared_from_this<LspPool> {
 public:
  static std::shared_ptr<LspPool> make(PoolConfig config, std::shared_ptr<rt::Clock> clock = nullptr,
                                       std::shared_ptr<UtcClock> utc = nullptr, ClientLauncher launcher = {},
                                       ClientStopper stopper = {});
  ~LspPool();

  const PoolConfig& config() const { return config_; }

  std::expected<std::unique_ptr<ClientLease>, LspError> acquire(const CatalogSelection& selection,
                                                                const std::filesystem::path& root,
                                                                const std::string& launch_command,
                                                                std::chrono::nanoseconds timeout);
  void record_request_failure(const ServerKey& key, std::uint64_t generation, const LspError& error,
                              FailureOperation operation);
  // A launch the developer refused: a failed launch for the ledger and the negative cache. A key
  // that already has a server keeps it; the refusal is still recorded.
  void record_refused_launch(const CatalogSelection& selection, const std::filesystem::path& root,
                             const std::string& launch_command, const LspError& error);
  // The live negative cache of this configuration, without launching anything.
  std::optional<LspError> cached_failure(const CatalogSelection& selection, const std::filesystem::path& root) const;
  // Restarts one server (or all, expiring every negative cache) through retirement.
  void reload(const std::optional<ServerKey>& key);
  // Retires without relaunch.
  void retire_server(const ServerKey& key);
  // One idle step: retires at most one Active, unleased server idle for `idle_timeout`.
  void reap_idle();
  // Refuses new work, ends tracked tasks, shuts every client down by the deadline, kills the rest.
  void shutdown(Instant deadline);

  StatusView status_view() const;
  // The live client of the key, when it is running.
  ClientHandle running_client(const ServerKey& key) const;
  bool shutting_down() const;

  // For tests and benchmarks: the pool's monotonic clock.
  Instant now() const;
  // Blocks until nothing of the pool runs in the background (tests).
  void wait_idle_tasks() const;

  explicit LspPool(PoolConfig config, std::shared_ptr<rt::Clock> clock, std::shared_ptr<UtcClock> utc,
                   ClientLauncher launcher, ClientStopper stopper);   // use make

 private:
  friend class ClientLease;
  struct Entry;
  struct Task;
  struct Seed {
    ServerKey key;
    std::uint64_t generation;
    LaunchSpec spec;
  };
  enum class Slot : std::uint8_t { launch, lifecycle };

  std::expected<std::unique_ptr<ClientLease>, LspError> wait_for_client(const ServerKey& key,
                                                                        const ClientFingerprint& fingerprint,
                                                                        Instant deadline,
                                                                        std::chrono::nanoseconds timeout,
                                                                        std::optional<std::uint64_t> launched);
  // Under the lock: a lease on an Active entry with this fingerprint, an error, or nothing (wait).
  std::optional<std::expected<std::unique_ptr<ClientLease>, LspError>> take_if_ready(const ServerKey& key,
                                                                                     const ClientFingerprint& fingerprint,
                                                                                     Instant now);
  bool capacity_available() const;
  std::vector<Seed> admit_deferred(Instant now);
  void schedule_seed_launches(std::vector<Seed> seeds);
  void spawn_tracked_launch(const ServerKey& key, std::uint64_t generation, LaunchSpec spec);
  void start_retirement(const ServerKey& key, std::uint64_t generation);
  void launch_task(ServerKey key, std::uint64_t generation, LaunchSpec spec, const std::atomic<bool>& aborted);
  void retirement_task(ServerKey key, std::uint64_t generation, const std::atomic<bool>& aborted);
  // Registers a running task; false when the registry is drained.
  bool track(const ServerKey& key, Slot slot, std::function<void(const std::atomic<bool>&)> body);
  void release_lease(const ServerKey& key, std::uint64_t generation);
  void cleanup_retirement(const ServerKey& key, std::uint64_t generation);
  void raise_changed();
  bool stop_client_within(const ClientHandle& client, std::chrono::nanoseconds bound);
  WallTime wall_of(Instant deadline, Instant now) const;
  LspError negative_cached(const Entry& entry, Instant now) const;

  PoolConfig config_;
  std::shared_ptr<rt::Clock> clock_;
  std::shared_ptr<UtcClock> utc_;
  ClientLauncher launcher_;
  ClientStopper stopper_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t change_seq_ = 0;
  FailureLedger failures_;
  std::unordered_map<ServerKey, std::unique_ptr<Entry>, ServerKeyHash> entries_;
  std::map<ServerKey, LaunchSpec> deferred_;   // ordered: admission takes the smallest key
  std::uint64_t next_generation_ = 1;
  std::uint64_t orphaned_leases_ = 0;
  bool shutting_down_ = false;

  mutable std::mutex tasks_mutex_;
  mutable std::condition_variable tasks_done_;
  bool drained_ = false;
  std::map<std::pair<ServerKey, Slot>, std::shared_ptr<Task>> slots_;
  std::vector<std::shared_ptr<Task>> all_tasks_;   // replaced tasks too, joined at shutdown
};

}  // namespace ow::lsp::pool
