// web_search: the model's search of the web through the configured hosted search services,
// rotating between them and failing over; the results come back as indented JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "daemon/web_search/search.hpp"

namespace ow::daemon::web_search {

struct WebSearchInput {
  std::string query;
  std::optional<std::uint64_t> max_results;
  friend bool operator==(const WebSearchInput&, const WebSearchInput&) = default;
};
OW_RL_DECLARE(WebSearchInput);

class WebSearchTool final : public core::Tool {
 public:
  explicit WebSearchTool(WebSearchRuntime runtime) : runtime_(std::move(runtime)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  std::optional<std::uint64_t> default_timeout_seconds() const override { return 30; }
  bool is_read_only() const override { return true; }
  bool callable_from_tool_flow() const override { return true; }

 private:
  WebSearchRuntime runtime_;
};

}  // namespace ow::daemon::web_search
