// The turn's retry memory: created once per turn by the iteration loop and lent, by exclusive
// reference, to every phase: iteration and attempt counters, retry ladders, one-shot recovery
// latches, re-arm budgets and the short reply histories output-loop containment compares.
// Counters saturate; decreases stop at 0. Nothing of it is persisted.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/content/content_block.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop {

struct StreamRetryState {
  // The shared state's progress counter and the conversation's message count after a
  // successful capacity-recovery compaction.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> capacity_recovery_checkpoint;
  std::deque<std::string> recent_reply_signatures;          // at most 3
  std::deque<std::string> recent_containment_fingerprints;  // at most 5
  std::optional<std::string> empty_stream_model;
  // The text of the last transport error that ended a stream part-way, for the give-up that
  // follows too many of them.
  std::optional<std::string> last_stream_interruption;
  std::optional<rt::Instant> rate_limit_window_started_at;
  std::uint64_t iteration = 0;
  std::uint64_t overhead_calibration = 0;
  std::uint64_t attempt = 0;
  std::uint64_t malformed_tool_json_retries = 0;
  std::uint32_t stream_compaction_rearm_budget = 2;
  std::uint32_t pre_send_rearm_budget = 2;
  std::uint32_t capacity_recovery_attempts_used = 0;
  std::uint32_t transient_retries = 0;
  std::uint32_t rate_limit_retries = 0;
  std::uint32_t consecutive_idle_timeouts = 0;
  std::uint32_t empty_stream_streak = 0;
  std::uint32_t reasoning_nudges = 0;
  std::uint32_t reasoning_loop_detections = 0;
  std::uint32_t subagent_interrupt_rounds = 0;
  std::uint32_t tool_markup_bounces = 0;
  std::uint32_t lifetime_continuations = 0;   // streams cut at their lifetime and continued, this turn
  bool first_usage_checked = false;
  bool stream_compaction_tried = false;
  bool capacity_recovery_attempted = false;
  bool forced_tool_choice_backstop_used = false;
  bool auth_recovery_tried = false;
  bool attempt_forces_tool = false;
  bool has_progress_reminder = false;
  bool reasoning_final_retry_spent = false;
  std::uint8_t containment_rounds = 0;

  static constexpr std::size_t kReplySignatureWindow = 3;
  static constexpr std::size_t kContainmentWindow = 5;

  static StreamRetryState make() { return {}; }

  // +1 per iteration, saturating.
  void begin_iteration();
  // A restart that spends no budget gives one iteration back, never below 0.
  void give_back_iteration();
  // +1 per provider attempt, saturating; never given back.
  void begin_attempt();

  void reset_empty_stream_streak();
  void note_finalized_assistant_blocks(const std::vector<core::ContentBlock>& blocks);
  void reset_flaky_model_containment();
  // Records the reply in both windows; true when some fingerprint occurs 3 times in its window.
  bool note_containment_assistant_message(const std::vector<core::ContentBlock>& blocks);
  std::size_t containment_output_trailing_identical() const;
  void reset_retaining_recovery_ladders();
  void reset_for_rate_limit_advance();
  bool try_rearm_stream_compaction(bool calibrated_estimate_under_threshold);

  friend bool operator==(const StreamRetryState&, const StreamRetryState&) = default;
};

}  // namespace ow::daemon::agent_loop
