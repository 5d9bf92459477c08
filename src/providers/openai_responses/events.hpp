// Responses event handling: each decoded event of a turn stream becomes zero or more TurnChunks.
// The block index is the event's output_index. Function-call arguments are never streamed: the
// item's done event resolves them into one tool_use_input delta. Text and reasoning summaries
// that only arrive in done events are backfilled, separated by a line feed. The terminal events
// give usage, then the inference outcome, then the end-of-stream marker. No I/O happens here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/content/content_block.hpp"
#include "core/error/provider_error.hpp"
#include "core/ids/turn_chunk.hpp"
#include "core/options/resolved_selection.hpp"
#include "providers/openai_responses/wire.hpp"

namespace ow::providers::openai_responses {

// The kind of an announced block, or skipped (an output item of a kind this reader ignores).
struct BlockState {
  bool skipped = false;
  core::ContentBlockKind kind;
};

using PartKey = std::pair<std::uint32_t, std::uint32_t>;   // (output_index, content or summary index)

struct ResponsesStreamTracker {
  std::optional<std::uint64_t> last_sequence_number;
  std::optional<std::string> response_id;
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> cached_tokens;
  std::optional<std::uint32_t> cache_write_tokens;
  std::map<std::string, std::uint64_t> known_event_counts;
  std::map<PartKey, std::string> done_texts;
  std::map<PartKey, std::string> done_summaries;
  std::map<PartKey, std::string> streamed_texts;
  std::map<PartKey, std::string> streamed_summaries;
  std::map<std::uint32_t, std::uint32_t> current_content_part;
  std::map<std::uint32_t, std::uint32_t> current_summary_part;
  std::map<std::uint32_t, bool> text_delta_seen;
  std::map<std::uint32_t, bool> summary_delta_seen;
  std::map<std::uint32_t, bool> summary_text_emitted;
  std::map<std::uint32_t, bool> part_has_text;
  std::uint64_t reasoning_item_count = 0;
  std::uint64_t reasoning_summary_delta_count = 0;
  std::uint64_t output_text_delta_count = 0;
  std::uint64_t function_call_count = 0;
  std::optional<std::string> terminal_event;
  std::uint64_t unknown_event_count = 0;
  std::uint64_t malformed_event_count = 0;
  bool premature_end = false;
  bool consumer_closed = false;

  void record_usage(const OpenAiUsage& usage);
};

// The per-stream state the handler works on beside the tracker.
struct ResponsesHandlerState {
  std::map<std::uint32_t, BlockState> blocks;
  std::map<std::uint32_t, std::string> argument_fragments;
  std::map<std::uint32_t, std::string> completed_arguments;
  ResponsesStreamTracker tracker;
};

struct EndOfStream {
  friend bool operator==(const EndOfStream&, const EndOfStream&) = default;
};
struct HandlerItem {
  std::variant<core::TurnChunk, core::ProviderError, EndOfStream> v;
};

void handle_event(std::vector<HandlerItem>& out, OpenAiEvent event, std::string_view provider,
                  ResponsesHandlerState& state, const core::ResolvedSelectionV1& selection);

}  // namespace ow::providers::openai_responses
