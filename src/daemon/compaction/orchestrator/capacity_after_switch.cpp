#include "daemon/compaction/orchestrator/capacity_after_switch.hpp"

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "base/log/log.hpp"
#include "compaction_core/token_estimate.hpp"
#include "core/tool/tool.hpp"
#include "daemon/compaction/orchestrator/admission.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/provider_health/served_model.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::compaction::model_switch_capacity";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_compactable(const core::Message& message) {
  return std::holds_alternative<core::Message::User>(message.value) ||
         std::holds_alternative<core::Message::Assistant>(message.value) ||
         std::holds_alternative<core::Message::ToolResult>(message.value) ||
         std::holds_alternative<core::Message::Notification>(message.value);
}

}  // namespace

bool has_compactable_history(std::span<const core::Message> history) {
  const std::size_t start = compaction_core::provider_visibility_start(history);
  for (std::size_t i = start; i < history.size(); ++i)
    if (is_compactable(history[i])) return true;
  return false;
}

std::uint64_t switch_capacity_estimate(std::span<const core::Message> history,
                                       std::span<const core::ToolDefinition> tools, config::ModelVariant variant) {
  std::uint64_t tool_tokens = 0;
  for (const core::ToolDefinition& tool : tools)
    tool_tokens = saturating_add(tool_tokens, compaction_core::estimate_tool_definition_tokens(tool, variant));
  return saturating_add(saturating_add(compaction_core::estimate_history_tokens(history, variant), tool_tokens),
                        kSwitchCapacityAllowance);
}

SwitchCapacityVerdict decide_switch_capacity(std::optional<std::uint32_t> effective_input_limit,
                                             std::uint64_t estimated_input_tokens, bool has_compactable) {
  if (!effective_input_limit) return SwitchCapacityVerdict::no_limit;
  if (estimated_input_tokens <= *effective_input_limit) return SwitchCapacityVerdict::fits;
  return has_compactable ? SwitchCapacityVerdict::compact : SwitchCapacityVerdict::nothing_to_compact;
}

rt::Task<void> ensure_model_capacity_after_switch(std::shared_ptr<state::AppState> app, config::ModelConfig model,
                                                  std::optional<std::uint64_t> measured_input_tokens) {
  const std::optional<core::ReasoningEffort> effort = app->models.reasoning_effort.get();
  const provider_health::served_model::EffectiveLimits limits = provider_health::served_model::resolve(
      app->provider_runtime.served_model, model.name, effort, model.context_window, model.max_output_tokens_per_turn);
  const std::optional<std::uint32_t> limit = policy::effective_input_limit(limits.context_window, limits.output_reserve);
  if (!limit) {
    OW_LOG_DEBUG(kTarget, "skipping model-switch capacity check without a context window", {"model", model.name});
    co_return;
  }

  const bool compactable = app->session.session_history.messages->with(
      [](const history::HistoryLog& log) { return has_compactable_history(log.messages()); });

  std::uint64_t estimate = 0;
  if (measured_input_tokens) {
    estimate = *measured_input_tokens;
  } else {
    const std::vector<core::Message> history =
        app->session.session_history.messages->with([](const history::HistoryLog& log) { return log.messages(); });
    // Definitions one after another: an adapter's may wait on its owner.
    const std::shared_ptr<const core::ToolMap> registry = app->services.tool_registry.load();
    std::vector<core::ToolDefinition> tools;
    if (registry) {
      tools.reserve(registry->size());
      for (const auto& [name, tool] : *registry) {
        if (!tool) continue;
        tools.push_back(co_await tool->definition());
      }
    }
    estimate = switch_capacity_estimate(history, tools, model.variant);
  }

  OW_LOG_INFO(kTarget, "checked model-switch context capacity", {"event", "model_switch.capacity_check"},
              {"model", model.name}, {"estimated_input_tokens", estimate}, {"effective_input_limit", *limit},
              {"has_compactable_history", compactable});

  switch (decide_switch_capacity(limit, estimate, compactable)) {
    case SwitchCapacityVerdict::no_limit:
    case SwitchCapacityVerdict::fits: co_return;
    case SwitchCapacityVerdict::nothing_to_compact:
      OW_LOG_DEBUG(kTarget, "model-switch context exceeds limit but has no compactable history", {"model", model.name},
                   {"estimated_input_tokens", estimate}, {"effective_input_limit", *limit});
      co_return;
    case SwitchCapacityVerdict::compact: break;
  }

  OW_LOG_WARN(kTarget, "model-switch context exceeds effective input limit; starting one capacity compaction",
              {"model", model.name}, {"estimated_input_tokens", estimate}, {"effective_input_limit", *limit});
  std::optional<std::string> no_note;
  auto outcome = co_await run_compaction_with_held_slot(app, std::move(no_note), core::CompactionReason::model_switch);
  if (!outcome)
    OW_LOG_WARN(kTarget, "model-switch capacity compaction did not complete", {"error", outcome.error().debug()},
                {"model", model.name});
}

}  // namespace ow::daemon::compaction
