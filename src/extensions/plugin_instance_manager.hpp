// The plugin instances of one daemon: the published slots (one instance per plugin name,
// replaced as a whole map and read without a lock), the generation counter of each name, the
// registry of in-flight invocations and lifecycle registrations, and the admission of builds.
// A reload builds a whole new plugin set in a separate prepared manager; a commit swaps it in.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/plugin.hpp"
#include "core/event/event_types.hpp"
#include "core/plugin_names.hpp"
#include "extensions/host_ops/host_ops.hpp"
#include "extensions/plugin_approval.hpp"
#include "extensions/plugin_cancellation.hpp"
#include "extensions/plugin_extism.hpp"
#include "extensions/plugin_http_declaration.hpp"
#include "extensions/plugin_package.hpp"
#include "extensions/plugin_sections.hpp"
#include "extensions/plugin_vfs.hpp"
#include "rt/notify.hpp"
#include "rt/semaphore.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"

namespace ow::extensions {

inline constexpr std::size_t kMaxInvocationRecords = 64;
inline constexpr std::size_t kLifecycleAdmissionPermits = 64;
inline constexpr std::string_view kCapacityFull = "plugin invocation capacity is full";
inline constexpr std::string_view kManagerShuttingDown = "plugin invocation manager is shutting down";

// The error of every plugin call; `message` is its display text.
struct PluginCallError {
  enum class Kind : std::uint8_t {
    call_failed, not_loaded, slot_invalidated, timed_out, cancelled, output_too_large, capacity_full,
    shutting_down
  };
  std::string message;
  Kind kind = Kind::call_failed;
  const std::string& display() const { return message; }

  static PluginCallError not_loaded(std::string_view plugin);
  static PluginCallError slot_invalidated();
  static PluginCallError timed_out();
  static PluginCallError cancelled();
  static PluginCallError call_failed(std::string_view text);
  static PluginCallError output_too_large(std::size_t length);
  static PluginCallError capacity_full();
  static PluginCallError shutting_down();
};

class InvocationRegistry {
 public:
  struct Registered {
    std::uint64_t id;
    std::shared_ptr<PluginInvocationCancellation> cancellation;
  };
  std::expected<Registered, PluginCallError> register_record(bool lifecycle);
  void remove(std::uint64_t id);
  void close();
  // Cancels every record registered now, in id order, outside the lock.
  void cancel_all();
  bool permanently_closed() const;
  std::size_t size() const;
  // Returns once no record is left.
  rt::Task<void> wait_empty();

  // For tests of the id wrap.
  void set_next_id_for_test(std::uint64_t next);

 private:
  mutable std::mutex mutex_;
  rt::Notify notify_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<PluginInvocationCancellation>> records_;
  bool closing_ = false;
  bool closed_ = false;
};

// Dropping the last reference removes the record; a child keeps its parent registered.
class LifecycleRecord {
 public:
  LifecycleRecord(std::shared_ptr<InvocationRegistry> registry, std::uint64_t id,
                  std::shared_ptr<LifecycleRecord> parent)
      : registry_(std::move(registry)), id_(id), parent_(std::move(parent)) {}
  ~LifecycleRecord() { registry_->remove(id_); }
  LifecycleRecord(const LifecycleRecord&) = delete;
  LifecycleRecord& operator=(const LifecycleRecord&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<InvocationRegistry> registry_;
  std::uint64_t id_;
  std::shared_ptr<LifecycleRecord> parent_;
};

struct PluginResourceSnapshot {
  std::string plugin;
  std::shared_ptr<const PluginVfsIndexV1> vfs;
  core::PluginPackageDigestV1 package_digest;
};

struct PluginSlot {
  std::shared_ptr<wasm::CancelHandle> cancel_handle;
  PluginResourceSnapshot resources;
  std::optional<std::string> invalidated;
  std::shared_ptr<PluginInstance> instance;
  std::shared_ptr<const PluginHttpGenerationV1> http_generation;
  std::uint64_t generation = 0;
  core::PluginPackageDigestV1 package_digest;
  bool persist_across_clear = false;
  bool serves_http = false;
  std::shared_ptr<const PluginDeclarationsV1> declarations;
  // What the developer approved when this generation was published; none for a slot built
  // without the approval gate.
  std::shared_ptr<const PluginApprovalCandidateV1> approval;
};

using PluginSlotMap = std::map<std::string, std::shared_ptr<const PluginSlot>>;

// One plugin generation as the HTTP bridge, the stream registry and the surface checks see it.
struct PluginHttpSnapshot {
  std::string plugin;
  std::shared_ptr<const PluginHttpGenerationV1> http_generation;
  std::uint64_t generation = 0;
  core::PluginPackageDigestV1 package_digest;
  bool serves_http = false;   // serve_http was granted to this generation
  bool healthy = true;        // the slot is not invalidated
  // The approval the generation was published under (digest, capabilities, lifecycle, provenance).
  std::shared_ptr<const PluginApprovalCandidateV1> approval;
  // Taken from the manager's published slots (not from a prepared set).
  bool current = true;

