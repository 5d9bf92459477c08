// web_fetch: the model reads one web page as text or markdown, a page of characters at a time;
// redirects come back with their status and destination and are never followed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "daemon/web/fetch.hpp"

namespace ow::daemon::web {

struct WebFetchInput {
  std::string url;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
  std::optional<std::string> extract;
  std::optional<bool> no_cache;
  friend bool operator==(const WebFetchInput&, const WebFetchInput&) = default;
};
OW_RL_DECLARE(WebFetchInput);

inline constexpr std::uint64_t kDefaultPageChars = 12000;
inline constexpr std::uint64_t kMaxPageChars = 20000;

class WebFetchTool final : public core::Tool {
 public:
  explicit WebFetchTool(std::shared_ptr<const WebFetchRuntime> runtime) : runtime_(std::move(runtime)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  std::optional<std::uint64_t> default_timeout_seconds() const override { return 90; }
  bool is_read_only() const override { return true; }
  bool callable_from_tool_flow() const override { return true; }

 private:
  std::shared_ptr<const WebFetchRuntime> runtime_;
};

// A runtime of its own for a registry built without the daemon's shared state: its own trust
// store, client and cache.
std::shared_ptr<const WebFetchRuntime> standalone_web_fetch_runtime(std::shared_ptr<const config::Config> config);

}  // namespace ow::daemon::web
