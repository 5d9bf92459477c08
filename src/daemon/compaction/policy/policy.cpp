#include "daemon/compaction/policy/policy.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "compaction_core/policy.hpp"
#include "core/error/failure_reason_text.hpp"
#include "daemon/usage/usage_accounting.hpp"

namespace ow::daemon::compaction::policy {
namespace {

constexpr std::string_view kPolicyTarget = "ostrawind_daemon::compaction::policy";

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::optional<std::uint64_t> occupancy_of(const std::optional<usage::UsageSnapshot>& usage, bool input_includes_cache) {
  if (!usage) return std::nullopt;
  return usage::occupancy_tokens(*usage, input_includes_cache);
}

// (window, reserve or 0) pairs already warned about; never cleared. On the heap so that no
// exit-time destructor races a late caller.
std::pair<std::mutex&, std::set<std::pair<std::uint32_t, std::uint32_t>>&> warned_configurations() {
  static auto* mutex = new std::mutex;
  static auto* warned = new std::set<std::pair<std::uint32_t, std::uint32_t>>;
  return {*mutex, *warned};
}

std::string_view message_kind(const core::Message& message) {
  if (std::holds_alternative<core::Message::User>(message.value)) return "user";
  if (std::holds_alternative<core::Message::Assistant>(message.value)) return "assistant";
  if (std::holds_alternative<core::Message::ToolResult>(message.value)) return "tool_result";
  return "other";
}

}  // namespace

std::optional<double> occupancy_ratio(const std::optional<usage::UsageSnapshot>& usage,
                                      std::optional<std::uint32_t> context_window, bool input_includes_cache) {
  return compaction_core::occupancy_ratio(occupancy_of(usage, input_includes_cache), context_window);
}

bool threshold_triggered(const std::optional<usage::UsageSnapshot>& usage, std::optional<std::uint32_t> context_window,
                         bool input_includes_cache, float threshold) {
  return compaction_core::threshold_triggered(occupancy_of(usage, input_includes_cache), context_window, threshold);
}

std::optional<std::uint32_t> effective_input_limit(std::optional<std::uint32_t> context_window,
                                                   std::optional<std::uint32_t> max_output_tokens_per_turn) {
  std::optional<std::uint32_t> limit = compaction_core::effective_input_limit(context_window, max_output_tokens_per_turn);
  if (limit || !context_window || *context_window == 0) return limit;
  const std::uint32_t reserve = max_output_tokens_per_turn.value_or(0);
  bool inserted = false;
  {
    auto [mutex, warned] = warned_configurations();
    const std::lock_guard lock(mutex);
    inserted = warned.emplace(*context_window, reserve).second;
  }
  if (inserted) {
    OW_LOG_WARN(kPolicyTarget,
                "context window is below the automatic output reserve; local input gating is disabled; set "
                "max_output_tokens_per_turn explicitly",
                {"context_window", static_cast<std::uint64_t>(*context_window)},
                {"max_output_tokens_per_turn", static_cast<std::uint64_t>(reserve)},
                {"safety_margin", compaction_core::input_safety_margin(*context_window)});
  }
  return std::nullopt;
}

std::string_view base_compaction_prompt() {
  static const std::string* base = new std::string(std::string(compaction_core::compaction_instructions()) + "\n");
  return *base;
}

std::string compaction_system_prompt(const std::optional<std::string>& prepend, const std::optional<std::string>& facet_hint,
                                     const std::optional<std::string>& guidance) {
  return compaction_core::compaction_system_prompt(base_compaction_prompt(), prepend, facet_hint, guidance);
}

std::uint64_t suppression_duration_for(const core::FailureReason& reason) {
  using R = core::FailureReason;
  return std::visit(Overload{
                        [](const R::NoModelFits&) -> std::uint64_t { return 300; },
                        [](const R::ProviderError&) -> std::uint64_t { return 60; },
                        [](const R::RateLimited& r) -> std::uint64_t {
                          if (!r.retry_after_seconds) return 30;
                          return *r.retry_after_seconds < 1 ? 1 : static_cast<std::uint64_t>(*r.retry_after_seconds);
                        },
                        [](const R::EmptySummary&) -> std::uint64_t { return 10; },
                        [](const R::InternalError&) -> std::uint64_t { return 60; },
                    },
                    reason.v);
}

core::FailureReason provider_error_to_failure(const core::ProviderError& error) {
  if (const auto* limited = std::get_if<core::ProviderError::RateLimited>(&error.v))
    return core::FailureReason{core::FailureReason::RateLimited{limited->retry_after_seconds}};
  return core::FailureReason{core::FailureReason::ProviderError{error.display()}};
}

bool provider_error_permits_compaction_retry(const core::ProviderError& error) {
  return core::is_retryable(error) || std::holds_alternative<core::ProviderError::ContextTooLarge>(error.v);
}

std::string payload_shape(std::span<const core::Message> messages, std::string_view model, std::uint32_t escalation_level) {
  std::string labels;
  for (const core::Message& message : messages) {
    if (!labels.empty()) labels += ", ";
    auto json = rl::try_to_json(message);
    labels.append(message_kind(message)).append(":").append(std::to_string(json ? json->size() : 0)).append("B");
  }
  std::string out = "model=";
  out.append(model).append(" escalation_level=").append(std::to_string(escalation_level));
  out.append(" message_count=").append(std::to_string(messages.size()));
  out.append(" messages=[").append(labels).append("]");
  return out;
}

std::string failure_reason_debug(const core::FailureReason& reason) { return core::failure_reason_text(reason); }

}  // namespace ow::daemon::compaction::policy
