// The resource files (skills, facets, sub-agents, templates) of the plugins of one published
// generation. A catalog never changes once built; holders share it by handle, so a reader keeps
// the generation it loaded while a newer one is published.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/catalog/plugin.hpp"
#include "daemon/services/definition_origin.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "extensions/plugin_vfs.hpp"

namespace ow::daemon::plugin_resources {

inline constexpr std::string_view kLogTarget = "ostrawind_daemon::plugin_resources";

struct PluginResourceOrigin {
  std::string plugin_name;
  core::PluginVirtualPathV1 virtual_path;
  core::PluginPackageDigestV1 package_digest;
  friend bool operator==(const PluginResourceOrigin&, const PluginResourceOrigin&) = default;
};

struct PluginResourceText {
  std::string text;
  PluginResourceOrigin origin;
};

// "plugin+<plugin>://<path>"
std::string plugin_resource_label(std::string_view plugin, std::string_view virtual_path);

struct PluginResourceSourceError {
  struct UnknownPlugin {
    std::string uri, plugin;
    friend bool operator==(const UnknownPlugin&, const UnknownPlugin&) = default;
  };
  struct UnknownResource {
    std::string uri, plugin;
    friend bool operator==(const UnknownResource&, const UnknownResource&) = default;
  };
  struct NonUtf8 {
    std::string uri;
    friend bool operator==(const NonUtf8&, const NonUtf8&) = default;
  };
  struct InvalidUri {
    std::string uri;
    core::PluginResourceUriError error;
    friend bool operator==(const InvalidUri&, const InvalidUri&) = default;
  };
  struct InvalidRelativePath {
    core::PluginVirtualPathError error;
    std::string relative, from;
    friend bool operator==(const InvalidRelativePath&, const InvalidRelativePath&) = default;
  };
  std::variant<UnknownPlugin, UnknownResource, NonUtf8, InvalidUri, InvalidRelativePath> v;
  std::string display() const;
  friend bool operator==(const PluginResourceSourceError&, const PluginResourceSourceError&) = default;
};

class PluginResourceCatalogV1 {
 public:
  struct Entry {
    std::shared_ptr<const extensions::PluginVfsIndexV1> resources;
    core::PluginPackageDigestV1 package_digest;
  };

  static std::shared_ptr<const PluginResourceCatalogV1> empty_handle();
  // The first snapshot of a name wins; a plugin whose digest matches `previous` keeps the
  // previous catalog's resource index object.
  static PluginResourceCatalogV1 rebuild_from_snapshots(const PluginResourceCatalogV1* previous,
                                                        const std::vector<extensions::PluginResourceSnapshot>& snapshots);

  std::vector<std::string> plugins() const;   // ascending
  std::optional<core::PluginPackageDigestV1> package_digest(std::string_view plugin) const;
  const Entry* entry(std::string_view plugin) const;

  std::expected<PluginResourceText, PluginResourceSourceError> read_text_at(std::string_view plugin,
                                                                            const core::PluginVirtualPathV1& path) const;
  std::expected<PluginResourceText, PluginResourceSourceError> read_text_with_origin(
      const core::PluginResourceUriV1& uri) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

using PluginResourceCatalogHandle = std::shared_ptr<const PluginResourceCatalogV1>;

// `target` as written, resolved against the directory of `from` inside the same package. ".."
// steps back within the package; a target that climbs above the package root fails.
std::expected<core::PluginVirtualPathV1, PluginResourceSourceError> resolve_plugin_relative_path(
    const PluginResourceOrigin& from, std::string_view target);

// Each local reference ("@path") of `text` becomes a <local-resource> block with the referenced
// file of the same package (at most 65536 bytes). One that cannot be resolved or read stays as
// written, with an info line. With `escape_braces`, every "{" inlined is written so a template
// render keeps it literal. Never fails.
std::string expand_plugin_definition_local_resources(std::string_view text, const PluginResourceOrigin& origin,
                                                     const PluginResourceCatalogV1& catalog, bool escape_braces);

services::DefinitionOrigin::Plugin definition_origin_of(const PluginResourceOrigin& origin);

// The catalog as prompt assembly, the registries and templating read plugin resources.
class CatalogResources final : public services::PluginResourceCatalog {
 public:
  explicit CatalogResources(PluginResourceCatalogHandle catalog) : catalog_(std::move(catalog)) {}
  const PluginResourceCatalogHandle& catalog() const { return catalog_; }

  std::expected<services::PluginText, std::string> read_text_with_origin(
      const core::PluginResourceUriV1& uri) const override;
  std::expected<services::PluginOrigin, std::string> resolve_relative(const services::PluginOrigin& from,
                                                                      std::string_view relative) const override;
  std::expected<std::string, std::string> read_text_at(const services::PluginOrigin& location) const override;

 private:
  PluginResourceCatalogHandle catalog_;
};

}  // namespace ow::daemon::plugin_resources
