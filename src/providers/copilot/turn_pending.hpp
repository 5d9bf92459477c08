// Stand-ins for the turn mapping until it lands.
#pragma once

#include "copilot/error.hpp"
#include "copilot/teardown.hpp"
#include "providers/provider.hpp"

namespace ow::providers::copilot {

ProviderError map_copilot_error(const ow::copilot::CopilotError& error, const ow::copilot::AttemptRecord* attempt);
Task<void> warn_if_teardown_unclean(ow::copilot::TeardownWatch watch);

}  // namespace ow::providers::copilot

#include "copilot/client.hpp"
#include "copilot/inference_input.hpp"
#include "copilot/options.hpp"

#include <boost/json/object.hpp>

#include <filesystem>

namespace ow::providers::copilot {

struct PendingPreparedTurn {
  std::vector<boost::json::object> import_events;
  std::optional<ow::copilot::InferenceInput> trigger_input;
  std::vector<ow::copilot::ToolSpec> tools;
  bool offers_tools = false;
};
std::expected<PendingPreparedTurn, ProviderError> pending_prepare_turn(const TurnRequest& request);
std::expected<std::shared_ptr<const std::filesystem::path>, ProviderError> pending_working_directory();

}  // namespace ow::providers::copilot
