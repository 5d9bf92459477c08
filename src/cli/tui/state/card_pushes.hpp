// Adding cards the daemon did not send (local messages, runtime notes, prompt cards, notes
// that repeat), with the revisions advanced once the card is in; and the small texts and
// flashes the reducers show.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/app_state.hpp"
#include "core/wire/classifier.hpp"
#include "core/wire/reload_report.hpp"

namespace ow::cli::tui {

// --- Local messages and runtime notes ---------------------------------------------------------

// Appends the card with its meta and owning id, then advances `cards_revision` and
// `view_revision`.
void push_local_message(AppState& state, ConversationEntry card, CardMeta meta, std::optional<CardId> id);
void push_client_card(AppState& state, ConversationEntry card);
// The text is moved into the card, never copied.
void push_runtime_note(AppState& state, NoteKind kind, std::string text);

// A classifier decision as its card reads it; the live event and the history item fill it alike.
// The subject is the shell command when the call has one that is not blank, else the tool's name.
entry::PermissionClassification classification_entry(std::string call_id, std::string_view tool_name,
                                                     const std::optional<std::string>& command,
                                                     core::ClassifierOutcome outcome,
                                                     std::optional<core::ClassifierRiskLevel> risk,
                                                     std::optional<core::ClassifierPermissivenessLevel> permissiveness,
                                                     std::optional<std::string> explanation,
                                                     std::optional<std::string> subagent);

// --- Failed daemon requests, as the user reads them -------------------------------------------

// How a request to the daemon failed. The daemon link's transport error grows from this.
struct TuiTransportError {
  enum class Kind : std::uint8_t { transport, unchanged, todo_has_dependents, other };
  Kind kind = Kind::other;
  std::string display;                  // the error's own text
  std::vector<std::string> dependents;  // for todo_has_dependents
};
std::optional<std::string> switch_error_message(const TuiTransportError& error);
std::string todo_delete_error_message(const TuiTransportError& error);
std::string prompt_submission_error_message(const TuiTransportError& error);
// The recorded entry, for the prompt file; nothing when the history keeps nothing.
std::optional<PromptHistoryEntry> append_accepted_prompt_to_history(AppState& state, std::string text);

// --- Flashes ------------------------------------------------------------------------------------

Flash reload_queued_flash(rt::Instant now);
Flash reload_completed_flash(const core::ReloadResponse& response, rt::Instant now);
std::string_view reload_subsystem_label(core::ReloadSubsystem subsystem);
// The last string member of that name in a JSON object text, as a parsed object would hold.
std::optional<std::string> json_string_member(std::string_view json, std::string_view key);

// --- Note texts ---------------------------------------------------------------------------------

std::string format_stream_gap(std::uint64_t missed);
std::string format_stream_error(std::string_view error, std::uint32_t count);
std::string format_mcp_connected(std::string_view server, bool http, std::uint64_t tools, std::uint64_t resources);
std::string format_mcp_disconnected(std::string_view server, bool http, std::string_view reason);
std::string format_mcp_reconnecting(std::string_view server, bool http, std::uint64_t attempt, std::uint64_t delay_ms);
std::string format_mcp_disabled(std::string_view server, bool http, std::string_view reason);
std::string format_notifications_pending(std::uint64_t count);
std::string format_provider_error(std::string_view display, std::optional<std::string_view> detail);
std::string shorten_first_line(std::string_view text);
std::string reason_head(std::string_view text);
// The whole reason, trimmed, when reason_head leaves part of it out; empty otherwise.
std::string whole_reason_if_cut(std::string_view text);

// --- Notes that update in place ---------------------------------------------------------------

// What a note push asks of its caller.
struct NoteOutcome {
  bool changed = false;
  bool refresh_history = false;
};
NoteOutcome note_stream_gap(AppState& state, std::uint64_t missed);
// True when a new note was added; an identical error right after the last one counts up.
bool push_or_update_stream_error_note(AppState& state, std::string_view error);
// True when the server had no status note yet. `failure_reason`, when given, replaces the
// reason the expanded note shows under its lines (empty: none); a disconnect passes its whole
// reason when the short line cut it, so a missing command and a crash read apart.
bool push_or_update_mcp_status_note(AppState& state, std::string_view server, NoteKind kind,
                                    std::string_view long_text, std::string short_line,
                                    std::optional<std::string> failure_reason = std::nullopt);
struct McpNoteRef {
  std::size_t index = 0;
  NoteKind kind = NoteKind::mcp_connected;
  friend bool operator==(const McpNoteRef&, const McpNoteRef&) = default;
};
std::optional<McpNoteRef> find_mcp_status_note(const AppState& state, std::string_view server);
void push_described_note(AppState& state, std::string text, CardMeta meta);

// --- Card pushes with identity ----------------------------------------------------------------

CardMeta card_meta(const std::optional<std::string>& facet, std::string_view model);
void push_card_with_identity(AppState& state, HistoryItemIdentity identity, ConversationEntry card, CardMeta meta);
void push_card_with_identity_and_id(AppState& state, HistoryItemIdentity identity, const core::PromptId& id,
                                    ConversationEntry card, CardMeta meta, base::Timestamp utc_now);
void push_prompt_card(AppState& state, const core::PromptId& prompt_id, ConversationEntry card, base::Timestamp utc_now);
void after_card_push(AppState& state, const core::PromptId& prompt_id);
bool push_subagent_card(AppState& state, ConversationEntry card, std::string_view handle, std::string_view emitted_at,
                        bool completion);
void append_loaded_instruction_path(AppState& state, std::string path);
// The goal driver's budget as a goal card shows it: the known limits and the current goal's use.
std::optional<entry::GoalCardLimits> goal_card_limits(const AppState& state);
// The goal driver's prompt for one continuation, as its compact card shows it: the goal, the
// continuation's number and the limit when known.
struct GoalContinuation {
  std::string summary;
  std::uint32_t number = 0;
  std::optional<std::uint64_t> limit;
};
entry::GoalStatus goal_continuation_card(const std::string& goal_id, const GoalContinuation& continuation);
// The continuation a driver prompt (a reiterated user message) stands for, read from its
// "Goal:" and "Continuation: n/limit" lines; none for any other reiterated text.
std::optional<GoalContinuation> parse_goal_continuation(std::string_view text);
void push_context_cleared_card(AppState& state, std::optional<std::string> plan_file, std::optional<std::string> text);
void update_attachment_fingerprint(AppState& state, const core::PromptId& prompt_id);

// --- Prompt acceptance --------------------------------------------------------------------------

// The turn of an accepted prompt has begun: its timer runs (and no longer counts as finished),
// it is the prompt in flight, the session is busy and not cancelling, and the streaming buffer
// is the turn's (a stream that began before the acceptance keeps what it streamed).
void mark_turn_started(AppState& state, const core::PromptId& prompt_id, rt::Instant accepted_at);
// The origin labels a local message carries: the active facet when not empty, the active model.
CardMeta origin_meta(const AppState& state);

// The daemon accepted a submitted prompt: start its timer, make it current, push its card.
// Returns whether anything changed (always true).
bool apply_prompt_accepted_at(AppState& state, std::string text, const core::PromptId& prompt_id,
                              std::vector<PromptAttachment> images, rt::Instant accepted_at,
                              base::Timestamp utc_now);

// --- Queries --------------------------------------------------------------------------------------

std::optional<std::string> write_plan_content(const entry::ToolCall& call);
bool domains_touch_client_state(std::span<const std::string> domains);
bool domains_only_todos_or_updates(std::span<const std::string> domains);
bool newest_card_is_clear_marker(const AppState& state);
std::optional<std::size_t> newest_card_with_key(const std::vector<CardKey>& keys, const CardKey& key);
std::optional<std::string> json_content_text(const std::optional<std::string>& json);
bool drop_transient_notes(AppState& state);

// The result card that answers a tool call, searched after `after` (all cards when absent).
std::optional<ToolResultSummary> find_tool_result(std::span<const ConversationEntry> cards,
                                                  std::optional<std::size_t> after, std::string_view call_id);

}  // namespace ow::cli::tui
