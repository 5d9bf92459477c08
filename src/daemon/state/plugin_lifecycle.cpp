#include "daemon/state/plugin_lifecycle.hpp"

#include "extensions/plugin_instance_manager.hpp"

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

PluginLifecycleHandle::PluginLifecycleHandle(PluginLifecycleParts parts)
    : parts_(std::move(parts)), manager_(extensions::PluginInstanceManager::create(parts_.host_ops)) {}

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
  // A plugin runs when the manager holds a healthy slot of it; otherwise it is invalidated.
  std::set<std::string> healthy;
  for (const auto& snapshot : manager_->http_snapshots())
    if (snapshot.healthy) healthy.insert(snapshot.plugin);
  for (const auto& [name, registration] : *registrations()) {
    core::PluginStatusEntry entry;
    entry.name = name;
    entry.version = registration.version;
    entry.package_digest = registration.package_digest;
    entry.state = healthy.contains(name) ? core::PluginRuntimeStateKnown::ready : core::PluginRuntimeStateKnown::invalidated;
    entry.capabilities = registration.capabilities;
    entry.provenance = registration.provenance.value_or(core::PluginProvenanceWireV1{core::PluginProvenanceWireV1::UnsignedLocal{}});
    entry.tool_names = registration.tool_names;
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

}  // namespace ow::daemon::state
