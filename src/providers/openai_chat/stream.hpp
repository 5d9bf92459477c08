// The Chat Completions stream parser: one spawned task per streamed turn reads the event source,
// turns each chunk's deltas into TurnChunks (one thinking block, one text block, one block per
// tool call, opened in arrival order and all closed after "[DONE]"), reports usage as increments
// and feeds a bounded queue of 32 that is the turn stream. Each round races the consumer closing
// the queue against the next event, polled in random order, so a dropped consumer is noticed even
// while the server is silent. An error item always ends the stream.
//
// The generic form serves the generic provider and the vendor variants; the DeepInfra form also
// reports the served service tier as an outcome and classifies a few statuses its own way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/turn_chunk.hpp"
#include "core/options/resolved_selection.hpp"
#include "providers/event_source.hpp"
#include "providers/openai_chat/wire.hpp"
#include "providers/provider.hpp"

namespace ow::providers::openai_chat {

struct ToolCallAccumulator {
  std::vector<std::string> pending_fragments;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<rl::Json> provider_metadata;   // {"extra_content": <latest value>}
  bool started = false;
  std::uint32_t block_index = 0;
};

struct OpenBlock {
  bool open = false;
  std::uint32_t index = 0;
};

// The conversion state of one stream.
struct ChatStreamState {
  std::optional<std::string> served_service_tier;   // last non-blank one, untrimmed
  OpenBlock thinking;
  OpenBlock text;
  std::map<std::uint32_t, ToolCallAccumulator> tool_calls;
  std::uint32_t next_block_index = 0;
  std::uint32_t reported_prompt_tokens = 0;
  std::uint32_t reported_completion_tokens = 0;
  std::uint32_t reported_cached_tokens = 0;
};

// The chunks one decoded chunk gives, in order.
std::vector<core::TurnChunk> convert_chat_chunk(ChatStreamState& state, ChatCompletionsChunk chunk);
// Stops: thinking, text, then the started tool calls by key. Calls that never got an id and a
// name are dropped (with a debug note when they held arguments).
std::vector<core::TurnChunk> finish_chat_blocks(ChatStreamState& state);

// The event type of data the parser could not use: the `object` member, else `type`, else
// "<no-object>"; recorded in the unknown-event set, the data logged only the first time.
void note_unknown_chat_event(std::string_view provider, std::string_view model, std::string_view data);

struct ChatStreamInputs {
  std::string provider;
  std::string trace_label;
  std::string model;
  core::ResolvedSelectionV1 selection;
  bool context_phrase_matching = true;
  // Seeds the random order of each round's race; tests fix it to replay.
  std::uint64_t select_seed = 0;
};

// The served service tier against the requested one, reported once per stream.
struct DeepInfraOutcomeContext {
  core::ResolvedSelectionV1 selection;
  std::optional<std::string> requested_service_tier;
  std::optional<std::string> served_service_tier;
  bool outcome_emitted = false;
};

// An outcome of the given status; nothing (after a warning) when the record cannot be built, or
// when one was already emitted.
std::optional<core::InferenceOutcomeV1> deepinfra_outcome(DeepInfraOutcomeContext& context,
                                                          core::InferenceCompletionStatusKnown status);

TurnStreamPtr spawn_chat_stream(EventSource source, ChatStreamInputs inputs);
TurnStreamPtr spawn_deepinfra_chat_stream(EventSource source, std::string provider, std::string model,
                                          std::optional<DeepInfraOutcomeContext> context, std::uint64_t select_seed);

}  // namespace ow::providers::openai_chat
