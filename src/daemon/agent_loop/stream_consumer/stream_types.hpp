// The records one provider attempt moves between its phases: the started stream the attempt
// hands on, everything read out of that stream (StreamAccumulators, with its small queries),
// how reading it ended (StreamConsumeOutcome), and a failure handed to the model-group logic
// (TerminalAttempt). All are owned by the turn's task and need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/content/content_block.hpp"
#include "core/error/provider_error.hpp"
#include "core/message/thinking_run.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/options/routing_snapshot.hpp"
#include "daemon/agent_loop/block_finalization/block_finalization.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/provider_health/flex_breaker.hpp"
#include "daemon/turn_runner/runner_entry.hpp"
#include "daemon/usage/usage.hpp"
#include "providers/provider.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::agent_loop {

struct AttemptAutopsy;   // attempt_autopsy.hpp

// Counts per announced block kind, in first-seen order; a tool use's kind carries its id, so
// every tool use has its own entry.
struct KindCount {
  core::ContentBlockKind kind;
  std::uint64_t count = 0;
};
using KindCounts = std::vector<KindCount>;
void bump_kind_count(KindCounts& counts, const core::ContentBlockKind& kind);
// For log fields: {text: 2, tool_use(toolu_1 glob): 1}.
std::string render_kind_counts(const KindCounts& counts);
// "text", "tool_use", "thinking", "redacted_thinking", "openai_reasoning_opaque",
// "copilot_reasoning_v1".
std::string_view block_kind_name(const core::ContentBlockKind& kind);

struct StallDiagnostic {
  KindCounts block_start_by_kind;
  bool reasoning_only = false;
};

// Everything read from one provider stream. Created empty per attempt; counters saturate, the
// five flags are set at most once.
struct StreamAccumulators {
  core::ThinkingRunTracker thinking_runs;
  std::optional<std::string> response_id;
  std::optional<core::InferenceOutcomeV1> latest_inference_outcome;
  std::optional<std::string> refusal_reason;
  std::optional<rt::Instant> first_chunk_at;
  std::optional<rt::Instant> last_chunk_at;
  BlockDeltas deltas_by_block;   // raw deltas, concatenated only at finalization
  BlockKinds started_blocks;
  OpenBlocks open_blocks;
  KindCounts block_start_by_kind;
  KindCounts delta_by_kind;
  std::uint64_t chunk_count = 0;
  std::uint64_t block_start_count = 0;
  std::uint64_t delta_count = 0;
  std::uint64_t usage_count = 0;
  std::uint64_t block_stop_count = 0;
  std::uint64_t max_inter_chunk_gap_ms = 0;
  std::uint64_t total_delta_bytes = 0;
  usage::UsageSnapshot usage;
  std::uint32_t consecutive_reasoning_blocks = 0;
  std::uint32_t opaque_blocks = 0;
  std::uint32_t thinking_blocks = 0;
  std::uint32_t redacted_blocks = 0;
  bool idle_stalled = false;
  bool lifetime_truncated = false;
  bool salvaged = false;
  bool salvaged_had_tool_use = false;
  bool refusal_seen = false;

  StallDiagnostic stall_diagnostic() const;
  // A present id replaces the kept one; an absent one keeps it.
  void capture_response_id(std::optional<std::string> id);
  // Some block started and every started block is reasoning.
  bool only_provider_private_content() const;
  // A text or tool-use block started, or the usage shows a non-zero count.
  bool observed_visible_output_or_usage() const;
};

// The reasoning streak: a reasoning kind extends it (and its own counter), any other kind
// resets all four counters.
void record_reasoning_block(StreamAccumulators& accumulators, const core::ContentBlockKind& kind);

// What the provider attempt hands to the finishing of the attempt. `stream` is the provider's
// chunk stream; the rest is the attempt's context, filled by the attempt.
// The capacity-recovery compaction as the attempt lends it (it lives above the stream
// consumer): the compaction itself, true when one completed; whether the calibrated estimate
// is now under the admission threshold; the local refusal that names the recoveries used.
struct StreamCapacityRecovery {
  std::function<rt::Task<bool>()> compact;
  std::function<bool()> estimate_under_threshold;
  std::function<core::ProviderError()> give_up_error;
  explicit operator bool() const { return compact && estimate_under_threshold && give_up_error; }
};

using Http400Diagnostics = std::function<rt::Task<void>(const core::ProviderError&)>;

struct StartedProviderStream {
  providers::TurnStreamPtr stream;
  turn_runner::TurnSpanRecord chat_span;
  StreamConsumerTiming timing;
  rt::Instant attempt_started_at{};
  std::uint64_t pre_stream_turn_ms = 0;
  // The turn's cancellation watch as this attempt saw it.
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel;
  provider_health::FlexDecision flex;
  bool detail_collected = false;
  // The selection the request carried, for the attempt's inference outcome.
  std::optional<core::ResolvedSelectionV1> resolved_selection;
  // The recovery a mid-stream context-too-large answer runs.
  StreamCapacityRecovery capacity;
  // Kept when the logging settings retain them, for the failure autopsy.
  std::optional<providers::ProviderRequestDiagnostics> request_diagnostics;
  // With provider autopsies on: the request as sent, for the report of a failed stream.
  std::shared_ptr<const AttemptAutopsy> autopsy;
  // Describes the request as it was sent after an HTTP 400 with no output (a warning, then the
  // request measured when the attempt kept it).
  Http400Diagnostics http_400_diagnostics;
};

using TerminalRecovery = model_routing::AttemptRecovery;

// A failure that its driver will not retry on the same model. The provenance (selector,
// failure reason, position, recovery, origin) is what the route state is told.
struct TerminalAttempt {
  core::ProviderError error;
  TurnResult fallback;   // what the attempt ends with when no candidate switch happens
  std::string selector;
  std::string failure_reason;
  std::uint32_t position = 0;
  TerminalRecovery recovery = TerminalRecovery::RetriesExhausted;
  core::RouteFailureOrigin origin = core::RouteFailureOrigin::Provider;
  std::optional<std::vector<core::ContentBlock>> partial;
};

struct TerminalDisposition {
  struct Fallback {
    TurnSuccess success;
  };
  struct Switched {
    bool rate_limited = false;
  };
  std::variant<Fallback, Switched> value;
};

struct StreamConsumeOutcome {
  struct Completed {};
  struct Retry {};
  struct Cancelled {};
  struct ReasoningLoop {
    std::uint32_t consecutive_blocks = 0;
    std::uint32_t opaque_blocks = 0;
  };
  struct Shutdown {};
  struct ProviderError {
    TerminalAttempt attempt;
  };
  struct Finished {
    TurnResult result;
  };
  std::variant<Completed, Retry, Cancelled, ReasoningLoop, Shutdown, ProviderError, Finished> value;
};

}  // namespace ow::daemon::agent_loop
