#include "daemon/routes/reload/discovery_source.hpp"

#include <atomic>

namespace ow::daemon::routes::config_reload {
namespace {

std::atomic<std::shared_ptr<const ReloadDiscoverySource>>& slot() {
  static std::atomic<std::shared_ptr<const ReloadDiscoverySource>> installed;
  return installed;
}

}  // namespace

void install_reload_discovery_source(std::shared_ptr<const ReloadDiscoverySource> source) { slot().store(std::move(source)); }

std::shared_ptr<const ReloadDiscoverySource> reload_discovery_source() { return slot().load(); }

}  // namespace ow::daemon::routes::config_reload
