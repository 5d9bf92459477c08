// Everything a turn writes into its conversation goes through these operations: each wraps
// one history transaction (durable log and in-memory conversation together, or neither) with
// the turn's usage bookkeeping, and nothing is published before the durable append succeeded.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "core/message/message.hpp"
#include "core/tool/tool_result.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {

using turn_runner::TurnRunner;

// The sub-agent's own log when it has one, else the session log through the application
// state; none for a runner that keeps its conversation in memory only. Carries the runner's
// conversation and last-usage slot.
std::optional<history::HistoryTx> history_tx(const TurnRunner& runner);

// In order; an empty list changes nothing. On failure the conversation and the usage slot are
// as before the call and nothing is published. `skip_sync_publication` leaves the
// history_appended record to the caller.
rt::Task<history::Result<void>> append_messages(std::shared_ptr<TurnRunner> runner, std::vector<core::Message> messages,
                                                bool skip_sync_publication = false);
// As append_messages, for a caller that already holds the history write lock: the append
// takes `guard` and releases it when its work ends.
rt::Task<history::Result<void>> append_messages_locked(std::shared_ptr<TurnRunner> runner,
                                                       std::vector<core::Message> messages,
                                                       history::HistoryWriteGuard guard);
rt::Task<history::Result<void>> append_message(std::shared_ptr<TurnRunner> runner, core::Message message);
// As append_message; on success a copy of the message joins `emitted_later`, whose events the
// caller sends afterwards. `emitted_later` must outlive the call.
rt::Task<history::Result<void>> append_message_with_events(std::shared_ptr<TurnRunner> runner, core::Message message,
                                                           std::vector<core::Message>* emitted_later);

// One tool_result message with every pending result in order, each bounded first (an oversized
// output spills to the session's tool-results directory). A failure is logged and returned as
// "failed to persist tool results: {history error}": a turn that went on without them would
// show the model calls without results, and it would run the same tools again.
[[nodiscard]] rt::Task<std::expected<void, TurnError>> flush_tool_results(std::shared_ptr<TurnRunner> runner,
                                                                          std::vector<core::ToolResult> pending);
// For a caller that stops the turn with `error`: sends it as the turn's model_error event
// (a failed send is ignored: the log may be what cannot be written) and gives it back.
rt::Task<TurnError> announce_turn_stop(std::shared_ptr<TurnRunner> runner, TurnError error);

// The partial assistant message of a cancelled stream and, when it asked for tools, one
// tool_result message with a cancelled result per tool use.
rt::Task<history::Result<void>> persist_partial_assistant_with_cancelled_results(
    std::shared_ptr<TurnRunner> runner, std::vector<core::ContentBlock> content);
rt::Task<void> persist_cancelled_partial_assistant(std::shared_ptr<TurnRunner> runner,
                                                   std::vector<core::ContentBlock> content);

// Records a latch (session scratch key set to true) and its reminder in one append, applies
// the latch to the in-memory session state only after the append succeeded, then emits the
// reminder's system_reminder event.
rt::Task<std::expected<void, std::string>> persist_latch_with_reminder(std::shared_ptr<TurnRunner> runner,
                                                                       std::string latch_key, core::Message reminder);

// "provider error: failed to persist {what}: {history error}"
TurnError reminder_persist_error(std::string_view what, const history::HistoryError& error);

// Whether the newest assistant message (before any newer user message) runs git diff or git
// status through shell_exec.
bool last_assistant_has_git_diff_or_status(const TurnRunner& runner);

// The session title inference breaker's decision at a time.
struct TitleInferenceDecision {
  enum class Kind { proceed, back_off, circuit_open, nothing_to_do };
  Kind kind = Kind::nothing_to_do;
  std::uint64_t remaining_secs = 0;   // back_off only
  friend bool operator==(const TitleInferenceDecision&, const TitleInferenceDecision&) = default;
};

// The session's title inference: whether an episode may start now, and the episode itself.
// A proceed decision marks the episode as in flight, so the caller starts it exactly once.
class TitleInferenceBreaker {
 public:
  virtual ~TitleInferenceBreaker() = default;
  virtual TitleInferenceDecision retry_decision(base::Timestamp now) = 0;
  // Starts the episode a proceed decision admitted, in the background; never waits for it.
  virtual void start_episode() = 0;
};

// A runner without title inference: there is never anything to do.
class InertTitleInferenceBreaker final : public TitleInferenceBreaker {
 public:
  TitleInferenceDecision retry_decision(base::Timestamp) override { return {}; }
  void start_episode() override {}
};

inline constexpr std::uint32_t kTitleInferenceThreshold = 3;
// Whether a runner that completed this many iterations asks the breaker at all.
bool title_inference_due(const TurnRunner& runner, std::uint32_t completed_iterations);
// Asks the breaker once the threshold is reached (main session with a state only), at the
// runner's clock, logs its answer and starts the episode on proceed. Nothing to do below it.
TitleInferenceDecision maybe_spawn_title_inference(const TurnRunner& runner, std::uint32_t completed_iterations,
                                                   TitleInferenceBreaker& breaker);

}  // namespace ow::daemon::agent_loop::turn_runner_impl
