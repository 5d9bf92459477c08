#include "daemon/compaction/orchestrator/history_prep.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "compaction_core/policy.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/compaction/policy/policy.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kHistoryPrepTarget = "ostrawind_daemon::compaction::orchestrator::history_prep";

std::uint64_t prep_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t prep_estimate_all(std::span<const core::Message> messages, config::ModelVariant variant) {
  std::uint64_t total = 0;
  for (const core::Message& message : messages) total = prep_add(total, compaction_core::estimate_message_tokens(message, variant));
  return total;
}

core::Message prep_truncation_marker() {
  core::Message::User marker;
  marker.content = std::string(kTruncationMarkerText);
  marker.prompt_id = core::PromptId::new_v7();
  marker.kind = core::MessageUserKind::human;
  marker.emitted_at = base::now_utc();
  return core::Message{std::move(marker)};
}

bool prep_is_assistant(const core::Message& message) { return std::holds_alternative<core::Message::Assistant>(message.value); }

}  // namespace

std::vector<core::Message> provider_history_for_compaction(std::vector<core::Message> history, std::uint32_t level,
                                                           std::optional<std::uint32_t> context_window,
                                                           std::uint32_t output_reserve, config::ModelVariant variant,
                                                           std::uint64_t base_tokens) {
  history = compaction_core::strip_opaque_reasoning_for_compaction(std::move(history));
  if (level != 0) {
    const std::uint64_t budget = compaction_core::compaction_truncation_budget(context_window, base_tokens, output_reserve, level);
    const std::uint64_t head = budget / 2;
    history = compaction_core::stub_tool_results_for_escalation(std::move(history), head, budget - head);
  }
  std::vector<core::Message> messages =
      agent_loop::provider_history::filter_history_for_provider(history, base::now_utc()).messages;
  while (!messages.empty() && prep_is_assistant(messages.back())) messages.pop_back();
  if (level >= 2) {
    const std::uint64_t budget = compaction_core::compaction_truncation_budget(context_window, base_tokens, output_reserve, level);
    messages = compaction_core::truncate_to_token_budget(std::move(messages), budget, variant);
    if (!messages.empty() && prep_is_assistant(messages.front())) messages.insert(messages.begin(), prep_truncation_marker());
  }
  return messages;
}

std::string_view culprit_role(const core::Message& message) {
  if (std::holds_alternative<core::Message::User>(message.value)) return "user";
  if (prep_is_assistant(message)) return "assistant";
  if (std::holds_alternative<core::Message::ToolResult>(message.value)) return "tool_result";
  return "other";
}

PreflightCulprit find_culprit(std::span<const core::Message> messages, config::ModelVariant variant) {
  PreflightCulprit culprit;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t tokens = compaction_core::estimate_message_tokens(messages[i], variant);
    if (culprit.role == "none" || tokens >= culprit.tokens) culprit = PreflightCulprit{i, tokens, std::string(culprit_role(messages[i]))};
  }
  return culprit;
}

PreflightEscalation resolve_preflight_escalation_owned(std::vector<core::Message> history,
                                                       std::span<const core::Message> prefix, std::uint32_t start_level,
                                                       std::uint64_t system_prompt_tokens,
                                                       std::optional<std::uint32_t> context_window,
                                                       std::uint32_t output_reserve, config::ModelVariant variant) {
  const std::uint64_t base_tokens = prep_add(prep_estimate_all(prefix, variant), system_prompt_tokens);
  const std::optional<std::uint32_t> limit = policy::effective_input_limit(context_window, output_reserve);
  for (std::uint32_t level = start_level;; ++level) {
    std::vector<core::Message> prepared =
        provider_history_for_compaction(history, level, context_window, output_reserve, variant, base_tokens);
    std::vector<core::Message> complete(prefix.begin(), prefix.end());
    complete.insert(complete.end(), std::make_move_iterator(prepared.begin()), std::make_move_iterator(prepared.end()));
    const std::uint64_t estimate = prep_add(prep_estimate_all(complete, variant), system_prompt_tokens);
    if (!limit || estimate <= *limit) return PreflightEscalation{PreflightEscalation::Fitted{level, std::move(complete)}};
    if (level >= kMaxEscalationLevel)
      return PreflightEscalation{PreflightEscalation::Unfittable{estimate, *limit, find_culprit(complete, variant)}};
  }
}

std::string upstream_code_for_warning(const core::ProviderError& error) {
  if (const auto* too_large = std::get_if<core::ProviderError::ContextTooLarge>(&error.v)) {
    if (!too_large->upstream || too_large->upstream->phase == core::ProviderErrorPhase::local_pre_send_guard ||
        !too_large->upstream->code)
      return "context_too_large";
    return *too_large->upstream->code;
  }
  if (const auto* other = std::get_if<core::ProviderError::Other>(&error.v)) return other->code;
  return "unknown";
}

std::string upstream_message_for_warning(const core::ProviderError& error) {
  if (const auto* other = std::get_if<core::ProviderError::Other>(&error.v)) return other->message;
  return error.display();
}

void warn_4xx_shape(const core::CompactionId& compaction_id, std::uint32_t attempt, std::uint32_t escalation_level,
                    std::string_view model, const core::ProviderError& error, std::span<const core::Message> sent) {
  if (!base::log::enabled(base::log::Level::warn, kHistoryPrepTarget)) return;
  OW_LOG_WARN(kHistoryPrepTarget, "compaction provider rejected request with HTTP 4xx shape",
              {"compaction_id", compaction_id.to_string()}, {"attempt", attempt}, {"escalation_level", escalation_level},
              {"model", std::string(model)}, {"upstream_code", upstream_code_for_warning(error)},
              {"upstream_message", upstream_message_for_warning(error)},
              {"payload_shape", policy::payload_shape(sent, model, escalation_level)});
}

}  // namespace ow::daemon::compaction
