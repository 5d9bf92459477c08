// Closing, for clients, the blocks of a stream that stop being read: every content_block_start
// a subscriber saw gets its content_block_stop, whatever ended the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

// Main session only: one content_block_stop per index, in ascending order, stamped with the
// runner's prompt. A failed emission is dropped and the next index still goes out. A sub-agent
// emits nothing.
rt::Task<void> emit_sorted_safe_point_events(std::shared_ptr<turn_runner::TurnRunner> runner,
                                             std::vector<std::uint32_t> open_blocks);

}  // namespace ow::daemon::agent_loop
