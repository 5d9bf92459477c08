// The model's view of MCP resources: mcp_list_resources lists them per server (or for one
// server), mcp_read_resource reads one URI from one server. Both read one snapshot of the
// session's server handles per call and never start or stop a server. Answers are compact JSON.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/tool/tool.hpp"
#include "mcp/server_handle.hpp"

namespace ow::daemon::tools {

using McpHandleSnapshot = std::shared_ptr<const std::map<std::string, std::shared_ptr<mcp::McpServerHandle>, std::less<>>>;
// The current handles by configured server name; null or empty when there are none.
using McpHandleSource = std::function<McpHandleSnapshot()>;

// Blobs larger than this many decoded bytes are reported by size only.
inline constexpr std::size_t kMaxInlineBlobBytes = 1024 * 1024;

class McpListResourcesTool final : public core::Tool {
 public:
  explicit McpListResourcesTool(McpHandleSource handles) : handles_(std::move(handles)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool bypasses_input_validation() const override { return true; }

 private:
  McpHandleSource handles_;
};

class McpReadResourceTool final : public core::Tool {
 public:
  explicit McpReadResourceTool(McpHandleSource handles) : handles_(std::move(handles)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool bypasses_input_validation() const override { return true; }

 private:
  McpHandleSource handles_;
};

}  // namespace ow::daemon::tools
