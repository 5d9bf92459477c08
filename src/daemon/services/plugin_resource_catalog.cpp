#include "daemon/services/plugin_resource_catalog.hpp"


#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"

namespace ow::daemon::services {

std::string plugin_resource_uri_text(const PluginOrigin& origin) {
  return "plugin+" + origin.plugin + "://" + origin.virtual_path;
}

void InMemoryPluginResourceCatalog::add_plugin(std::string plugin, std::string package_digest) {
  plugins_[std::move(plugin)].digest = std::move(package_digest);
}

void InMemoryPluginResourceCatalog::add_file(const std::string& plugin, std::string virtual_path, std::string bytes) {
  plugins_[plugin].files[std::move(virtual_path)] = std::move(bytes);
}

std::expected<PluginText, std::string> InMemoryPluginResourceCatalog::read_text_with_origin(
    const core::PluginResourceUriV1& uri) const {
  PluginOrigin origin;
  origin.plugin = uri.plugin.as_str();
  origin.virtual_path = std::string(core::as_str(uri.kind)) + "/" + uri.path.as_str();
  auto plugin = plugins_.find(origin.plugin);
  if (plugin != plugins_.end()) origin.package_digest = plugin->second.digest;
  auto text = OW_TRY(read_text_at(origin));
  return PluginText{std::move(text), std::move(origin)};
}

std::expected<PluginOrigin, std::string> InMemoryPluginResourceCatalog::resolve_relative(const PluginOrigin& from,
                                                                                         std::string_view relative) const {
  std::string_view base = from.virtual_path;
  std::size_t slash = base.rfind('/');
  std::string joined = (slash == std::string_view::npos ? std::string() : std::string(base.substr(0, slash + 1))) +
                       std::string(relative);
  const core::CanonicalPath canonical(joined);
  if (joined.starts_with('/') || canonical.has_parent_components() || canonical.as_str() == ".") {
    return std::unexpected("plugin resource path escapes the plugin: " + std::string(relative));
  }
  PluginOrigin out = from;
  out.virtual_path = canonical.as_str();
  return out;
}

std::expected<std::string, std::string> InMemoryPluginResourceCatalog::read_text_at(const PluginOrigin& location) const {
  auto plugin = plugins_.find(location.plugin);
  if (plugin == plugins_.end()) return std::unexpected("plugin resource not found: " + plugin_resource_uri_text(location));
  auto file = plugin->second.files.find(location.virtual_path);
  if (file == plugin->second.files.end()) {
    return std::unexpected("plugin resource not found: " + plugin_resource_uri_text(location));
  }
  if (!base::is_valid_utf8(file->second)) {
    return std::unexpected("plugin resource is not valid UTF-8: " + plugin_resource_uri_text(location));
  }
  return file->second;
}

}  // namespace ow::daemon::services
