// The history a summarising request sends, at one of four escalation levels, and the search
// for the lowest level at which the whole request fits the model's effective input limit; the
// warning logged when the provider rejects a summary request as a client error. Pure apart
// from that warning and the time stamped on the truncation marker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model.hpp"
#include "core/error/provider_error.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"

namespace ow::daemon::compaction {

inline constexpr std::uint32_t kMaxEscalationLevel = 3;
inline constexpr std::string_view kTruncationMarkerText = "(earlier conversation history truncated for summarization)";

// Level 0: reasoning stripped, the provider-bound history without trailing assistant turns;
// 1: tool results stubbed too; 2: the oldest part cut to the budget; 3: to a third of it.
// The budget is the effective input limit less the base tokens.
std::vector<core::Message> provider_history_for_compaction(std::vector<core::Message> history, std::uint32_t level,
                                                           std::optional<std::uint32_t> context_window,
                                                           std::uint32_t output_reserve, config::ModelVariant variant,
                                                           std::uint64_t base_tokens);

struct PreflightCulprit {
  std::uint64_t index = 0;
  std::uint64_t tokens = 0;
  std::string role = "none";
  friend bool operator==(const PreflightCulprit&, const PreflightCulprit&) = default;
};

struct PreflightEscalation {
  struct Fitted {
    std::uint32_t level = 0;
    std::vector<core::Message> messages;   // the fixed leading messages, then the prepared history
  };
  struct Unfittable {
    std::uint64_t estimate = 0;
    std::uint32_t limit = 0;
    PreflightCulprit culprit;
  };
  std::variant<Fitted, Unfittable> v;
};

// "user", "assistant", "tool_result", else "other".
std::string_view culprit_role(const core::Message& message);
// The largest message by estimate, the later one on a tie; "none" for an empty list.
PreflightCulprit find_culprit(std::span<const core::Message> messages, config::ModelVariant variant);

// From the start level up to the cap; a start level above the cap is tried once. Meant for the
// blocking pool: it prepares and estimates the whole request up to four times.
PreflightEscalation resolve_preflight_escalation_owned(std::vector<core::Message> history,
                                                       std::span<const core::Message> prefix, std::uint32_t start_level,
                                                       std::uint64_t system_prompt_tokens,
                                                       std::optional<std::uint32_t> context_window,
                                                       std::uint32_t output_reserve, config::ModelVariant variant);

// The code and message the 4xx warning names for a provider error.
std::string upstream_code_for_warning(const core::ProviderError& error);
std::string upstream_message_for_warning(const core::ProviderError& error);

// Logs only; the texts are built only when the warning is enabled.
void warn_4xx_shape(const core::CompactionId& compaction_id, std::uint32_t attempt, std::uint32_t escalation_level,
                    std::string_view model, const core::ProviderError& error, std::span<const core::Message> sent);

}  // namespace ow::daemon::compaction
