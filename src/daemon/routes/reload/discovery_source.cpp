#include "daemon/routes/reload/discovery_source.hpp"

#include "rt/snapshot.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

rt::Snapshot<ReloadDiscoverySource>& slot() {
  static rt::Snapshot<ReloadDiscoverySource> installed{std::shared_ptr<const ReloadDiscoverySource>()};
  return installed;
}

}  // namespace

void install_reload_discovery_source(std::shared_ptr<const ReloadDiscoverySource> source) { slot().store(std::move(source)); }

std::shared_ptr<const ReloadDiscoverySource> reload_discovery_source() { return slot().load(); }

}  // namespace ow::daemon::routes::config_reload
