// The two admission rules for a sub-agent at its iteration cap: one forced exit_tool wrap-up
// request per turn, and the corrective retry of a malformed exit. Both are synchronous; the
// iteration loop asks them at every loop top and the post-batch step asks the first again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/agent_loop/stream_retry_state.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {

// The loop's wrap-up flags, all false at turn start.
struct WrapUpFlags {
  bool force_exit_tool = false;   // the iteration forces the sub-agent's exit tool
  bool wrap_up_spent = false;
  bool wrap_up_admitted = false;
};

// Sets the flags and leaves room for exactly one more iteration under the cap; refused
// without a sub-agent exit tool, below the cap, while forcing, or once spent. `site` is
// "loop_top" or "post_batch".
bool admit_budget_wrap_up(const turn_runner::TurnRunner& runner, std::optional<std::string_view> exit_tool_name,
                          StreamRetryState& retry, std::uint64_t max_turns, WrapUpFlags& flags, std::string_view site);

// While forcing with corrective retries pending at the cap: room for one more iteration.
// The flags are left alone, so a later cap may admit again.
bool admit_malformed_exit_corrective_retry(const turn_runner::TurnRunner& runner,
                                           std::optional<std::string_view> exit_tool_name, StreamRetryState& retry,
                                           std::uint64_t max_turns, bool force_exit_tool,
                                           std::uint64_t pending_corrective_retries);

}  // namespace ow::daemon::agent_loop::turn_runner_impl
