#include "daemon/services/definition_origin.hpp"

namespace ow::daemon::services {

std::optional<FilesystemOrigin> FilesystemOrigin::make(const std::filesystem::path& definition_file) {
  if (!definition_file.has_parent_path()) return std::nullopt;
  return FilesystemOrigin{definition_file, definition_file.parent_path()};
}

boost::json::object definition_origin_json(const DefinitionOrigin& origin) {
  boost::json::object out;
  if (const auto* fs = std::get_if<DefinitionOrigin::Filesystem>(&origin.v)) {
    out["kind"] = "filesystem";
    out["file_path"] = fs->origin.definition_file.string();
    out["base_dir"] = fs->origin.directory.string();
  } else if (const auto* plugin = std::get_if<DefinitionOrigin::Plugin>(&origin.v)) {
    out["kind"] = "plugin";
    out["plugin_name"] = plugin->plugin_name;
    out["package_digest"] = plugin->package_digest;
    out["virtual_path"] = plugin->virtual_path;
  } else {
    out["kind"] = "builtin";
  }
  return out;
}

}  // namespace ow::daemon::services
