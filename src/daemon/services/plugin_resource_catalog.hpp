// Plugin resources (facet, skill, sub-agent and template files shipped inside plugins) as
// prompt assembly reads them. The daemon plugin lifecycle implements this;
// InMemoryPluginResourceCatalog serves until it does.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/catalog/plugin.hpp"

namespace ow::daemon::services {

// Where a plugin text came from: the plugin, its package digest and the path inside it.
struct PluginOrigin {
  std::string plugin;
  std::string package_digest;
  std::string virtual_path;
  friend bool operator==(const PluginOrigin&, const PluginOrigin&) = default;
};

struct PluginText {
  std::string text;
  PluginOrigin origin;
};

// "plugin+<plugin>://<path>".
std::string plugin_resource_uri_text(const PluginOrigin& origin);

// Failures carry the display text callers pass on.
class PluginResourceCatalog {
 public:
  virtual ~PluginResourceCatalog() = default;
  virtual std::expected<PluginText, std::string> read_text_with_origin(const core::PluginResourceUriV1& uri) const = 0;
  // A path relative to the resource at `from`, inside the same plugin.
  virtual std::expected<PluginOrigin, std::string> resolve_relative(const PluginOrigin& from,
                                                                    std::string_view relative) const = 0;
  virtual std::expected<std::string, std::string> read_text_at(const PluginOrigin& location) const = 0;
};

class InMemoryPluginResourceCatalog final : public PluginResourceCatalog {
 public:
  // Files by plugin and path inside the plugin ("<kind>/<path>"), with each plugin's digest.
  void add_plugin(std::string plugin, std::string package_digest);
  void add_file(const std::string& plugin, std::string virtual_path, std::string bytes);

  std::expected<PluginText, std::string> read_text_with_origin(const core::PluginResourceUriV1& uri) const override;
  std::expected<PluginOrigin, std::string> resolve_relative(const PluginOrigin& from,
                                                            std::string_view relative) const override;
  std::expected<std::string, std::string> read_text_at(const PluginOrigin& location) const override;

 private:
  struct Plugin {
    std::string digest;
    std::map<std::string, std::string, std::less<>> files;
  };
  std::map<std::string, Plugin, std::less<>> plugins_;
};

}  // namespace ow::daemon::services
