#include "daemon/plugin_resources/catalog.hpp"

#include <fmt/format.h>
#include <utility>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/templating/local_resources.hpp"

namespace ow::daemon::plugin_resources {

std::string plugin_resource_label(std::string_view plugin, std::string_view virtual_path) {
  return fmt::format("plugin+{}://{}", plugin, virtual_path);
}

std::string PluginResourceSourceError::display() const {
  struct Visitor {
    std::string operator()(const UnknownPlugin& e) const {
      return fmt::format("unknown plugin '{}' for plugin resource '{}'", e.plugin, e.uri);
    }
    std::string operator()(const UnknownResource& e) const {
      return fmt::format("plugin resource '{}' is not present in package '{}'", e.uri, e.plugin);
    }
    std::string operator()(const NonUtf8& e) const {
      return fmt::format("plugin resource '{}' is not valid UTF-8 text", e.uri);
    }
    std::string operator()(const InvalidUri& e) const {
      return fmt::format("invalid plugin resource URI '{}': {}", e.uri, e.error.display());
    }
    std::string operator()(const InvalidRelativePath& e) const {
      return fmt::format("plugin-relative reference '{}' from '{}' does not name a path inside the package: {}",
                         e.relative, e.from, e.error.display());
    }
  };
  return std::visit(Visitor{}, v);
}

PluginResourceCatalogHandle PluginResourceCatalogV1::empty_handle() {
  static const PluginResourceCatalogHandle empty = std::make_shared<const PluginResourceCatalogV1>();
  return empty;
}

PluginResourceCatalogV1 PluginResourceCatalogV1::rebuild_from_snapshots(
    const PluginResourceCatalogV1* previous, const std::vector<extensions::PluginResourceSnapshot>& snapshots) {
  PluginResourceCatalogV1 out;
  for (const extensions::PluginResourceSnapshot& snapshot : snapshots) {
    if (out.entries_.contains(snapshot.plugin)) continue;
    std::shared_ptr<const extensions::PluginVfsIndexV1> resources = snapshot.vfs;
    if (previous != nullptr) {
      const Entry* before = previous->entry(snapshot.plugin);
      if (before != nullptr && before->package_digest == snapshot.package_digest) resources = before->resources;
    }
    if (!resources) resources = std::make_shared<const extensions::PluginVfsIndexV1>();
    out.entries_.emplace(snapshot.plugin, Entry{std::move(resources), snapshot.package_digest});
  }
  return out;
}

std::vector<std::string> PluginResourceCatalogV1::plugins() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

std::optional<core::PluginPackageDigestV1> PluginResourceCatalogV1::package_digest(std::string_view plugin) const {
  const Entry* e = entry(plugin);
  if (e == nullptr) return std::nullopt;
  return e->package_digest;
}

const PluginResourceCatalogV1::Entry* PluginResourceCatalogV1::entry(std::string_view plugin) const {
  auto it = entries_.find(plugin);
  return it == entries_.end() ? nullptr : &it->second;
}

namespace {

std::expected<PluginResourceText, PluginResourceSourceError> read_entry(const PluginResourceCatalogV1::Entry& entry,
                                                                        std::string_view plugin,
                                                                        const core::PluginVirtualPathV1& path,
                                                                        const std::string& uri) {
  std::optional<std::string_view> bytes = entry.resources->get(path.as_str());
  if (!bytes) {
    return std::unexpected(
        PluginResourceSourceError{PluginResourceSourceError::UnknownResource{uri, std::string(plugin)}});
  }
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(PluginResourceSourceError{PluginResourceSourceError::NonUtf8{uri}});
  }
  return PluginResourceText{std::string(*bytes), PluginResourceOrigin{std::string(plugin), path, entry.package_digest}};
}

}  // namespace

std::expected<PluginResourceText, PluginResourceSourceError> PluginResourceCatalogV1::read_text_at(
    std::string_view plugin, const core::PluginVirtualPathV1& path) const {
  std::string label = plugin_resource_label(plugin, path.as_str());
  const Entry* e = entry(plugin);
  if (e == nullptr) {
    return std::unexpected(
        PluginResourceSourceError{PluginResourceSourceError::UnknownPlugin{std::move(label), std::string(plugin)}});
  }
  return read_entry(*e, plugin, path, label);
}

