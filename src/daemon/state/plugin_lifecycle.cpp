#include "daemon/state/plugin_lifecycle.hpp"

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

rt::Task<void> PluginLifecycleHandle::clear_session() {
  auto held = co_await lifecycle_lock_.lock();
  trace("before_clear");
  trace("scheduler_clear_invoked");
  trace("after_clear");
  co_return;
}

}  // namespace ow::daemon::state
