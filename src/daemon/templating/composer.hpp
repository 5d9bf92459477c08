// The system prompt of a model call: the facet's (or sub-agent's) template rendered with
// transclusion enabled, then the deferred tool section and, when deferred loading was
// downgraded, a note saying so. The two render entry points install the transclusion state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/state/tool_exposure.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"
#include "daemon/services/virtual_tree.hpp"
#include "daemon/templating/local_resources.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::templating {

// A template shipped in the built-in virtual tree.
struct ShippedOrigin {
  friend bool operator==(const ShippedOrigin&, const ShippedOrigin&) = default;
};
using TemplateOrigin = std::variant<FilesystemOrigin, services::PluginOrigin, ShippedOrigin>;

struct SystemPromptInput {
  TemplateContext context;
  core::ToolExposurePlan exposure_plan;
  std::optional<std::string> template_text;
  std::optional<TemplateOrigin> origin;
  const services::PluginResourceCatalog* plugin_resources = nullptr;
  bool deferred_loading_requested = false;
};

inline constexpr std::string_view kDeferredLoadingDowngradeNote =
    "\n\nNote: this provider does not support native deferred tool loading; all facet-allowed tools are exposed "
    "eagerly.";

std::expected<std::string, TemplateError> render_system_prompt_template_with_origin(
    std::string_view template_text, const TemplateContext& context, const std::optional<FilesystemOrigin>& origin,
    const services::VirtualTree& virtual_tree);

std::expected<std::string, TemplateError> render_system_prompt_template_with_plugin_resources(
    std::string_view template_text, const TemplateContext& context, const TemplateOrigin& origin,
    const services::PluginResourceCatalog& plugin_resources, const services::VirtualTree& virtual_tree);

class SystemPromptComposer {
 public:
  explicit SystemPromptComposer(const services::VirtualTree& virtual_tree) : virtual_tree_(virtual_tree) {}
  // Only the template render can fail.
  std::expected<std::string, TemplateError> compose(const SystemPromptInput& input) const;

 private:
  const services::VirtualTree& virtual_tree_;
};

}  // namespace ow::daemon::templating
