// A tool a loaded plugin declares, offered to the model as plugin__<plugin>__<tool>. A call
// runs the plugin's export of the tool's name with the model's input as compact JSON, under a
// 30 s limit and the turn's cancellation, and reads the guest's answer as an envelope:
// {"ok":true,"data":...} or {"ok":false,"error":"..."}. Anything else is an error result.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/catalog/plugin.hpp"
#include "core/tool/tool.hpp"

namespace ow::extensions {

class PluginInstanceManager;

inline constexpr std::uint64_t kPluginToolTimeoutSeconds = 30;

// The tool result of a guest's output bytes.
core::ToolOutput plugin_tool_output_from_envelope(std::string_view output);

class PluginTool final : public core::Tool {
 public:
  PluginTool(core::PluginNameV1 plugin, core::PluginToolNameV1 tool, std::string description,
             boost::json::value input_schema, std::shared_ptr<PluginInstanceManager> manager)
      : plugin_(std::move(plugin)),
        tool_(std::move(tool)),
        description_(std::move(description)),
        input_schema_(std::move(input_schema)),
        manager_(std::move(manager)) {}

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;

  bool bypasses_input_validation() const override { return true; }
  std::optional<std::uint64_t> default_timeout_seconds() const override { return kPluginToolTimeoutSeconds; }
  bool manages_own_deadline() const override { return true; }
  core::ToolCancellationMode cancellation_mode() const override { return core::ToolCancellationMode::Plugin; }

  // The definition without a task, for callers that are not asynchronous.
  core::ToolDefinition definition_now() const;

 private:
  core::PluginNameV1 plugin_;
  core::PluginToolNameV1 tool_;
  std::string description_;
  boost::json::value input_schema_;
  std::shared_ptr<PluginInstanceManager> manager_;
};

}  // namespace ow::extensions
