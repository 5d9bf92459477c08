// `tool_flow`: the model's tool that runs a short script which calls an approved set of the
// session's other tools and returns one compact JSON document.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/digest.hpp"
#include "config/daemon.hpp"
#include "core/tool/tool.hpp"
#include "daemon/tool_flow/boundary.hpp"
#include "daemon/tool_flow/catalog.hpp"
#include "daemon/tool_flow/dispatch.hpp"
#include "daemon/tool_flow/review.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tool_flow {

struct ToolFlowInput {
  std::string code;
  std::string name;
  std::vector<std::string> tools;
  bool background = false;
  std::optional<std::uint64_t> timeout_seconds;
};

struct FlowPreparation {
  ToolFlowInput input;
  std::shared_ptr<const CallableCatalog> catalog;
  std::vector<Binding> bindings;
  RunLimits limits;
  std::string review_text;
  NestedPolicySnapshot policy;
  std::vector<std::string> canonical_names;
  base::Blake3Digest key{};
};

class ToolFlowTool final : public core::Tool {
 public:
  explicit ToolFlowTool(std::weak_ptr<state::AppState> app) : app_(std::move(app)) {}

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  rt::Task<std::optional<core::ToolOutput>> preflight(boost::json::value input, std::string tool_name_prefix) const override;
  bool excluded_from_subagents() const override { return true; }
  std::optional<std::uint64_t> default_timeout_seconds() const override { return 1200; }
  bool is_self_managed_job_tool() const override { return true; }
  bool manages_own_deadline() const override { return true; }
  bool supports_manual_backgrounding() const override { return true; }
  core::ToolCancellationMode cancellation_mode() const override { return core::ToolCancellationMode::Propagating; }
  bool propagates_turn_cancellation() const override { return true; }

  static std::expected<ToolFlowInput, core::ToolOutput> parse_input(const boost::json::value& input,
                                                                    std::string_view prefix = {});
  static RunLimits limits(const ToolFlowInput& input, std::uint64_t max_timeout_seconds, std::uint64_t max_calls);
  static std::vector<Binding> bindings(const CallableCatalog& catalog);

  // Entries waiting for their execute; for tests.
  std::size_t cached_preparations() const;

 private:
  rt::Task<std::expected<FlowPreparation, core::ToolOutput>> prepare(boost::json::value input, std::string prefix) const;

  std::weak_ptr<state::AppState> app_;
  mutable std::mutex cache_mutex_;
  mutable std::map<base::Blake3Digest, FlowPreparation> cache_;
};

// Runs a prepared flow in the foreground: the tool's output, with the nested calls' deltas on
// success.
rt::Task<core::ToolOutput> run_prepared_flow(std::shared_ptr<const FlowPreparation> preparation,
                                             std::shared_ptr<const core::ToolContext> context,
                                             std::optional<WorkerCommand> command = std::nullopt);

}  // namespace ow::daemon::tool_flow
