// The pure derivations of GET /state: which session variables a client may see, the tail of
// the conversation (latest assistant text, latest compaction summary), the native compaction
// context, the context gauge and the main provider wait. None takes a lock or fails; absence
// answers every missing input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "core/message/message.hpp"
#include "core/state/context_usage.hpp"
#include "core/state/provider_waits.hpp"
#include "daemon/model_options/provider_types.hpp"
#include "core/wire/state_entries.hpp"
#include "daemon/provider_health/provider_cooldowns.hpp"
#include "daemon/provider_health/stream_liveness.hpp"
#include "daemon/state/request_overhead.hpp"
#include "daemon/usage/usage.hpp"

namespace ow::daemon::routes {

// Exactly HOME, USER, LOGNAME, PATH, SHELL, LANG, TERM, TZ, TMPDIR, or an XDG_ or LC_ prefix;
// bytes, case-sensitive.
bool state_env_allowed(std::string_view name);

struct LatestTextAndSummary {
  std::optional<std::string> most_recent_assistant_text;
  std::optional<std::string> latest_compaction_summary;
  friend bool operator==(const LatestTextAndSummary&, const LatestTextAndSummary&) = default;
};
// Newest to oldest, stopping at a native compaction boundary or a portable transition.
LatestTextAndSummary extract_latest_text_and_summary(std::span<const core::Message> log);

std::optional<core::NativeContextStateV1> native_context_state(std::span<const core::Message> log);

// `estimate` must already match the current request-overhead key.
std::optional<core::ContextUsageSnapshot> context_usage_snapshot(
    const std::optional<usage::UsageSnapshot>& stable, const std::optional<state::RequestOverheadRecord>& estimate,
    bool window_known, std::uint32_t window, std::optional<std::uint32_t> max_output_tokens,
    std::optional<std::uint32_t> output_reserve, model_options::AccountingFamily family);

std::optional<core::MainProviderWaitSnapshot> main_provider_wait_snapshot(
    const provider_health::ProviderStreamLiveness& cell, std::optional<base::Timestamp> last_activity_at);

// The recorded admission cooldown while its deadline is ahead of `now`: whole seconds × 1000
// plus nanoseconds ÷ 1,000,000.
std::optional<core::ActiveCooldown> active_cooldown_at(const std::optional<provider_health::ActiveCooldown>& cooldown,
                                                       rt::Instant now);

}  // namespace ow::daemon::routes
