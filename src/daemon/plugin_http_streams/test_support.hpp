// Helpers shared by the registry's and the handover's tests.
#pragma once

#include "daemon/plugin_http_streams/stream_registry.hpp"

#include <memory>
#include <string>

namespace ow::daemon::plugin_http_streams::testing {

inline PluginHttpStreamOwner owner(std::string plugin, std::uint64_t generation) {
  return *PluginHttpStreamOwner::create(std::move(plugin), generation);
}

inline std::shared_ptr<PluginHttpStreamRegistry> registry() { return *PluginHttpStreamRegistry::create({}); }

}  // namespace ow::daemon::plugin_http_streams::testing
