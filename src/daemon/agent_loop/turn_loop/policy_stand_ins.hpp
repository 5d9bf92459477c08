// Stand-ins for the loop's policy pieces that live beside the helpers (the turn's retry state,
// the iteration budget and stall knobs, the loop's fixed texts, the two budget admissions) until
// that module lands: the same names, with only what the loop itself uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/daemon.hpp"
#include "config/loader/environment.hpp"
#include "core/error/provider_error.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop {

struct StreamRetryState {
  std::uint64_t iteration = 0;   // iterations begun for the current prompt
  std::uint64_t attempt = 0;     // never given back
  // +1, saturating.
  void begin_iteration();
  // A restart that spends no budget; never below 0.
  void give_back_iteration();
};

inline constexpr std::string_view kMaxToolTurnsVar = "OSTRAWIND_TEST_MAX_TOOL_TURNS";
inline constexpr std::string_view kStallBackoffBaseVar = "OSTRAWIND_TEST_STALL_BACKOFF_BASE_MS";
inline constexpr std::uint64_t kDefaultMaxToolTurns = 1000;

// A plain unsigned decimal with an optional leading "+"; 0 and anything else count as unset.
std::optional<std::uint64_t> read_override(const config::Environment& env, std::string_view name);
// The override, the turn's own limit above 0, daemon.max_tool_turns above 0, 1000.
std::uint64_t resolve_max_tool_turns(const config::Environment& env, std::optional<std::uint32_t> turn_max_tool_turns,
                                     const config::DaemonConfig* daemon);
// The override, daemon.retry.base_delay_ms above 0, 5000.
std::uint64_t resolve_stall_backoff_base_ms(const config::Environment& env, const config::DaemonConfig* daemon);

inline constexpr std::string_view kUnreachableRequestShaping =
    "internal error: entered unreachable code: request shaping returned an incompatible loop control";
inline constexpr std::string_view kUnreachableStreamConsumption =
    "internal error: entered unreachable code: stream consumption returned an incompatible loop control";
inline constexpr std::string_view kUnreachableAssistantFinalization =
    "internal error: entered unreachable code: assistant finalization returned an incompatible loop control";

// Transport, kind other, "daemon shutting down", no source detail.
core::ProviderError daemon_shutting_down_error();
// "ended without exit_tool after iteration budget {n} — fallback text attached"
std::string budget_without_exit_tool_reason(std::uint64_t max_tool_turns);

// With a wrap-up forcing, a pending corrective retry, a sub-agent with a required exit tool and
// the budget reached: one more iteration (the counter back to max - 1).
bool admit_malformed_exit_corrective_retry(const turn_runner::TurnRunner& runner, StreamRetryState& retry,
                                           std::uint64_t max_tool_turns, bool forcing_wrap_up,
                                           std::uint64_t pending_corrective_retries);
// Once per turn, for a sub-agent with a required exit tool whose budget is reached and that is
// not already forcing: sets the three flags and gives one forced exit_tool iteration.
bool admit_budget_wrap_up(const turn_runner::TurnRunner& runner, StreamRetryState& retry, std::uint64_t max_tool_turns,
                          bool& wrap_up_requested, bool& wrap_up_admitted, bool& forcing_wrap_up,
                          std::string_view site);

}  // namespace ow::daemon::agent_loop
