#include "base/try.hpp"
#include "daemon/plugin_http_streams/plugin_http_state.hpp"

#include <optional>

namespace ow::daemon::plugin_http_streams {

std::shared_ptr<PluginHttpStreamRegistry> PluginHttpState::registry() const {
  std::lock_guard lock(registry_mutex_);
  return registry_;
}

std::expected<std::shared_ptr<PluginHttpStreamRegistry>, PluginHttpStreamError> PluginHttpState::get_or_create_registry(
    const PluginHttpStreamLimits& limits, const EntropySource& entropy) {
  std::lock_guard lock(registry_mutex_);
  if (registry_) return registry_;
  auto created = OW_TRY(PluginHttpStreamRegistry::create(limits, entropy));
  registry_ = std::move(created);
  return registry_;
}

std::shared_ptr<PluginHttpState> make_plugin_http_state() { return std::make_shared<PluginHttpState>(); }

rt::Task<std::expected<void, PluginHttpStreamError>> retire_generation_with_admission_closed(
    HttpAdmissionFlag admission, std::shared_ptr<PluginHttpStreamRegistry> registry, PluginHttpStreamOwner owner) {
  std::optional<HttpAdmissionGuard> guard;
  if (auto closed = HttpAdmissionGuard::close(admission)) guard.emplace(std::move(*closed));
  rt::Task<std::expected<void, PluginHttpStreamError>> retiring = registry->retire_generation(std::move(owner));
  co_return co_await std::move(retiring);
}

}  // namespace ow::daemon::plugin_http_streams
