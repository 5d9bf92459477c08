// The plugin host operations and the plugin lifecycle handle as the application state holds
// them. While the state is being assembled it holds a placeholder lifecycle over host
// operations that refuse everything; the plugin runtime replaces both once the record exists.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/effective_config.hpp"
#include "extensions/host_ops/host_ops.hpp"
#include "core/wire/plugin_status.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "rt/locked.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::extensions {
class PluginInstanceManager;
class PluginHookScheduler;
class PluginHealthEventSink;
}

namespace ow::daemon::plugin_resources {
class PluginResourceCoordinator;
}

namespace ow::daemon::state {

using extensions::HostOpResult;
using extensions::HostOps;
using extensions::kPlaceholderHostOps;
using extensions::NoopLifecycleHostOps;

// What a plugin lifecycle is built over. No plugin loads until its passes run.
struct PluginLifecycleParts {
  std::shared_ptr<HostOps> host_ops;
  std::shared_ptr<const services::SkillRegistry> skills;
  std::shared_ptr<const services::FacetRegistry> facets;
  std::shared_ptr<const services::SubagentRegistry> subagents;
  std::shared_ptr<const config::EffectiveConfig> config;
  dispatch::EventSender event_sender;
  std::size_t hook_queue_capacity = 1;
};

// At most one load pass runs at a time; the published generation counts the passes that
// published, so a pass can tell at its commit whether another published after it started.
class PassAdmission;
class AdmittedPass {
 public:
  AdmittedPass(AdmittedPass&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)),
                                                observed_generation_(other.observed_generation_) {}
  AdmittedPass(const AdmittedPass&) = delete;
  AdmittedPass& operator=(const AdmittedPass&) = delete;
  AdmittedPass& operator=(AdmittedPass&&) = delete;
  ~AdmittedPass();
  std::uint64_t observed_generation() const { return observed_generation_; }

 private:
  friend class PassAdmission;
  AdmittedPass(PassAdmission* admission, std::uint64_t observed) : admission_(admission), observed_generation_(observed) {}
  PassAdmission* admission_;
  std::uint64_t observed_generation_;
};

class PassAdmission {
 public:
  // None when a pass is already admitted; never waits.
  std::optional<AdmittedPass> try_admit();
  void record_publication() { published_generation_.fetch_add(1); }
  std::uint64_t published_generation() const { return published_generation_.load(); }
  std::uint64_t in_flight() const { return in_flight_.load(); }

 private:
  friend class AdmittedPass;
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> published_generation_{0};
};

// What the publication step records for one plugin it registered.
struct PluginRegistration {
  std::string version;
  std::string package_digest;   // lower-case hex
  std::vector<std::string> capabilities;
  std::vector<std::string> tool_names;   // plugin__<plugin>__<tool>
  std::optional<core::PluginProvenanceWireV1> provenance;
  std::set<std::string> hook_event_names;
};
using PluginRegistrationMap = std::map<std::string, PluginRegistration>;

// One declared tool of a loaded plugin, as the tool registry offers it.
struct PublishedPluginTool {
  std::string plugin;
  std::string tool;
  std::string description;
  boost::json::value input_schema;
};
using PublishedPluginTools = std::vector<PublishedPluginTool>;
// (plugin name, package digest hex), in name order.
using PublishedSignature = std::vector<std::pair<std::string, std::string>>;

class PluginLifecycleHandle {
 public:
  static std::shared_ptr<PluginLifecycleHandle> create(PluginLifecycleParts parts) {
    return std::shared_ptr<PluginLifecycleHandle>(new PluginLifecycleHandle(std::move(parts)));
  }
  // Over no-op host operations, empty registries, a dropped event channel and a queue of one.
  static std::shared_ptr<PluginLifecycleHandle> placeholder(config::EffectiveConfig config);
  // The same over the daemon's event channel and its hook queue capacity.
  static std::shared_ptr<PluginLifecycleHandle> placeholder(config::EffectiveConfig config,
                                                            dispatch::EventSender events,
                                                            std::size_t hook_queue_capacity);

