#include "daemon/state/plugin_lifecycle.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_hook_executor.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "plugin_hooks/plugin_hook_scheduler.hpp"

namespace ow::daemon::state {

std::shared_ptr<PluginLifecycleHandle> PluginLifecycleHandle::placeholder(config::EffectiveConfig config) {
  auto [sender, dropped] = rt::mpsc::channel<core::DaemonEvent>(1);
  return create(PluginLifecycleParts{std::make_shared<NoopLifecycleHostOps>(),
                                     std::make_shared<const services::InMemorySkillRegistry>(),
                                     std::make_shared<const services::InMemoryFacetRegistry>(),
                                     std::make_shared<const services::InMemorySubagentRegistry>(),
                                     std::make_shared<const config::EffectiveConfig>(std::move(config)),
                                     std::move(sender), 1});
}

std::shared_ptr<PluginLifecycleHandle> PluginLifecycleHandle::placeholder(config::EffectiveConfig config,
                                                                         dispatch::EventSender events,
                                                                         std::size_t hook_queue_capacity) {
  return create(PluginLifecycleParts{std::make_shared<NoopLifecycleHostOps>(),
                                     std::make_shared<const services::InMemorySkillRegistry>(),
                                     std::make_shared<const services::InMemoryFacetRegistry>(),
                                     std::make_shared<const services::InMemorySubagentRegistry>(),
                                     std::make_shared<const config::EffectiveConfig>(std::move(config)),
                                     std::move(events), std::max<std::size_t>(hook_queue_capacity, 1)});
}

PluginLifecycleHandle::PluginLifecycleHandle(PluginLifecycleParts parts)
    : parts_(std::move(parts)), manager_(extensions::PluginInstanceManager::create(parts_.host_ops)) {
  scheduler_ = std::make_shared<extensions::PluginHookScheduler>(
      manager_, extensions::PluginHookSchedulerConfig{parts_.hook_queue_capacity, kPluginHookCallTimeout},
      std::make_shared<DaemonPluginHealthSink>(parts_.event_sender));
}

AdmittedPass::~AdmittedPass() {
  if (admission_ != nullptr) admission_->in_flight_.fetch_sub(1);
}

std::optional<AdmittedPass> PassAdmission::try_admit() {
  std::uint64_t expected = 0;
  if (!in_flight_.compare_exchange_strong(expected, 1)) return std::nullopt;
  return AdmittedPass(this, published_generation_.load());
}

PublishedSignature PluginLifecycleHandle::published_signature() const {
  PublishedSignature signature;
  for (const auto& [name, registration] : *registrations()) signature.emplace_back(name, registration.package_digest);
  return signature;
}

core::PluginsStatusResponse PluginLifecycleHandle::plugins_status_response() const {
  core::PluginsStatusResponse response;
  const std::shared_ptr<const PluginRegistrationMap> published = registrations();
  // A plugin runs when the manager holds a slot of it that carries no invalidation; otherwise
  // (invalidated, or no slot at all) it is invalidated.
  std::set<std::string> ready;
  for (const auto& status : manager_->status())
    if (!status.invalidation) ready.insert(status.plugin);
  std::map<std::string, core::PluginHealthSnapshot> health;
  for (auto& snapshot : scheduler_->health_snapshot()) {
    std::string name = snapshot.plugin_name.as_str();
    health.insert_or_assign(std::move(name), std::move(snapshot));
  }
  const std::shared_ptr<const PublishedResourceNames> resources = resource_names_.get();
  for (const auto& [name, registration] : *published) {
    core::PluginStatusEntry entry;
    entry.name = name;
    entry.version = registration.version;
    entry.package_digest = registration.package_digest;
    entry.state = ready.contains(name) ? core::PluginRuntimeStateKnown::ready : core::PluginRuntimeStateKnown::invalidated;
    if (auto it = health.find(name); it != health.end()) entry.health = it->second;
    entry.capabilities = registration.capabilities;
    entry.provenance = registration.provenance.value_or(core::PluginProvenanceWireV1{core::PluginProvenanceWireV1::UnsignedLocal{}});
    entry.tool_names = registration.tool_names;
    const std::string prefix = name + ":";
    auto count = [&](const std::vector<std::string>& names) {
      return static_cast<std::uint32_t>(std::ranges::count_if(names, [&](const std::string& n) { return n.starts_with(prefix); }));
    };
    entry.skill_count = count(resources->skills);
    entry.facet_count = count(resources->facets);
    entry.subagent_count = count(resources->subagents);
    response.plugins.push_back(std::move(entry));
  }
  return response;
}

rt::Task<void> PluginLifecycleHandle::clear_session() {
  auto held = co_await lifecycle_lock_.lock();
  trace("before_clear");
  trace("scheduler_clear_invoked");
  trace("after_clear");
  co_return;
}

std::size_t plugin_hook_queue_capacity(const config::Config& config) {
  if (!config.daemon) return 100;
  return static_cast<std::size_t>(std::max<std::uint64_t>(config.daemon->plugin_hook_queue_capacity, 1));
}

void rebuild_plugin_lifecycle(AppState& app) {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  PluginLifecycleParts parts{app.services.host_ops.get(),
                             app.services.skill_registry.load(),
                             app.services.facet_registry.load(),
                             app.services.subagent_registry.load(),
                             config,
                             app.event_sender().raw(),
                             config ? plugin_hook_queue_capacity(config->config) : 100};
  app.services.plugin_hook_queue_capacity = parts.hook_queue_capacity;
  app.services.plugin_lifecycle.set(PluginLifecycleHandle::create(std::move(parts)));
}

}  // namespace ow::daemon::state
