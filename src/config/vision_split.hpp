// Vision models whose dialect carries images only in user messages, not in tool results: the
// `doctor` and `config validate` commands print one line for each. Reports only.
#pragma once

#include <string>
#include <vector>

#include "config/effective_config.hpp"

namespace ow::config {

struct VisionToolResultSplit {
  std::string model;
  std::string provider;
  std::string protocol;   // the protocol's display name
  friend auto operator<=>(const VisionToolResultSplit&, const VisionToolResultSplit&) = default;
};

// Sorted by model, provider, then protocol; a model whose provider is not configured is skipped.
std::vector<VisionToolResultSplit> vision_tool_result_splits(const rl::ordered_map<std::string, ModelConfig>& models,
                                                             const std::vector<ProviderConfig>& providers);
std::vector<VisionToolResultSplit> config_vision_tool_result_splits(const EffectiveConfig& config);
std::string split_warning_line(const VisionToolResultSplit& split);

}  // namespace ow::config