  const std::shared_ptr<HostOps>& host_ops() const { return parts_.host_ops; }
  // The plugin instances this lifecycle loaded, over its host operations.
  const std::shared_ptr<extensions::PluginInstanceManager>& instance_manager() const { return manager_; }
  std::size_t hook_queue_capacity() const { return parts_.hook_queue_capacity; }
  // The lanes the published plugins' hooks run through.
  const std::shared_ptr<extensions::PluginHookScheduler>& hook_scheduler() const { return scheduler_; }
  // The hook entries of the published plugins ("plugin:{plugin}:{event}"), in publication order.
  std::shared_ptr<const std::vector<hooks::HookEntry>> plugin_hook_entries() const { return hook_entries_.get(); }
  void publish_plugin_hook_entries(std::vector<hooks::HookEntry> entries) {
    hook_entries_.set(std::make_shared<const std::vector<hooks::HookEntry>>(std::move(entries)));
  }
  // Test seam: the next commit of a publication fails with this text.
  void fail_next_commit_for_test(std::string text) { fail_next_commit_.set(std::move(text)); }
  std::optional<std::string> take_commit_failure_for_test() {
    return fail_next_commit_.with([](std::optional<std::string>& text) { return std::exchange(text, std::nullopt); });
  }
  const PluginLifecycleParts& parts() const { return parts_; }
  // The coordinator that publishes the plugins' skills, facets and sub-agents into the daemon's
  // registries; none until the first publication made it.
  std::shared_ptr<plugin_resources::PluginResourceCoordinator> resource_coordinator() const {
    return resource_coordinator_.get();
  }
  void set_resource_coordinator(std::shared_ptr<plugin_resources::PluginResourceCoordinator> coordinator) {
    resource_coordinator_.set(std::move(coordinator));
  }
  // The published plugin skill, facet and sub-agent names ("{plugin}:{name}"), which the status
  // counts per plugin.
  struct PublishedResourceNames {
    std::vector<std::string> skills, facets, subagents;
  };
  void publish_resource_names(PublishedResourceNames names) {
    resource_names_.set(std::make_shared<const PublishedResourceNames>(std::move(names)));
  }

  // The answer channel of a capability question, taken out once; none for an unknown id.
  std::optional<interrogatives::Responder> take_plugin_interrogative_sender(const core::InterrogativeId& id) {
    return interrogative_senders_.with([&](auto& senders) -> std::optional<interrogatives::Responder> {
      auto it = senders.find(id);
      if (it == senders.end()) return std::nullopt;
      interrogatives::Responder sender = std::move(it->second);
      senders.erase(it);
      return sender;
    });
  }
  void register_interrogative_sender(const core::InterrogativeId& id, interrogatives::Responder sender) {
    interrogative_senders_.with([&](auto& senders) { senders.insert_or_assign(id, std::move(sender)); });
  }
  // False when the key is already being asked.
  bool begin_approval(const std::string& key) {
    return approvals_in_flight_.with([&](std::set<std::string>& keys) { return keys.insert(key).second; });
  }
  void end_approval(const std::string& key) {
    approvals_in_flight_.with([&](std::set<std::string>& keys) { keys.erase(key); });
  }

  PassAdmission& admission() { return admission_; }
  // Taken by a context clear's plugin step (after commit_lock()) and held by a surface
  // publication, so a surface never lands on an instance being replaced.
  const rt::Mutex<std::monostate>& lifecycle_lock() const { return lifecycle_lock_; }
  const rt::Mutex<std::monostate>& approval_lock() const { return approval_lock_; }
  // A load pass's commit section; a context clear's plugin step takes it before lifecycle_lock()
  // (never the other way round), so a clear and a publication never interleave.
  const rt::Mutex<std::monostate>& commit_lock() const { return commit_lock_; }

