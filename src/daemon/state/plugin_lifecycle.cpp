#include "daemon/state/plugin_lifecycle.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "base/log/log.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_hook_executor.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "plugin_hooks/plugin_hook_scheduler.hpp"

namespace ow::daemon::state {
namespace {

constexpr std::string_view kLifecycleTraceTarget = "ostrawind_daemon::plugin_lifecycle";
constexpr std::size_t kTraceStepsKept = 256;

}  // namespace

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
  response.refused = refusals();
  return response;
}

void PluginLifecycleHandle::trace_step(std::string_view step, const boost::json::object& fields) const {
  trace_.with([&](std::vector<std::string>& steps) {
    // The latest steps are enough for a test to follow a sequence; a long session does not grow it.
    if (steps.size() >= kTraceStepsKept) steps.erase(steps.begin());
    steps.emplace_back(step);
  });
  if (!base::log::enabled(base::log::Level::debug, kLifecycleTraceTarget)) return;
  std::vector<base::log::Field> logged;
  logged.reserve(fields.size() + 1);
  logged.emplace_back("step", step);
  for (const auto& member : fields) {
    const boost::json::value& value = member.value();
    if (value.is_string()) logged.emplace_back(member.key(), std::string_view(value.get_string()));
    else if (value.is_uint64()) logged.emplace_back(member.key(), value.get_uint64());
    else if (value.is_int64()) logged.emplace_back(member.key(), value.get_int64());
    else if (value.is_bool()) logged.emplace_back(member.key(), value.get_bool());
    else if (value.is_double()) logged.emplace_back(member.key(), value.get_double());
    else logged.emplace_back(member.key(), boost::json::serialize(value));
  }
  base::log::emit(base::log::Level::debug, kLifecycleTraceTarget, "plugin lifecycle trace", logged);
}

void PluginLifecycleHandle::trace_generations(std::string_view label) const {
  trace_step(label);
  for (const auto& status : manager_->status()) {
    boost::json::object fields;
    fields["label"] = label;
    fields["plugin"] = status.plugin;
    fields["generation"] = status.generation;
    trace_step("plugin_generation_snapshot", fields);
  }
}

rt::Task<void> PluginLifecycleHandle::clear_session() {
  // The commit lock keeps the reset apart from a load pass's publication; the lifecycle lock
  // from a surface publication. Always in this order.
  rt::MutexGuard<std::monostate> committing = co_await commit_lock_.lock();
  rt::MutexGuard<std::monostate> held = co_await lifecycle_lock_.lock();
  trace_generations("before_clear");
  rt::Task<void> clearing = scheduler_->clear_session();
  co_await std::move(clearing);
  trace_step("scheduler_clear_invoked");
  trace_generations("after_clear");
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
