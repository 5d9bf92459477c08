// The loop's own state for one turn and the prologue that opens it. The frame is owned by the
// loop's coroutine and dropped when the loop returns, on every path; nothing of it outlives the
// turn. The per-turn record the phases share with the runner is the runner's `loop` part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/daemon.hpp"
#include "daemon/agent_loop/retry.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_runner_impl/budget_admission.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/turn_runner/turn_cancel.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "daemon/usage/usage.hpp"
#include "rt/task.hpp"

namespace ow::config {
class Environment;
}

namespace ow::daemon::agent_loop::request {
struct AssembledRequest;
}

namespace ow::daemon::agent_loop::tool_run {
struct ToolRunServices;
}

namespace ow::daemon::agent_loop {

struct TurnLoopFrame {
  std::shared_ptr<const CompactionStrategy> compaction;
  // Absent when the runner has no cancellation watch.
  std::shared_ptr<turn_runner::WatchTurnCancelSignal> cancel_signal;
  // The runner's last usage at turn start, twice: the turn start and the reasoning-loop
  // retry checkpoint.
  std::optional<usage::UsageSnapshot> turn_start_usage;
  std::optional<usage::UsageSnapshot> reasoning_checkpoint_usage;
  std::optional<std::size_t> history_rewind_checkpoint;
  StreamRetryState retry;
  std::uint64_t max_tool_turns = 0;
  std::optional<std::uint64_t> last_progress_report;
  std::uint64_t pending_corrective_retries = 0;
  std::uint32_t give_up_count = 0;
  turn_runner_impl::WrapUpFlags wrap_up;
  bool force_progress = false;
  bool forced_tool_choice = false;
  config::RetryConfig retry_config;
  std::uint64_t stall_backoff_base_ms = 0;
  // The turn's one random source of retry delays; tests pin it.
  std::shared_ptr<TurnRandom> random = std::make_shared<SeededTurnRandom>();
  // Per iteration.
  std::optional<std::string> exit_tool_name;
  std::optional<std::string> progress_tool_name;
  // What request assembly built for attempt preparation; replaced every iteration.
  std::shared_ptr<request::AssembledRequest> assembled_request;
  // Each forced reminder is committed at most once per turn, restarts included.
  bool exit_reminder_delivered = false;
  bool progress_reminder_delivered = false;
  // Consecutive empty responses: plain ones (every one of the main session), and a
  // sub-agent's reasoning-only ones. A queued prompt taking over resets both.
  std::uint32_t empty_responses = 0;
  std::uint32_t reasoning_only_responses = 0;
  // Reminder retries after the forced exit_tool wrap-up; at most 2.
  std::uint64_t exit_tool_retries = 0;
  // (hook name, context hash) of every pre-model hook context injected this turn.
  std::set<std::pair<std::string, std::uint64_t>> injected_hook_contexts;
  // The tool names exposed to the model this turn; absent before the first request.
  std::optional<std::vector<std::string>> exposed_tool_names;
  // Set by the preamble when it appended a built-in reminder this iteration.
  bool builtin_reminder_appended = false;
  // Tools refused in the current batch for being batched with others; a name counts once per
  // batch while it is here.
  std::set<std::string> exclusion_refused_tools;
  // What the tool runs of the turn share (the input validator cache); made by the first batch.
  std::shared_ptr<tool_run::ToolRunServices> tool_run_services;
};

// The environment the loop's knobs read: the runner's own, else the process's.
const config::Environment& loop_environment(const turn_runner::TurnRunner& runner);

// Cancel signal, turn-start usage (the runner's slot is left empty), prompt scope,
// message_start, then the rest of the frame. Fails only when message_start cannot be sent.
rt::Task<std::expected<std::unique_ptr<TurnLoopFrame>, TurnError>> begin_turn_invocation(
    std::shared_ptr<turn_runner::TurnRunner> runner, std::shared_ptr<const CompactionStrategy> compaction);

}  // namespace ow::daemon::agent_loop
