#include "daemon/templating/prompt_sources.hpp"

#include <array>

#include <fmt/format.h>

#include "core/catalog/plugin.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::templating {

namespace {

struct ShippedSubagent {
  std::string_view uri;
  std::uint8_t lowest_spice;
};

constexpr std::array<ShippedSubagent, 6> kShippedSubagents = {{
    {"ostrawind://subagents/researcher.md", 1},
    {"ostrawind://subagents/general-purpose.md", 0},
    {"ostrawind://subagents/general-purpose-mini.md", 0},
    {"ostrawind://subagents/plan-reviewer.md", 1},
    {"ostrawind://subagents/vozovurudad-editor.md", 2},
    {"ostrawind://subagents/content-structure-reviewer.md", 2},
}};

}  // namespace

std::string PromptSourceError::display() const {
  switch (kind) {
    case Kind::UnknownShipped: return fmt::format("unknown shipped prompt source '{}'", source);
    case Kind::AbsolutePath: return "absolute prompt source paths are not supported: " + source;
    case Kind::UnreadableProjectFile: return fmt::format("prompt source '{}' is not readable inside the project: {}", source, error);
    case Kind::PluginResource: return error;
  }
  return {};
}

std::vector<std::string> shipped_subagents_at_spice(std::uint8_t spice_level) {
  std::vector<std::string> out;
  for (const ShippedSubagent& s : kShippedSubagents) {
    if (s.lowest_spice <= spice_level) out.emplace_back(s.uri);
  }
  return out;
}

std::expected<ResolvedSource, PromptSourceError> resolve_definition_source_with_path(
    std::string_view source, const std::filesystem::path& project_root, const services::VirtualTree& virtual_tree,
    const services::PluginResourceCatalog* plugin_resources) {
  const std::string text(source);
  using Kind = PromptSourceError::Kind;
  if (source.starts_with("plugin+")) {
    auto uri = core::PluginResourceUriV1::parse(source);
    if (!uri) return std::unexpected(PromptSourceError{Kind::PluginResource, text, uri.error().display()});
    if (plugin_resources == nullptr) {
      return std::unexpected(PromptSourceError{Kind::PluginResource, text, "plugin resources are not available"});
    }
    auto read = plugin_resources->read_text_with_origin(*uri);
    if (!read) return std::unexpected(PromptSourceError{Kind::PluginResource, text, read.error()});
    return ResolvedSource{std::move(read->text), TemplateOrigin{std::move(read->origin)}, {}};
  }
  if (source.starts_with("ostrawind://")) {
    auto read = virtual_tree.read_uri(source);
    if (!read) return std::unexpected(PromptSourceError{Kind::UnknownShipped, text, {}});
    return ResolvedSource{std::move(*read), TemplateOrigin{ShippedOrigin{}}, text};
  }
  if (source.starts_with('/')) return std::unexpected(PromptSourceError{Kind::AbsolutePath, text, {}});
  auto resolved = project_fs::resolve_existing_path(project_root, source);
  if (!resolved) return std::unexpected(PromptSourceError{Kind::UnreadableProjectFile, text, resolved.error().display()});
  auto content = project_fs::read_to_string(project_root, source);
  if (!content) return std::unexpected(PromptSourceError{Kind::UnreadableProjectFile, text, content.error().display()});
  std::optional<TemplateOrigin> origin;
  if (auto fs_origin = FilesystemOrigin::make(*resolved)) origin = TemplateOrigin{std::move(*fs_origin)};
  return ResolvedSource{std::move(*content), std::move(origin), {}};
}

}  // namespace ow::daemon::templating
