// For the tests: resource snapshots built from a map of virtual paths to file contents.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/catalog/plugin.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "extensions/plugin_vfs.hpp"

namespace ow::daemon::plugin_resources::testing {

using Files = std::map<std::string, std::string>;

// Every byte `b`.
inline core::PluginPackageDigestV1 digest(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return core::PluginPackageDigestV1(bytes);
}

inline std::shared_ptr<const extensions::PluginVfsIndexV1> vfs(const Files& files) {
  std::vector<extensions::PluginVfsRecordV1> records;
  for (const auto& [path, bytes] : files)
    records.push_back({*core::PluginVirtualPathV1::make(path), std::make_shared<const std::string>(bytes)});
  return std::make_shared<const extensions::PluginVfsIndexV1>(*extensions::PluginVfsIndexV1::build(records));
}

inline extensions::PluginResourceSnapshot snap(std::string plugin, std::uint8_t d, const Files& files) {
  return {std::move(plugin), vfs(files), digest(d)};
}

}  // namespace ow::daemon::plugin_resources::testing
