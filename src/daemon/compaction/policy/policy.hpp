// The small decisions the daemon shares around a compaction: how full the window is, whether
// the automatic threshold is reached, how many input tokens a request may carry (warning once
// per configuration that has no local input gating), the summarising model's system prompt, how
// long automatic compaction stays suppressed after a failure, and what a provider error means
// for a summary attempt. Synchronous; the warned-configuration set is the only state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/failure_reason.hpp"
#include "core/error/provider_error.hpp"
#include "core/message/message.hpp"
#include "daemon/usage/usage.hpp"

namespace ow::daemon::compaction::policy {

// used / window for the usage's occupancy; absent without usage, window, or with a window of 0.
std::optional<double> occupancy_ratio(const std::optional<usage::UsageSnapshot>& usage,
                                      std::optional<std::uint32_t> context_window, bool input_includes_cache);
// The occupancy at least window × threshold (0.9 for a threshold of 0, below or NaN).
bool threshold_triggered(const std::optional<usage::UsageSnapshot>& usage, std::optional<std::uint32_t> context_window,
                         bool input_includes_cache, float threshold);
// The compaction core's limit; absent disables local input gating, which is logged once per
// (window, reserve or 0) for the life of the process.
std::optional<std::uint32_t> effective_input_limit(std::optional<std::uint32_t> context_window,
                                                   std::optional<std::uint32_t> max_output_tokens_per_turn);

// The base prompt: the compaction instructions and one line feed (1,188 bytes).
std::string_view base_compaction_prompt();
// The prepend, the base prompt, the facet hint block and the guidance (already the guidance
// section), each present one with its separators.
std::string compaction_system_prompt(const std::optional<std::string>& prepend, const std::optional<std::string>& facet_hint,
                                     const std::optional<std::string>& guidance);

std::uint64_t suppression_duration_for(const core::FailureReason& reason);
core::FailureReason provider_error_to_failure(const core::ProviderError& error);
// Retryable by the error model's own test, or a context-too-large rejection.
bool provider_error_permits_compaction_retry(const core::ProviderError& error);

// "model=<m> escalation_level=<n> message_count=<c> messages=[<kind>:<bytes>B, ...]".
std::string payload_shape(std::span<const core::Message> messages, std::string_view model, std::uint32_t escalation_level);

// `NoModelFits`, `ProviderError { detail: "…" }`, `RateLimited { retry_after_seconds: None }`, …
std::string failure_reason_debug(const core::FailureReason& reason);

}  // namespace ow::daemon::compaction::policy
