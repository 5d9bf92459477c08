#include "daemon/agent_loop/turn_runner_impl/budget_admission.hpp"

#include "base/log/log.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::post_batch";

bool structured_subagent(const turn_runner::TurnRunner& runner, std::optional<std::string_view> exit_tool_name) {
  return runner.identity.subagent_handle.has_value() && exit_tool_name.has_value();
}

}  // namespace

bool admit_budget_wrap_up(const turn_runner::TurnRunner& runner, std::optional<std::string_view> exit_tool_name,
                          StreamRetryState& retry, std::uint64_t max_turns, WrapUpFlags& flags, std::string_view site) {
  if (flags.wrap_up_spent || !structured_subagent(runner, exit_tool_name) || flags.force_exit_tool ||
      retry.iteration < max_turns) {
    return false;
  }
  flags.wrap_up_spent = true;
  flags.force_exit_tool = true;
  flags.wrap_up_admitted = true;
  retry.iteration = max_turns == 0 ? 0 : max_turns - 1;
  base::log::emit(base::log::Level::warn, kTarget,
                  "iteration budget exhausted; admitting one forced exit_tool wrap-up request",
                  {{"event", "subagent.budget_wrap_up"},
                   {"subagent_handle", *runner.identity.subagent_handle},
                   {"max_turns", max_turns},
                   {"site", site}});
  return true;
}

bool admit_malformed_exit_corrective_retry(const turn_runner::TurnRunner& runner,
                                           std::optional<std::string_view> exit_tool_name, StreamRetryState& retry,
                                           std::uint64_t max_turns, bool force_exit_tool,
                                           std::uint64_t pending_corrective_retries) {
  if (!force_exit_tool || pending_corrective_retries == 0 || !structured_subagent(runner, exit_tool_name) ||
      retry.iteration < max_turns) {
    return false;
  }
  retry.iteration = max_turns == 0 ? 0 : max_turns - 1;
  base::log::emit(base::log::Level::warn, kTarget,
                  "iteration cap reached with a pending malformed-exit corrective retry; admitting it",
                  {{"event", "exit_tool.malformed_retry_admitted_at_cap"},
                   {"subagent_handle", *runner.identity.subagent_handle},
                   {"max_turns", max_turns},
                   {"retries", pending_corrective_retries}});
  return true;
}

}  // namespace ow::daemon::agent_loop::turn_runner_impl
