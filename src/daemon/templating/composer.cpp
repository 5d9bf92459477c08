#include "daemon/templating/composer.hpp"

#include "core/tool/tool_output.hpp"
#include "daemon/templating/render_state.hpp"

namespace ow::daemon::templating {

namespace {

std::expected<std::string, TemplateError> render_installed(std::string_view template_text, const TemplateContext& context,
                                                           std::optional<detail::Origin> origin,
                                                           const services::PluginResourceCatalog* plugin_resources,
                                                           const services::VirtualTree& virtual_tree) {
  detail::RenderScope scope;
  detail::RenderState& state = detail::render_state();
  state.plugin_resources = plugin_resources;
  state.stack.clear();
  state.origin = std::move(origin);
  state.reader = [&virtual_tree](std::string_view uri) -> std::optional<std::string> {
    auto text = virtual_tree.read_uri(uri);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  return detail::render_pipeline(template_text, std::make_shared<const TemplateContext>(context));
}

// "\n\n" only after a non-empty prompt; the section's leading line breaks are dropped.
void append_section(std::string& prompt, std::string_view section) {
  while (!section.empty() && (section.front() == '\n' || section.front() == '\r')) section.remove_prefix(1);
  if (!prompt.empty()) prompt += "\n\n";
  prompt += section;
}

}  // namespace

std::expected<std::string, TemplateError> render_system_prompt_template_with_origin(
    std::string_view template_text, const TemplateContext& context, const std::optional<FilesystemOrigin>& origin,
    const services::VirtualTree& virtual_tree) {
  std::optional<detail::Origin> installed;
  if (origin) installed = detail::Origin{*origin};
  return render_installed(template_text, context, std::move(installed), nullptr, virtual_tree);
}

std::expected<std::string, TemplateError> render_system_prompt_template_with_plugin_resources(
    std::string_view template_text, const TemplateContext& context, const TemplateOrigin& origin,
    const services::PluginResourceCatalog& plugin_resources, const services::VirtualTree& virtual_tree) {
  std::optional<detail::Origin> installed;
  if (const auto* fs = std::get_if<FilesystemOrigin>(&origin)) installed = detail::Origin{*fs};
  if (const auto* plugin = std::get_if<services::PluginOrigin>(&origin)) installed = detail::Origin{*plugin};
  return render_installed(template_text, context, std::move(installed), &plugin_resources, virtual_tree);
}

std::expected<std::string, TemplateError> SystemPromptComposer::compose(const SystemPromptInput& input) const {
  std::string prompt;
  if (input.template_text) {
    std::expected<std::string, TemplateError> rendered;
    const FilesystemOrigin* fs_origin = input.origin ? std::get_if<FilesystemOrigin>(&*input.origin) : nullptr;
    if (input.origin && input.plugin_resources != nullptr) {
      if (std::holds_alternative<services::PluginOrigin>(*input.origin)) {
        rendered = render_system_prompt_template_with_plugin_resources(*input.template_text, input.context, *input.origin,
                                                                       *input.plugin_resources, virtual_tree_);
      } else {
        rendered = render_system_prompt_template_with_origin(
            *input.template_text, input.context,
            fs_origin ? std::optional<FilesystemOrigin>(*fs_origin) : std::nullopt, virtual_tree_);
      }
    } else {
      rendered = render_system_prompt_template_with_origin(
          *input.template_text, input.context, fs_origin ? std::optional<FilesystemOrigin>(*fs_origin) : std::nullopt,
          virtual_tree_);
    }
    if (!rendered) return std::unexpected(rendered.error());
    if (!rendered->empty()) append_section(prompt, *rendered);
  }
  const std::string& prefix = input.context.tool_name_prefix;
  if (!input.exposure_plan.deferred_catalog.empty()) {
    std::string section = "## Deferred Tools\n\n";
    for (const core::ToolCatalogEntry& entry : input.exposure_plan.deferred_catalog) {
      section += "- " + core::tool_display_name(prefix, entry.name) + ": " + entry.description + "\n";
    }
    section += "\nThese tools are available via `" + core::tool_display_name(prefix, "tool_search") +
               "` \u2014 query them by capability to reveal their full schema.";
    append_section(prompt, section);
  }
  if (input.exposure_plan.provider_capability_mode != core::ToolLoading::NativeDeferred &&
      input.deferred_loading_requested) {
    append_section(prompt, kDeferredLoadingDowngradeNote);
  }
  return prompt;
}

}  // namespace ow::daemon::templating