  std::shared_ptr<const PluginRegistrationMap> registrations() const { return registrations_.get(); }
  void publish_registrations(PluginRegistrationMap map) {
    registrations_.set(std::make_shared<const PluginRegistrationMap>(std::move(map)));
  }
  // The tools of the published plugins, in plugin then declaration order.
  std::shared_ptr<const PublishedPluginTools> tool_registrations() const { return tool_registrations_.get(); }
  void publish_tool_registrations(PublishedPluginTools tools) {
    tool_registrations_.set(std::make_shared<const PublishedPluginTools>(std::move(tools)));
  }
  // The packages the latest load pass refused, in report order, each once; each pass starts
  // afresh (and gets the previous list back), so a package that loads (or is removed) leaves
  // the list with the next pass.
  std::vector<core::PluginRefusalEntry> begin_refusals() {
    return refusals_.with([](auto& list) { return std::exchange(list, {}); });
  }
  void record_refusal(core::PluginRefusalEntry entry) {
    refusals_.with([&](auto& list) {
      if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
    });
  }
  std::vector<core::PluginRefusalEntry> refusals() const { return refusals_.get(); }

  PublishedSignature published_signature() const;
  // Every published plugin with its state; the approvals fingerprint is the route's to fill.
  core::PluginsStatusResponse plugins_status_response() const;

  // A lifecycle trace record: a DEBUG line of the daemon log (field `step`, then the fields),
  // and the step's name in trace_steps().
  void trace_step(std::string_view step, const boost::json::object& fields = {}) const;
  // The step, then one "plugin_generation_snapshot" record per published plugin (`label` the
  // step, `plugin`, `generation`).
  void trace_generations(std::string_view label) const;

  // A context clear's plugin step, under the commit lock and then the lifecycle lock: the hook
  // lanes start afresh and every plugin that does not persist across clears (or whose slot was
  // invalidated) gets a fresh instance. Traced as "before_clear", "scheduler_clear_invoked" and
  // "after_clear"; it never fails the clear.
  rt::Task<void> clear_session();
  // The latest lifecycle trace steps, oldest first.
  std::vector<std::string> trace_steps() const { return trace_.get(); }

 private:
  explicit PluginLifecycleHandle(PluginLifecycleParts parts);

  PluginLifecycleParts parts_;
  std::shared_ptr<extensions::PluginInstanceManager> manager_;
  std::shared_ptr<extensions::PluginHookScheduler> scheduler_;
  rt::Locked<std::shared_ptr<const std::vector<hooks::HookEntry>>> hook_entries_{
      std::make_shared<const std::vector<hooks::HookEntry>>()};
  rt::Locked<std::optional<std::string>> fail_next_commit_{std::optional<std::string>{}};
  rt::Locked<std::shared_ptr<const PublishedResourceNames>> resource_names_{
      std::make_shared<const PublishedResourceNames>()};
  rt::Locked<std::shared_ptr<plugin_resources::PluginResourceCoordinator>> resource_coordinator_{
      std::shared_ptr<plugin_resources::PluginResourceCoordinator>{}};
  rt::Mutex<std::monostate> lifecycle_lock_{std::monostate{}};
  mutable rt::Locked<std::vector<std::string>> trace_{std::vector<std::string>{}};
  PassAdmission admission_;
  rt::Mutex<std::monostate> approval_lock_{std::monostate{}};
  rt::Mutex<std::monostate> commit_lock_{std::monostate{}};
  rt::Locked<std::set<std::string>> approvals_in_flight_{std::set<std::string>{}};
  rt::Locked<std::map<core::InterrogativeId, interrogatives::Responder>> interrogative_senders_{
      std::map<core::InterrogativeId, interrogatives::Responder>{}};
  rt::Locked<std::shared_ptr<const PluginRegistrationMap>> registrations_{std::make_shared<const PluginRegistrationMap>()};
  rt::Locked<std::shared_ptr<const PublishedPluginTools>> tool_registrations_{
      std::make_shared<const PublishedPluginTools>()};
  rt::Locked<std::vector<core::PluginRefusalEntry>> refusals_{std::vector<core::PluginRefusalEntry>{}};
};

class AppState;

// The hook queue of each published plugin: 100 without a `daemon` block, its setting
// otherwise, never under 1.
std::size_t plugin_hook_queue_capacity(const config::Config& config);

// Replaces the state's plugin lifecycle by one over its current host operations, skill, facet
// and sub-agent registries and configuration, with the hook queue the configuration sets.
// Start-up calls it once, after installing the daemon's host operations and before any plugin
// pass, so that every plugin instance is created against those operations.
void rebuild_plugin_lifecycle(AppState& app);

}  // namespace ow::daemon::state
