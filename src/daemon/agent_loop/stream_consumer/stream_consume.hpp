// Reading the chunk stream of one provider attempt: a biased wait over the lifetime deadline,
// the turn's cancellation, the next stream item, the daemon's shutdown, the forced stall and
// the idle deadline (in that order on every wake-up, so no item is ever lost to a losing
// branch); every chunk folded into the accumulators and mirrored to clients; and every way
// the stream can end settled into a StreamConsumeOutcome.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/daemon.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/retry.hpp"
#include "daemon/agent_loop/stream_consumer/stream_types.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

struct ProviderRebuildHooks;   // auth_recovery.hpp

inline constexpr std::uint32_t kMainReasoningLoopThreshold = 40;
inline constexpr std::uint32_t kSubagentReasoningLoopThreshold = 50;

// The pointers belong to the caller and outlive the call.
struct StreamConsumeInputs {
  rt::Instant attempt_start{};
  StreamConsumerTiming timing;
  StreamAccumulators* accumulators = nullptr;
  StreamRetryState* retry = nullptr;
  config::RetryConfig retry_config;
  TurnRandom* random = nullptr;
  // The attempt's clone of the cancellation watch; absent: the runner's own.
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel;
  StreamCapacityRecovery capacity;
  // Null: the provider rebuild of an authentication failure reads the configuration on disk.
  std::shared_ptr<const ProviderRebuildHooks> rebuild_hooks;
  // Run once, for an HTTP 400 before any output.
  Http400Diagnostics http_400_diagnostics;
  // Null: no failure autopsy is written.
  std::shared_ptr<const AttemptAutopsy> autopsy;
};

// The stream is read by a child task and dropped (ending its transfer) when the call returns.
rt::Task<StreamConsumeOutcome> consume_provider_stream(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                       providers::TurnStreamPtr stream, StreamConsumeInputs inputs);

// The idle ending ("idle_timeout" or "forced_stall"): everything kept, `idle_stalled` set.
rt::Task<StreamConsumeOutcome> complete_stream_as_idle_timeout(rt::Instant attempt_start,
                                                               std::shared_ptr<turn_runner::TurnRunner> runner,
                                                               StreamAccumulators* accumulators,
                                                               StreamRetryState* retry, std::string reason);
// The lifetime ending: blocks still open are dropped, closed ones kept, `lifetime_truncated` set.
rt::Task<StreamConsumeOutcome> complete_stream_as_lifetime_limit(rt::Instant attempt_start,
                                                                 std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                 StreamAccumulators* accumulators);

// The assistant message (also with no blocks), then a cancelled result per tool use.
std::vector<core::Message> build_shutdown_assistant_and_cancelled_results(std::vector<core::ContentBlock> content,
                                                                          const core::PromptId& prompt_id);

}  // namespace ow::daemon::agent_loop
