#include "config/inference.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

constexpr std::string_view kTierPrefix = "default_model:";

bool has_paren(std::string_view s) { return s.find_first_of("()") != std::string_view::npos; }

const std::string* set_text(const std::optional<std::string>& s) { return s && !s->empty() ? &*s : nullptr; }

}  // namespace

std::expected<core::InferenceBehavior, std::string> parse_inference_behavior_ref(std::string_view text) {
  const std::string_view t = base::trim_unicode_whitespace(text);
  if (t.empty()) return std::unexpected("model reference must not be empty");
  const std::string shown = core::debug_quote(t);
  if (t.ends_with(')')) {
    std::size_t open = t.rfind('(');
    if (open == std::string_view::npos) return std::unexpected("invalid reasoning suffix in model reference " + shown);
    std::string_view name = base::trim_unicode_whitespace(t.substr(0, open));
    std::string_view effort = base::trim_unicode_whitespace(t.substr(open + 1, t.size() - open - 2));
    if (name.empty()) return std::unexpected("model reference must include a model name before the effort suffix");
    if (effort.empty()) return std::unexpected("model reference " + shown + " has an empty reasoning effort");
    if (has_paren(name) || has_paren(effort))
      return std::unexpected("model reference " + shown + " has a nested reasoning suffix");
    auto parsed = OW_TRY(core::ReasoningEffort::from_str(effort));
    return core::InferenceBehavior{std::string(name), std::move(parsed)};
  }
  if (has_paren(t)) return std::unexpected("invalid reasoning suffix in model reference " + shown);
  return core::InferenceBehavior::make(t);
}

std::optional<std::string> resolve_default_model_alias(const Config& config, std::string_view text) {
  if (!text.starts_with(kTierPrefix)) return std::nullopt;
  const std::string_view tier = text.substr(kTierPrefix.size());
  const std::string* full = config.default_model.empty() ? nullptr : &config.default_model;
  const std::string* mini = set_text(config.default_small_model);
  const std::string* nano = set_text(config.default_nano_model);
  const std::string* chosen = nullptr;
  if (tier == "full") {
    chosen = full;
  } else if (tier == "mini") {
    chosen = mini ? mini : full;
  } else if (tier == "nano") {
    chosen = nano ? nano : mini ? mini : full;
  }
  if (!chosen) return std::nullopt;
  return *chosen;
}

std::string resolve_model_name_or_alias(const Config& config, std::string_view text) {
  if (auto alias = resolve_default_model_alias(config, text)) return *alias;
  return std::string(text);
}

std::expected<std::string, std::string> resolve_model_selection_name(const Config& config, std::string_view name) {
  std::string resolved = resolve_model_name_or_alias(config, name);
  if (config.models.contains(resolved)) return resolved;
  const std::string shown = core::debug_quote(name);
  if (std::size_t slash = name.find('/'); slash != std::string_view::npos) {
    std::string_view provider = name.substr(0, slash);
    std::string_view model = name.substr(slash + 1);
    std::vector<std::string> matches;
    for (const auto& [key, m] : config.models)
      if (m.provider == provider && m.provider_name == model) matches.push_back(key);
    if (matches.size() == 1) return matches.front();
    if (matches.size() > 1) return std::unexpected("model display label " + shown + " matches multiple configured models");
  }
  return std::unexpected("model " + shown + " is not configured");
}

std::optional<core::ReasoningEffort> resolve_default_model_effort(const Config& config, std::string_view name) {
  if (!name.starts_with(kTierPrefix)) return std::nullopt;
  const std::string_view tier = name.substr(kTierPrefix.size());
  if (tier == "full") return config.default_reasoning_effort;
  if (tier == "mini") return config.default_small_reasoning_effort;
  if (tier == "nano") {
    if (set_text(config.default_nano_model)) return config.default_nano_reasoning_effort;
    if (set_text(config.default_small_model)) return config.default_small_reasoning_effort;
    return config.default_reasoning_effort;
  }
  return std::nullopt;
}

std::optional<core::ReasoningEffort> tier_effort_for_model(const Config& config, std::string_view model) {
  if (config.default_model == model) return config.default_reasoning_effort;
  if (config.default_small_model == model) return config.default_small_reasoning_effort;
  if (config.default_nano_model == model) return config.default_nano_reasoning_effort;
  return std::nullopt;
}

bool effort_level_selectable(std::string_view level, bool can_disable) { return can_disable || level != "none"; }

bool synthetic_disable_option(std::span<const std::string> levels, bool can_disable) {
  return can_disable && std::ranges::find(levels, "none") == levels.end();
}

std::expected<std::optional<core::ReasoningEffort>, std::string> resolve_reasoning_effort_for_model(
    const ModelConfig& model, const std::optional<core::ReasoningEffort>& requested) {
  const std::string name = core::debug_quote(model.name);
  if (!model.reasoning || model.reasoning->is_no_reasoning()) return std::optional<core::ReasoningEffort>{};
  if (const auto* t = model.reasoning->thinking()) {
    if (!requested || requested->is_thinking_level()) return std::optional(core::ReasoningEffort::thinking());
    if (requested->is_none_level()) {
      if (t->can_disable) return requested;
      return std::unexpected("model " + name + " does not support disabling thinking");
    }
    return std::unexpected("model " + name + " does not support effort selection (requested " +
                           core::debug_quote(requested->as_str()) + ")");
  }
  const auto& e = *model.reasoning->effort();
  core::ReasoningEffort candidate;
  if (requested) {
    candidate = *requested;
  } else if (e.default_level && std::ranges::find(e.levels, *e.default_level) != e.levels.end()) {
    candidate = core::ReasoningEffort::from_wire(*e.default_level);
  } else if (std::ranges::find(e.levels, "medium") != e.levels.end() || e.levels.empty()) {
    candidate = core::ReasoningEffort::medium();
  } else {
    candidate = core::ReasoningEffort::from_wire(e.levels.front());
  }
  if (candidate.is_thinking_level()) return std::optional(candidate);
  if (candidate.is_none_level()) {
    if (e.can_disable) return std::optional(candidate);
    return std::unexpected("model " + name + " does not support disabling reasoning");
  }
  if (std::ranges::find(e.levels, candidate.as_str()) != e.levels.end()) return std::optional(candidate);
  std::string valid;
  for (const auto& level : e.levels) valid += (valid.empty() ? "" : ", ") + level;
  if (synthetic_disable_option(e.levels, e.can_disable)) valid += valid.empty() ? "none" : ", none";
  return std::unexpected("model " + name + " does not support reasoning effort " + core::debug_quote(candidate.as_str()) +
                         "; valid efforts: " + valid);
}

std::expected<ResolvedInferenceBehavior, std::string> resolve_inference_behavior(const Config& config,
                                                                                 const core::InferenceBehavior& behavior) {
  auto key = OW_TRY(resolve_model_selection_name(config, behavior.model));
  auto it = config.models.find(key);
  if (it == config.models.end()) return std::unexpected("model " + core::debug_quote(behavior.model) + " is not configured");
  std::optional<core::ReasoningEffort> requested = behavior.reasoning_effort;
  if (!requested) requested = resolve_default_model_effort(config, behavior.model);
  auto effort = OW_TRY(resolve_reasoning_effort_for_model(it->second, requested));
  return ResolvedInferenceBehavior{it->second, std::move(effort)};
}

}  // namespace ow::config
