// The streaming operations the stream and tool arms share.
#pragma once

#include <vector>

#include "cli/tui/reducer/reducer.hpp"
#include "core/content/block_delta.hpp"

namespace ow::cli::tui {

// Whether the delta fits the block (and was appended); a delta that does not fit changes nothing.
bool apply_block_delta(StreamingBlock& block, const core::BlockDeltaPayload& delta);
// The finished block; a tool input that is not JSON is kept as its text.
core::ContentBlock finish_streaming_block(const StreamingBlock& block);
// The stopped blocks in stop order, then the open ones by index; `drop_empty` leaves out blocks
// without content (tool uses are always kept).
std::vector<core::ContentBlock> final_turn_content(const InFlightTurn& turn, bool drop_empty);
// The prompt's in-progress response, created (replacing any) when `replace` or absent; null
// when the prompt's stream is not accepted.
InFlightTurn* ensure_current_turn(AppState& state, const core::PromptId& prompt, rt::Instant now, bool replace);
// Pushes the turn's content as the prompt's assistant card; false when there was none.
bool settle_turn_into_card(AppState& state, InFlightTurn turn, rt::Instant now, base::Timestamp utc_now,
                           bool drop_empty);

}  // namespace ow::cli::tui
