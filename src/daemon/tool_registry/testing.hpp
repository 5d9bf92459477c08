// Fakes at the registry's extension interfaces, for tests and benchmarks: a tool that only has a
// definition, an MCP server offering such tools, and plugin registrations.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "daemon/tool_registry/registry.hpp"

namespace ow::daemon::tool_registry::testing {

class FakeTool final : public core::Tool {
 public:
  explicit FakeTool(std::string name, std::string description = "A fake tool.")
      : name_(std::move(name)), description_(std::move(description)) {}
  rt::Task<core::ToolDefinition> definition() const override {
    core::ToolDefinition d;
    d.name = name_;
    d.description = description_;
    d.input_schema = rl::Json(boost::json::object{{"type", "object"}});
    co_return d;
  }
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext&) const override {
    co_return core::ToolOutput{};
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string description_;
};

class FakeMcpServer final : public McpServer {
 public:
  FakeMcpServer(std::string server, std::vector<std::string> tools, McpServerStatus status = {})
      : server_(std::move(server)), tools_(std::move(tools)), status_(std::move(status)) {
    if (!status_.tool_names) status_.tool_names = tools_;
  }
  std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> make_tool_adapters_with_names() const override {
    std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> out;
    for (const std::string& tool : tools_) {
      std::string name = "mcp__" + server_ + "__" + tool;
      out.emplace_back(name, std::make_shared<FakeTool>(name, "MCP tool " + tool));
    }
    return out;
  }
  McpServerStatus status() const override { return status_; }

 private:
  std::string server_;
  std::vector<std::string> tools_;
  McpServerStatus status_;
};

inline PluginToolRegistration plugin_tool(std::string plugin, std::string tool) {
  PluginToolRegistration r{core::PluginNameV1::make(plugin).value(), core::PluginToolNameV1::make(tool).value(),
                           "Plugin tool " + tool, {}};
  std::string name = core::synth_plugin_tool_name(r.plugin, r.tool);
  r.make_tool = [name] { return std::make_shared<FakeTool>(name); };
  return r;
}

}  // namespace ow::daemon::tool_registry::testing
