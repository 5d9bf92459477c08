#include "daemon/agent_loop/turn_loop/policy_stand_ins.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/log/log.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::helpers";

bool budget_reached(const turn_runner::TurnRunner& runner, const StreamRetryState& retry, std::uint64_t max) {
  return !runner.is_main_session() && runner.identity.required_exit_tool.has_value() && retry.iteration >= max;
}

}  // namespace

void StreamRetryState::begin_iteration() {
  if (iteration < std::numeric_limits<std::uint64_t>::max()) ++iteration;
}

void StreamRetryState::give_back_iteration() {
  if (iteration > 0) --iteration;
}

std::optional<std::uint64_t> read_override(const config::Environment& env, std::string_view name) {
  std::optional<std::string> text = env.var(name);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

std::uint64_t resolve_max_tool_turns(const config::Environment& env, std::optional<std::uint32_t> turn_max_tool_turns,
                                     const config::DaemonConfig* daemon) {
  if (auto value = read_override(env, kMaxToolTurnsVar)) return *value;
  if (turn_max_tool_turns.value_or(0) > 0) return *turn_max_tool_turns;
  if (daemon && daemon->max_tool_turns.value_or(0) > 0) return *daemon->max_tool_turns;
  return kDefaultMaxToolTurns;
}

std::uint64_t resolve_stall_backoff_base_ms(const config::Environment& env, const config::DaemonConfig* daemon) {
  if (auto value = read_override(env, kStallBackoffBaseVar)) return *value;
  if (daemon && daemon->retry.base_delay_ms > 0) return daemon->retry.base_delay_ms;
  return config::RetryConfig{}.base_delay_ms;
}

core::ProviderError daemon_shutting_down_error() {
  return core::ProviderError{core::ProviderError::Transport{"daemon shutting down", core::TransportKind::other, std::nullopt}};
}

std::string budget_without_exit_tool_reason(std::uint64_t max_tool_turns) {
  return "ended without exit_tool after iteration budget " + std::to_string(max_tool_turns) +
         " \u2014 fallback text attached";
}

bool admit_malformed_exit_corrective_retry(const turn_runner::TurnRunner& runner, StreamRetryState& retry,
                                           std::uint64_t max_tool_turns, bool forcing_wrap_up,
                                           std::uint64_t pending_corrective_retries) {
  if (!forcing_wrap_up || pending_corrective_retries == 0 || !budget_reached(runner, retry, max_tool_turns)) return false;
  retry.iteration = max_tool_turns == 0 ? 0 : max_tool_turns - 1;
  OW_LOG_INFO(kTarget, "iteration cap reached with a pending malformed-exit corrective retry; admitting it",
              {"subagent_handle", runner.identity.subagent_handle.value_or("")});
  return true;
}

bool admit_budget_wrap_up(const turn_runner::TurnRunner& runner, StreamRetryState& retry, std::uint64_t max_tool_turns,
                          bool& wrap_up_requested, bool& wrap_up_admitted, bool& forcing_wrap_up,
                          std::string_view site) {
  if (wrap_up_admitted || forcing_wrap_up || !budget_reached(runner, retry, max_tool_turns)) return false;
  wrap_up_requested = true;
  wrap_up_admitted = true;
  forcing_wrap_up = true;
  retry.iteration = max_tool_turns == 0 ? 0 : max_tool_turns - 1;
  OW_LOG_WARN(kTarget, "iteration budget exhausted; admitting one forced exit_tool wrap-up request",
              {"subagent_handle", runner.identity.subagent_handle.value_or("")}, {"site", std::string(site)});
  return true;
}

}  // namespace ow::daemon::agent_loop
