// The per-thread state of the render in progress: its context, the sources waiting to be
// compiled, and for system prompts the resource reader, the origin of the template being
// rendered, the transclusion stack and the plugin resources. Internal to templating.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "daemon/services/plugin_resource_catalog.hpp"
#include "daemon/templating/jinja/value.hpp"
#include "daemon/templating/local_resources.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::templating::detail {

using ResourceReader = std::function<std::optional<std::string>(std::string_view uri)>;
using Origin = std::variant<FilesystemOrigin, services::PluginOrigin>;

struct RenderState {
  std::shared_ptr<const TemplateContext> context;
  // Sources waiting for the loader; each outlives its compilation.
  std::unordered_map<std::string, std::string_view> sources;
  // The variables of `variables_for`, converted once per render tree; nested renders of the
  // same context reuse them with a fresh `project_vars` on top.
  const TemplateContext* variables_for = nullptr;
  jinja::Value::Map variables;
  std::optional<ResourceReader> reader;
  std::optional<Origin> origin;
  std::vector<std::string> stack;
  const services::PluginResourceCatalog* plugin_resources = nullptr;
};

RenderState& render_state();

// Resets every slot of this thread's render state when it goes away, whatever happened.
class RenderScope {
 public:
  RenderScope() = default;
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;
  ~RenderScope() { render_state() = RenderState{}; }
};

// Render steps 1 to 8 with `context` as the current context, restoring the previous one after.
std::expected<std::string, TemplateError> render_pipeline(std::string_view source,
                                                          std::shared_ptr<const TemplateContext> context);

// The `transclude` function (a failure becomes the outer render's error).
std::expected<std::string, TemplateError> transclude(std::string_view target);

}  // namespace ow::daemon::templating::detail