std::expected<PluginResourceText, PluginResourceSourceError> PluginResourceCatalogV1::read_text_with_origin(
    const core::PluginResourceUriV1& uri) const {
  std::string text = uri.display();
  const Entry* e = entry(uri.plugin.as_str());
  if (e == nullptr) {
    return std::unexpected(
        PluginResourceSourceError{PluginResourceSourceError::UnknownPlugin{text, uri.plugin.as_str()}});
  }
  auto path = core::PluginVirtualPathV1::make(std::string(core::as_str(uri.kind)) + "/" + uri.path.as_str());
  if (!path) {
    return std::unexpected(PluginResourceSourceError{PluginResourceSourceError::InvalidUri{
        text, core::PluginResourceUriError{core::PluginResourceUriError::Kind::InvalidPath, path.error()}}});
  }
  return read_entry(*e, uri.plugin.as_str(), *path, text);
}

std::expected<core::PluginVirtualPathV1, PluginResourceSourceError> resolve_plugin_relative_path(
    const PluginResourceOrigin& from, std::string_view target) {
  auto fail = [&](core::PluginVirtualPathError error) {
    return std::unexpected(PluginResourceSourceError{PluginResourceSourceError::InvalidRelativePath{
        error, std::string(target), plugin_resource_label(from.plugin_name, from.virtual_path.as_str())}});
  };
  if (target.empty()) return fail({core::PluginVirtualPathError::Kind::Empty});
  if (target.front() == '/') return fail({core::PluginVirtualPathError::Kind::LeadingSlash});
  const std::string& base = from.virtual_path.as_str();
  const std::size_t slash = base.rfind('/');
  const std::string joined =
      (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + std::string(target);
  // "." and ".." are steps within the package; only the result is checked as a package path.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (true) {
    const std::size_t next = rest.find('/');
    const std::string_view part = rest.substr(0, next);
    if (part == "..") {
      if (parts.empty()) return fail({core::PluginVirtualPathError::Kind::ParentDirectory});
      parts.pop_back();
    } else if (part != ".") {
      parts.push_back(part);
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  std::string normal;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) normal += '/';
    normal += parts[i];
  }
  auto path = core::PluginVirtualPathV1::make(normal);
  if (!path) return fail(path.error());
  return *path;
}

std::string expand_plugin_definition_local_resources(std::string_view text, const PluginResourceOrigin& origin,
                                                     const PluginResourceCatalogV1& catalog, bool escape_braces) {
  // The catalog outlives the call; the view borrows it.
  const CatalogResources view(PluginResourceCatalogHandle(PluginResourceCatalogHandle(), &catalog));
  return templating::expand_plugin_local_resource_refs(
      text, services::PluginOrigin{origin.plugin_name, origin.package_digest.to_hex_string(), origin.virtual_path.as_str()},
      view, escape_braces);
}

services::DefinitionOrigin::Plugin definition_origin_of(const PluginResourceOrigin& origin) {
  return services::DefinitionOrigin::Plugin{origin.plugin_name, origin.package_digest.to_hex_string(),
                                            origin.virtual_path.as_str()};
}

namespace {

services::PluginOrigin service_origin(const PluginResourceOrigin& origin) {
  return services::PluginOrigin{origin.plugin_name, origin.package_digest.to_hex_string(),
                                origin.virtual_path.as_str()};
}

}  // namespace

std::expected<services::PluginText, std::string> CatalogResources::read_text_with_origin(
    const core::PluginResourceUriV1& uri) const {
  auto read = catalog_->read_text_with_origin(uri);
  if (!read) return std::unexpected(read.error().display());
  return services::PluginText{std::move(read->text), service_origin(read->origin)};
}

std::expected<services::PluginOrigin, std::string> CatalogResources::resolve_relative(const services::PluginOrigin& from,
                                                                                      std::string_view relative) const {
  auto base = core::PluginVirtualPathV1::make(from.virtual_path);
  if (!base) return std::unexpected("invalid plugin resource path '" + from.virtual_path + "': " + base.error().display());
  PluginResourceOrigin origin{from.plugin, *base, {}};
  auto path = resolve_plugin_relative_path(origin, relative);
  if (!path) return std::unexpected(path.error().display());
  services::PluginOrigin out = from;
  out.virtual_path = path->as_str();
  if (auto digest = catalog_->package_digest(from.plugin)) out.package_digest = digest->to_hex_string();
  return out;
}

std::expected<std::string, std::string> CatalogResources::read_text_at(const services::PluginOrigin& location) const {
  auto path = core::PluginVirtualPathV1::make(location.virtual_path);
  if (!path) {
    return std::unexpected(fmt::format("plugin resource '{}' is not present in package '{}'",
                                       plugin_resource_label(location.plugin, location.virtual_path), location.plugin));
  }
  auto read = catalog_->read_text_at(location.plugin, *path);
  if (!read) return std::unexpected(read.error().display());
  return std::move(read->text);
}

}  // namespace ow::daemon::plugin_resources
