// Prompt sources: the string that names where a definition's text lives (the built-in virtual
// tree, a plugin resource, or a file of the project) turned into the text and its origin, and
// the shipped sub-agent definitions chosen by spice level.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/services/plugin_resource_catalog.hpp"
#include "daemon/services/virtual_tree.hpp"
#include "daemon/templating/composer.hpp"

namespace ow::daemon::templating {

struct PromptSourceError {
  enum class Kind { UnknownShipped, AbsolutePath, UnreadableProjectFile, PluginResource };
  Kind kind = Kind::UnknownShipped;
  std::string source;   // the URI or path
  std::string error;    // the project layer's or the plugin resource's text
  std::string display() const;
  friend bool operator==(const PromptSourceError&, const PromptSourceError&) = default;
};

struct ResolvedSource {
  std::string text;
  // Shipped, plugin, or filesystem; nothing for a project file without a parent directory.
  std::optional<TemplateOrigin> origin;
  std::string shipped_uri;   // for a shipped origin
};

std::vector<std::string> shipped_subagents_at_spice(std::uint8_t spice_level);

std::expected<ResolvedSource, PromptSourceError> resolve_definition_source_with_path(
    std::string_view source, const std::filesystem::path& project_root, const services::VirtualTree& virtual_tree,
    const services::PluginResourceCatalog* plugin_resources);

}  // namespace ow::daemon::templating
