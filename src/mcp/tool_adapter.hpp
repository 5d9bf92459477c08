// One tool of one MCP server as a model-visible tool: its definition with a per-call time-out
// parameter, the call forwarded to the server's live session under a bounded wait, and the
// answer turned into a tool output with strict limits on images.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tool/tool.hpp"
#include "mcp/server_handle.hpp"

namespace ow::mcp {

inline constexpr std::size_t kMaxImagesPerResult = 20;
inline constexpr std::uint64_t kMaxImageBytes = 5000000;
inline constexpr std::uint64_t kMaxResultImageBytes = 20000000;

// 0: the first image goes to the model; 1: every image is saved and listed; 2: like 1, and the
// model is told that it cannot see images.
int image_result_mode(core::ImageCapability capability);

// (length / 4) * 3 minus the trailing "=" (at most 2), never below 0.
std::uint64_t encoded_image_decoded_len(std::string_view base64);

// The tool output of one tools/call result.
rt::Task<core::ToolOutput> map_call_result(boost::json::value result, int mode,
                                           std::shared_ptr<core::ToolResultImagePersistence> persistence);

class McpToolAdapter final : public core::Tool {
 public:
  McpToolAdapter(core::ToolDefinition entry, std::shared_ptr<McpServerHandle> handle)
      : raw_name_(entry.name), entry_(std::move(entry)), handle_(std::move(handle)) {}

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  std::optional<std::uint64_t> default_timeout_seconds() const override { return handle_->default_timeout_seconds(); }
  bool callable_from_tool_flow() const override { return true; }
  // The server owns its schema and judges the input itself: its own error is the model's answer.
  bool bypasses_input_validation() const override { return true; }

  // The definition as the model sees it (synchronous form of definition()).
  core::ToolDefinition model_definition() const;

 private:
  std::string raw_name_;
  core::ToolDefinition entry_;
  std::shared_ptr<McpServerHandle> handle_;
};

// (synthetic name, adapter) for every unblocked catalog entry, in catalog order.
std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> make_tool_adapters_with_names(
    const std::shared_ptr<McpServerHandle>& handle);

}  // namespace ow::mcp
