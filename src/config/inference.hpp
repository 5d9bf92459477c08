// Model references ("name", "provider/model", "default_model:mini", each optionally followed
// by "(effort)"): parsing, alias and name resolution against the configuration, the effort a
// request carries checked against the model's reasoning capability, and the named effort sets.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/effective_config.hpp"
#include "core/options/resolved_selection.hpp"

namespace ow::config {

std::expected<core::InferenceBehavior, std::string> parse_inference_behavior_ref(std::string_view text);

// The model name a tier alias stands for; nothing when the text is no alias or the tier is unset.
std::optional<std::string> resolve_default_model_alias(const Config& config, std::string_view text);
std::string resolve_model_name_or_alias(const Config& config, std::string_view text);
std::expected<std::string, std::string> resolve_model_selection_name(const Config& config, std::string_view name);
std::optional<core::ReasoningEffort> resolve_default_model_effort(const Config& config, std::string_view name);
std::optional<core::ReasoningEffort> tier_effort_for_model(const Config& config, std::string_view model);
std::expected<std::optional<core::ReasoningEffort>, std::string> resolve_reasoning_effort_for_model(
    const ModelConfig& model, const std::optional<core::ReasoningEffort>& requested);

struct ResolvedInferenceBehavior {
  ModelConfig model;
  std::optional<core::ReasoningEffort> reasoning_effort;
};
std::expected<ResolvedInferenceBehavior, std::string> resolve_inference_behavior(const Config& config,
                                                                                 const core::InferenceBehavior& behavior);

bool effort_level_selectable(std::string_view level, bool can_disable);
bool synthetic_disable_option(std::span<const std::string> levels, bool can_disable);

struct ReasoningEffortSet {
  std::string_view name;
  std::string_view label;
  std::string_view default_level;
  std::span<const std::string_view> levels;
};
// The current sets first, then the legacy ones; exact names.
const ReasoningEffortSet* reasoning_effort_set(std::string_view name);
std::span<const ReasoningEffortSet> current_reasoning_effort_sets();

}  // namespace ow::config
