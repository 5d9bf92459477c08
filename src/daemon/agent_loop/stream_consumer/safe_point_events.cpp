#include "daemon/agent_loop/stream_consumer/safe_point_events.hpp"

#include <algorithm>

#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"

namespace ow::daemon::agent_loop {

rt::Task<void> emit_sorted_safe_point_events(std::shared_ptr<turn_runner::TurnRunner> runner,
                                             std::vector<std::uint32_t> open_blocks) {
  if (!runner->is_main_session() || open_blocks.empty()) co_return;
  std::sort(open_blocks.begin(), open_blocks.end());
  for (const std::uint32_t index : open_blocks) {
    core::DaemonEvent stop(core::DaemonEvent::ContentBlockStop{runner->identity.prompt_id, index, std::nullopt});
    // Best effort: a client that missed one stop still gets the others.
    (void)co_await turn_runner_impl::send_event(runner, std::move(stop));
  }
}

}  // namespace ow::daemon::agent_loop