  // The publication approved this very package with serve_http.
  bool approved_at_publication() const;
  // Admitted to serve requests: approved at publication, granted serve_http, current and healthy.
  bool serving() const;
};

struct PluginInstanceStatus {
  std::string plugin;
  std::optional<std::string> state;  // absent: ready
  std::optional<std::string> invalidation;
  core::PluginPackageDigestV1 package_digest;
  std::uint64_t generation = 0;
};

struct PluginLoadSpec {
  PluginPackageV1 package;
  std::optional<boost::json::object> config;
  std::set<core::Capability> approved_capabilities;
  std::shared_ptr<const PluginApprovalCandidateV1> approval;   // the record the gate matched
};

struct PluginLoadErrorV1 {
  enum class Kind : std::uint8_t {
    package_parse, manifest_parse, declarations_scan, duplicate_name, config_invalid, module_compile,
    instantiation, tool_export_missing, http_callback_export_missing, initialization, http_registration,
    resource_vfs
  };
  Kind kind = Kind::instantiation;
  std::string text;
  std::string display() const;
};

struct PluginLoadFailure {
  PluginLoadErrorV1 error;
  std::string plugin;
  std::optional<std::size_t> position;  // the candidate's, for failures found before building
};

struct BuiltSlot {
  std::shared_ptr<PluginInstance> instance;
  PluginResourceSnapshot resources;
  std::shared_ptr<const PluginHttpGenerationV1> http_generation;
  core::PluginPackageDigestV1 package_digest;
  bool persist_across_clear = false;
  bool serves_http = false;
  std::shared_ptr<const PluginDeclarationsV1> declarations;
  std::shared_ptr<const PluginApprovalCandidateV1> approval;
  PluginSlot into_slot(std::uint64_t generation) &&;
};

// A fresh instance of a published plugin, made by a context clear and waiting to be published.
struct PendingReplacement {
  std::shared_ptr<PluginInstance> instance;
  std::string plugin;
  std::shared_ptr<const PluginSlot> replaced;  // as published when the clear began
  std::uint64_t replaced_generation = 0;
  // The replaced slot with the fresh instance: no invalidation, the given generation, and the
  // package, resources, declarations, HTTP declaration and approval of the slot it replaces.
  PluginSlot into_published_slot(std::uint64_t generation) &&;
};

// Blocking: a new instance of the slot's compiled module, without compiling again and without
// the initialization export; its guest memory starts empty.
std::expected<std::shared_ptr<PluginInstance>, std::string> instantiate_fresh(const PluginSlot& slot);

// Blocking: parses, scans, validates, compiles and instantiates one candidate; its host
// functions run their operations on `host_ops` (none: they answer as unavailable).
std::expected<BuiltSlot, PluginLoadFailure> build_slot(const PluginLoadSpec& spec,
                                                       const PluginInvocationCancellation& cancellation,
                                                       const std::shared_ptr<HostOps>& host_ops = nullptr);

class PluginInstanceManager;
class PluginInvocationReceipt;
struct PluginInvokeRequest;

struct PreparedPluginReload {
  std::shared_ptr<PluginInstanceManager> manager;
  std::vector<PluginLoadFailure> failures;
};

struct PluginPreparedReloadError {
  enum class Kind : std::uint8_t { different_host_ops, shutting_down };
  Kind kind = Kind::shutting_down;
  std::string display() const;
};

class PluginInstanceManager : public std::enable_shared_from_this<PluginInstanceManager> {
 public:
  // The build run for each accepted candidate; tests swap it to watch admission.
  using Builder = std::function<std::expected<BuiltSlot, PluginLoadFailure>(const PluginLoadSpec&,
                                                                            const PluginInvocationCancellation&)>;
  // How a context clear makes a plugin's fresh instance (instantiate_fresh unless replaced).
  using Reinstantiator =
      std::function<std::expected<std::shared_ptr<PluginInstance>, std::string>(const std::string& plugin,
                                                                                 const PluginSlot& slot)>;

