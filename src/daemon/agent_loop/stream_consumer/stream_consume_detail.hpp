// Shared by the consumer's files: log identity, small conversions, and the endings the wait
// loop dispatches to. Not for use outside the stream consumer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "daemon/agent_loop/stream_consumer/stream_consume.hpp"
#include "daemon/agent_loop/stream_consumer/stream_sync.hpp"

namespace ow::daemon::agent_loop::stream_detail {

inline constexpr std::string_view kConsumeTarget = "ostrawind_daemon::agent_loop::stream_consumer::stream_consume";

inline std::uint64_t whole_millis(rt::Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

TelemetryIdentity identity_of(const turn_runner::TurnRunner& runner);
std::vector<std::uint32_t> open_list(const OpenBlocks& open);
// emit_sorted_safe_point_events for the blocks open now; `open` is read before the first wait.
rt::Task<void> close_open_blocks(std::shared_ptr<turn_runner::TurnRunner> runner, const OpenBlocks* open);

// Closes the open blocks for clients, takes the blocks out of the accumulators and persists
// their usable part (cancel salvage) with a cancelled result per kept tool use.
rt::Task<void> salvage_cancelled_partial(std::shared_ptr<turn_runner::TurnRunner> runner, StreamConsumeInputs* inputs,
                                         std::string_view drop_message);

// The shutdown ending: the partial answer and cancelled results persisted, then Shutdown.
rt::Task<StreamConsumeOutcome> shutdown_ending(std::shared_ptr<turn_runner::TurnRunner> runner,
                                               StreamConsumeInputs* inputs);

// A ProviderError item of the stream.
rt::Task<StreamConsumeOutcome> handle_stream_error(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                   core::ProviderError error, StreamConsumeInputs* inputs);

}  // namespace ow::daemon::agent_loop::stream_detail
