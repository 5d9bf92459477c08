#include "extensions/plugin_tool.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "extensions/plugin_invocation.hpp"

namespace ow::extensions {

core::ToolOutput plugin_tool_output_from_envelope(std::string_view output) {
  boost::system::error_code parse_error;
  boost::json::value envelope = boost::json::parse(output, parse_error);
  if (parse_error) return core::ToolOutput::error("plugin tool output is not valid JSON: " + parse_error.message());
  const boost::json::object* object = envelope.if_object();
  if (!object) return core::ToolOutput::error("plugin tool output envelope must be a JSON object");
  const boost::json::value* ok = object->if_contains("ok");
  if (!ok || !ok->is_bool()) {
    return core::ToolOutput::error(
        "plugin tool output envelope must carry a boolean ok field; refusing to surface guest data as a success");
  }
  if (ok->get_bool()) {
    const boost::json::value* data = object->if_contains("data");
    if (!data || data->is_null()) return core::ToolOutput::success("");
    if (data->is_string()) return core::ToolOutput::success(std::string(data->get_string()));
    try {
      return core::ToolOutput::success(boost::json::serialize(*data));
    } catch (...) {
      return core::ToolOutput::error("plugin tool success data could not be serialized");
    }
  }
  const boost::json::value* error = object->if_contains("error");
  if (error && error->is_string()) return core::ToolOutput::error(std::string(error->get_string()));
  return core::ToolOutput::error(
      "plugin tool error envelope must carry a string error field; refusing to surface guest data as an error "
      "message");
}

core::ToolDefinition PluginTool::definition_now() const {
  core::ToolDefinition definition;
  definition.name = core::synth_plugin_tool_name(plugin_, tool_);
  definition.description = description_;
  definition.input_schema = input_schema_;
  return definition;
}

rt::Task<core::ToolDefinition> PluginTool::definition() const { co_return definition_now(); }

rt::Task<core::ToolOutput> PluginTool::execute(boost::json::value input, const core::ToolContext& context) const {
  std::string text;
  try {
    text = boost::json::serialize(input);
  } catch (const std::exception& error) {
    co_return core::ToolOutput::error(std::string("input serialize failed: ") + error.what());
  }
  PluginInvokeRequest request;
  request.plugin = plugin_.as_str();
  request.export_name = tool_.as_str();
  request.input = std::move(text);
  request.timeout = std::chrono::seconds(kPluginToolTimeoutSeconds);
  request.turn_cancel = context.cancel_signal;
  auto receipt = manager_->invoke(std::move(request));
  if (!receipt) co_return core::ToolOutput::error(receipt.error().display());
  auto waiting = receipt->wait();
  PluginCallResult result = co_await std::move(waiting);
  if (!result) co_return core::ToolOutput::error(result.error().display());
  co_return plugin_tool_output_from_envelope(*result);
}

}  // namespace ow::extensions
