#include "daemon/agent_loop/stream_retry_state.hpp"

#include <algorithm>
#include <limits>

#include "daemon/agent_loop/response_heuristics.hpp"

namespace ow::daemon::agent_loop {

void StreamRetryState::begin_iteration() {
  if (iteration < std::numeric_limits<std::uint64_t>::max()) ++iteration;
}

void StreamRetryState::give_back_iteration() {
  if (iteration > 0) --iteration;
}

void StreamRetryState::begin_attempt() {
  if (attempt < std::numeric_limits<std::uint64_t>::max()) ++attempt;
}

void StreamRetryState::reset_empty_stream_streak() {
  empty_stream_model.reset();
  empty_stream_streak = 0;
}

void StreamRetryState::note_finalized_assistant_blocks(const std::vector<core::ContentBlock>& blocks) {
  if (!blocks_have_meaningful_content(blocks)) return;
  reasoning_nudges = 0;
  subagent_interrupt_rounds = 0;
  reasoning_final_retry_spent = false;
}

void StreamRetryState::reset_flaky_model_containment() {
  recent_reply_signatures.clear();
  recent_containment_fingerprints.clear();
  containment_rounds = 0;
  tool_markup_bounces = 0;
}

bool StreamRetryState::note_containment_assistant_message(const std::vector<core::ContentBlock>& blocks) {
  if (auto signature = assistant_message_signature(blocks)) {
    recent_reply_signatures.push_back(std::move(*signature));
    while (recent_reply_signatures.size() > kReplySignatureWindow) recent_reply_signatures.pop_front();
  }
  if (auto fingerprint = containment_fingerprint(blocks)) {
    recent_containment_fingerprints.push_back(std::move(*fingerprint));
    while (recent_containment_fingerprints.size() > kContainmentWindow) recent_containment_fingerprints.pop_front();
  } else if (!recent_containment_fingerprints.empty()) {
    // A reply without text or tool calls still ages the window.
    recent_containment_fingerprints.pop_front();
  }
  const auto& window = recent_containment_fingerprints;
  const bool repeated = std::any_of(window.begin(), window.end(), [&](const std::string& entry) {
    return std::count(window.begin(), window.end(), entry) >= 3;
  });
  if (!repeated) containment_rounds = 0;
  return repeated;
}

std::size_t StreamRetryState::containment_output_trailing_identical() const {
  if (recent_containment_fingerprints.empty()) return 0;
  const std::string& last = recent_containment_fingerprints.back();
  std::size_t n = 0;
  for (auto it = recent_containment_fingerprints.rbegin(); it != recent_containment_fingerprints.rend() && *it == last;
       ++it) {
    ++n;
  }
  return n;
}

void StreamRetryState::reset_retaining_recovery_ladders() {
  StreamRetryState fresh;
  fresh.recent_reply_signatures = std::move(recent_reply_signatures);
  fresh.recent_containment_fingerprints = std::move(recent_containment_fingerprints);
  fresh.reasoning_loop_detections = reasoning_loop_detections;
  fresh.tool_markup_bounces = tool_markup_bounces;
  fresh.lifetime_continuations = lifetime_continuations;
  fresh.containment_rounds = containment_rounds;
  // The re-arm budgets do not come back with a candidate switch.
  fresh.stream_compaction_rearm_budget = 0;
  fresh.pre_send_rearm_budget = 0;
  *this = std::move(fresh);
}

void StreamRetryState::reset_for_rate_limit_advance() {
  const auto window = rate_limit_window_started_at;
  const auto transient = transient_retries;
  const auto rate_limit = rate_limit_retries;
  reset_retaining_recovery_ladders();
  rate_limit_window_started_at = window;
  transient_retries = transient;
  rate_limit_retries = rate_limit;
}

bool StreamRetryState::try_rearm_stream_compaction(bool calibrated_estimate_under_threshold) {
  if (!calibrated_estimate_under_threshold || stream_compaction_rearm_budget == 0 || !stream_compaction_tried) {
    return false;
  }
  stream_compaction_tried = false;
  --stream_compaction_rearm_budget;
  return true;
}

}  // namespace ow::daemon::agent_loop
