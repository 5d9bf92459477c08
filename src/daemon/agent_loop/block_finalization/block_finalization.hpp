// Turns the kinds and raw deltas a provider stream announced into the content blocks of the
// assistant message, in three modes that differ only in how tool-use arguments that are not
// usable JSON are treated: strict (the call fails), cancel salvage (unusable blocks are dropped
// and reported) and escalation (malformed arguments become an empty object and are recorded).
// Nothing here keeps state between calls; every function takes its inputs by value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/content/block_delta.hpp"
#include "core/content/content_block.hpp"

namespace ow::core {
class CredentialInventory;
}

namespace ow::daemon::agent_loop {

using BlockKinds = std::map<std::uint32_t, core::ContentBlockKind>;
using BlockDeltas = std::map<std::uint32_t, std::vector<core::BlockDeltaPayload>>;
using OpenBlocks = std::set<std::uint32_t>;
using IndexedBlocks = std::vector<std::pair<std::uint32_t, core::ContentBlock>>;

struct MalformedToolJson {
  std::string tool_use_id;
  std::string tool_name;
  std::string partial_json;
  std::string error;   // the parser's text, with its position
  std::uint64_t json_byte_len = 0;
  std::uint32_t block_index = 0;
  friend bool operator==(const MalformedToolJson&, const MalformedToolJson&) = default;
};

struct EscalatedToolJson {
  std::string tool_use_id;
  std::string tool_name;
  std::string preview;
  friend bool operator==(const EscalatedToolJson&, const EscalatedToolJson&) = default;
};

struct CancelSalvage {
  std::vector<core::ContentBlock> blocks;   // ascending block index
  std::vector<std::string> dropped_tool_use_ids;
};

struct EscalationBlocks {
  IndexedBlocks blocks;
  std::vector<EscalatedToolJson> escalated;
};

struct ToolUseCall {
  std::string id;
  std::string name;
  rl::Json input;
  friend bool operator==(const ToolUseCall&, const ToolUseCall&) = default;
};

// The first 256 characters of the argument text, or all of it; nothing marks the cut.
std::string argument_preview(std::string_view text);

// The pairs come in no promised order. The first unparsable tool use fails the whole call.
// `scrubber`, when given, scrubs the argument preview the warning logs (the model may echo a
// secret into its arguments); the returned record keeps the text as it arrived.
std::expected<IndexedBlocks, MalformedToolJson> finalize_blocks(BlockKinds kinds, BlockDeltas deltas,
                                                                const core::CredentialInventory* scrubber = nullptr);
// Reasoning blocks and empty text are dropped; open, empty or unparsable tool uses are dropped
// and their ids reported.
CancelSalvage finalize_blocks_for_cancel(BlockKinds kinds, BlockDeltas deltas, OpenBlocks open_blocks);
EscalationBlocks finalize_blocks_for_escalation(BlockKinds kinds, BlockDeltas deltas,
                                                const core::CredentialInventory* scrubber = nullptr);

// Stable by index, indices dropped.
std::vector<core::ContentBlock> in_block_order(IndexedBlocks blocks);

std::string malformed_tool_escalation_message(const EscalatedToolJson& escalated);
std::vector<ToolUseCall> tool_use_blocks_from_content(const std::vector<core::ContentBlock>& blocks);
// Text blocks of zero bytes go; white space stays.
std::vector<core::ContentBlock> drop_empty_text_blocks(std::vector<core::ContentBlock> blocks);

}  // namespace ow::daemon::agent_loop