  static std::shared_ptr<PluginInstanceManager> create(std::shared_ptr<HostOps> host_ops);

  std::shared_ptr<const PluginSlotMap> slots() const { return slots_.load(); }
  const std::shared_ptr<HostOps>& host_ops() const { return host_ops_; }
  const std::shared_ptr<InvocationRegistry>& invocations() const { return invocations_; }
  const rt::Semaphore& admission() const { return *admission_; }

  std::vector<PluginInstanceStatus> status() const;
  std::vector<PluginHttpSnapshot> http_snapshots() const;
  std::vector<PluginResourceSnapshot> resource_snapshots() const;
  bool export_exists(std::string_view plugin, std::string_view export_name) const;
  std::vector<std::string> loaded_plugin_names() const;

  std::expected<std::pair<std::shared_ptr<LifecycleRecord>, std::shared_ptr<PluginInvocationCancellation>>,
                PluginCallError>
  register_lifecycle_with_parent(std::shared_ptr<LifecycleRecord> parent);
  auto register_lifecycle() { return register_lifecycle_with_parent(nullptr); }

  void invalidate_matching_generation(std::string_view plugin, std::uint64_t generation, std::string reason);
  // The next generation of `plugin`; the caller holds `generations_lock()`.
  std::uint64_t next_generation_locked(const std::string& plugin);
  std::unique_lock<std::mutex> generations_lock() const { return std::unique_lock(generations_mutex_); }

  // Starts one call of a plugin export and never waits (plugin_invocation.cpp).
  std::expected<PluginInvocationReceipt, PluginCallError> invoke(PluginInvokeRequest request);

  rt::Task<PreparedPluginReload> reload(std::vector<PluginLoadSpec> candidates);
  std::expected<void, PluginPreparedReloadError> commit_prepared(const PluginInstanceManager& prepared);
  rt::Task<void> shutdown();
  // A context clear: every plugin but the healthy ones that persist across clears gets a fresh
  // instance of its compiled module and the next generation of its name. Never fails: a plugin
  // whose instance cannot be made keeps its slot, and each problem is a warning.
  rt::Task<void> clear();

  void set_builder_for_test(Builder builder) { builder_ = std::move(builder); }
  // Runs on the blocking pool; the test build's daemon injects failures through it.
  void set_reinstantiator(Reinstantiator reinstantiator) { reinstantiator_ = std::move(reinstantiator); }

 private:
  explicit PluginInstanceManager(std::shared_ptr<HostOps> host_ops);
  // The publication step of a clear, under the generations lock.
  void publish_clear_replacements(std::vector<PendingReplacement> replacements);

  rt::Snapshot<PluginSlotMap> slots_;
  std::shared_ptr<HostOps> host_ops_;
  std::shared_ptr<InvocationRegistry> invocations_;
  std::shared_ptr<rt::Semaphore> admission_;
  mutable std::mutex generations_mutex_;
  std::map<std::string, std::uint64_t> generations_;
  Builder builder_;
  Reinstantiator reinstantiator_;
};

}  // namespace ow::extensions
