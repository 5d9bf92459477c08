// Cutting long tool output down to a head and a tail, and dropping compaction markers, on a
// copy of a history the daemon sends to a summarising request.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"

namespace ow::compaction_core {

inline constexpr std::string_view kPruneCutMarker = "\n[...truncated...]\n";

// A text result as it is; a block list (its compact JSON size) or an image (data plus text
// fallback) larger than head + tail becomes "[tool result {kind} omitted: {size} bytes for tool
// call {id}]".
core::ToolResultContent bound_non_text_tool_result(core::ToolResultContent content, std::uint64_t head,
                                                   std::uint64_t tail, std::string_view tool_use_id);

// Fenceposts and native boundaries dropped; text results longer than head + tail cut to a head
// and a tail on character boundaries around "\n[...truncated...]\n"; other results bounded;
// live displays dropped. Every other entry is kept as it is, in order.
std::vector<core::Message> prune(std::vector<core::Message> entries, std::uint64_t head, std::uint64_t tail);

}  // namespace ow::compaction_core
