// The daemon-event reducer: every item of the daemon's event stream changes the interface
// state by one rule. `apply_client_event` admits or drops the item, stamps turn activity and
// hands each kind to one family reducer (an arm). Nothing here waits, reads a clock or touches
// a file or socket: `now` (monotonic) and the wall clock come from the caller, read once per
// item, and the follow-up work is described in the returned outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "cli/tui/reducer/reduce_outcome.hpp"
#include "cli/tui/state/app_state.hpp"
#include "client/sse.hpp"
#include "core/event/event_envelope.hpp"

namespace ow::cli::tui {

// The clock readings of one reduction.
struct ReduceClock {
  rt::Instant now{};
  base::Timestamp utc_now;
};

ReduceOutcome apply_client_event(AppState& state, const client::SseEvent& item, ReduceClock clock);
// Every event kind the reducer's routing table names, the kinds it drops on purpose included;
// a kind outside it is dropped as unknown.
std::vector<std::string_view> routed_event_kinds();

// --- Arms ---------------------------------------------------------------------------------------
ReduceOutcome reduce_turn_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);
ReduceOutcome reduce_stream_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);
ReduceOutcome reduce_tool_job_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);
ReduceOutcome reduce_goal_wait_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);
ReduceOutcome reduce_subagent_lifecycle_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);
ReduceOutcome reduce_mcp_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);
ReduceOutcome reduce_notification_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);
ReduceOutcome reduce_compaction_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);
ReduceOutcome reduce_interrogative_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock);

// --- Shared rules ---------------------------------------------------------------------------------

// The text of a frame of a known kind that did not decode; the payload is cut at 2,000
// characters, so a huge frame cannot become a huge card.
std::string malformed_frame_text(std::string_view kind, std::string_view error, std::string_view payload);

// False for a released prompt; true for the current one; otherwise, without an in-progress
// response, exactly when no prompt is current, else when the response is the prompt's.
bool prompt_belongs_to_local_turn(const AppState& state, const core::PromptId& prompt_id);
// The same without the released-set check.
bool prompt_is_local_turn(const AppState& state, const core::PromptId& prompt_id);
// The prompt is the current turn's: it is current, or the in-progress response is its.
bool is_current_turn_prompt(const AppState& state, const core::PromptId& prompt_id);

// A goal continuation: the accepted prompt's turn, which its last answer closed, is open again
// so that the continuation's answer is shown under it.
void reopen_turn_for_goal_continuation(AppState& state, rt::Instant now);

// The first recorded end of the accepted prompt wins.
void record_turn_end(AppState& state, const core::PromptId& prompt_id, TurnOutcomeKind kind);

// The cancelled turn's streamed blocks become its assistant card (tool uses always, other
// blocks when not empty); nothing is added when nothing streamed.
ReduceOutcome settle_cancelled_turn(AppState& state, const core::PromptId& prompt_id, ReduceClock clock);
// The user cancelled the interrogative that held the turn.
void release_turn_for_cancelled_interrogative(AppState& state, rt::Instant now);

// --- Sub-agents -----------------------------------------------------------------------------------
std::optional<std::string> subagent_handle_of(const core::DaemonEvent& event);
void record_subagent_activity(AppState& state, const std::string& handle, const base::Timestamp& at);
// With a handle, records the sub-agent's activity and answers true: the main session is skipped.
bool event_scope_is_subagent(AppState& state, const std::optional<std::string>& handle, const base::Timestamp& at);
// The event's part in the sub-agent's own conversation (its view, made when absent): the
// stream, tool, error and compaction kinds; true when the view took it. `apply_client_event`
// hands it every event a sub-agent caused, before the arms keep it out of the main session.
bool apply_to_subagent_view(AppState& state, const std::string& handle, const core::DaemonEvent& event, ReduceClock clock);
// The lifecycle's marks in the view: the start note; at the end the response settles and the
// view may be dropped (`evict_completed_subagent_views`).
void note_subagent_started(AppState& state, const std::string& handle, std::string_view type, std::string_view model);
void complete_subagent_view(AppState& state, const std::string& handle, ReduceClock clock);
// Past 16 views, those of ended sub-agents go until 16 remain; the jobs viewer's selected one stays.
void evict_completed_subagent_views(AppState& state);

// --- Interrogatives -------------------------------------------------------------------------------
bool interrogative_is_known(const AppState& state, const core::InterrogativeId& id);
// The record an `interrogative` or `ask_user_question` event is shown with; none for other kinds.
std::optional<PendingInterrogative> pending_interrogative_record(const core::DaemonEvent& event);

// --- Goals ----------------------------------------------------------------------------------------
bool record_goal_transition(AppState& state, const core::GoalTransition& transition, const core::CurrentGoal& goal);
void push_goal_card(AppState& state, std::string label, std::optional<std::string> lifecycle, std::string detail);
std::string goal_transition_label(const core::GoalTransition& transition);

// --- Compaction markers ---------------------------------------------------------------------------
// `summary_method`: the compaction wrote a summary fencepost, never labelled native.
bool complete_compaction_marker(AppState& state, std::string_view compaction_id, std::optional<std::string> summary,
                                bool native_fallback, bool summary_method = false);
void cancel_compaction_marker(AppState& state, std::string_view compaction_id, std::string detail);
void fail_compaction_marker(AppState& state, std::string_view compaction_id, std::string detail);

// --- Labels ---------------------------------------------------------------------------------------
// "standard", "bypass", "bypass+" or "autonomous".
std::string_view monitor_label(const core::PermissionMonitor& monitor);

// A count with thousands separators: 12345 → "12,345".
std::string with_thousands_separators(std::uint64_t n);

}  // namespace ow::cli::tui
