// AppState: everything the terminal interface knows and shows of the attached session. One
// owner, the render loop's task: no field is locked, and other tasks reach the state only
// through the loop's external channel. The operations never wait, never read a clock (each
// takes `now` from its caller) and do no I/O; the only log record written is the retirement
// of a provider wait.
//
// The cards are a `CardList`, which keeps what each card carries in step with it; the other
// tables keyed by card position or id are kept in step by every push and removal.
// `check_invariants` states what holds after every operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/timestamp.hpp"
#include "base/uuid.hpp"
#include "cli/tui/history_search_popup/history_search_popup.hpp"
#include "cli/tui/prompt_typeahead/active/active.hpp"
#include "cli/tui/state/card_key.hpp"
#include "cli/tui/state/card_list.hpp"
#include "cli/tui/state/click_memory.hpp"
#include "cli/tui/state/live_wrap_cache.hpp"
#include "cli/tui/state/conversation_entry.hpp"
#include "cli/tui/state/error_dialog.hpp"
#include "cli/tui/state/feedback_modal.hpp"
#include "cli/tui/state/floating_window.hpp"
#include "cli/tui/state/rewind_states.hpp"
#include "cli/tui/state/frame_state.hpp"
#include "cli/tui/state/interrogative_takeover.hpp"
#include "cli/tui/state/navigation.hpp"
#include "cli/tui/state/todo_projection.hpp"
#include "cli/tui/state/prompt_history.hpp"
#include "cli/tui/state/prompt_input.hpp"
#include "cli/tui/state/typeahead_slots.hpp"
#include "cli/tui/state/viewer_states.hpp"
#include "cli/tui/state/window_title_state.hpp"
#include "core/event/event_types.hpp"
#include "core/goal/goal.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/compaction_records.hpp"
#include "core/options/model_options_state.hpp"
#include "core/state/context_usage.hpp"
#include "core/state/pending_input.hpp"
#include "core/state/provider_waits.hpp"
#include "core/state/state_values.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/tool/jobs_tree.hpp"
#include "cli/tui/state/jobs_viewer_state.hpp"
#include "core/wire/lsp_status.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/prompt_image.hpp"
#include "core/wire/state_entries.hpp"
#include "rt/clock.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/widgets/text_area.hpp"
#include "tui_text/wrap/cached_body.hpp"
#include "tui_text/wrap/content_cache.hpp"
#include "tui_theme/theme.hpp"

namespace ow::core {
struct DaemonEvent;
}

namespace ow::cli::tui {

// A transient status-line message. Every flash lasts 4 s from the `now` it is set with.
enum class FlashLevel : std::uint8_t { info = 0, success = 1, warning = 2, advice = 3, error = 4 };
struct Flash {
  static constexpr rt::Duration kLifetime = std::chrono::seconds(4);
  std::string text;
  rt::Instant expires_at{};
  FlashLevel level = FlashLevel::info;
  static Flash lasting(std::string text, FlashLevel level, rt::Instant now);
  friend bool operator==(const Flash&, const Flash&) = default;
};

// A side record placed after a card: the model's request options or the language servers, as
// they were when the developer asked. The card formats the data, so an older card keeps showing
// its own moment after later changes.
struct CardAnchoredItem {
  enum class Kind : std::uint8_t { model_options, lsp_status };
  Kind kind = Kind::model_options;
  std::size_t position = 0;
  std::uint64_t record_id = 0;
  std::optional<std::string> model;                 // model options: the model then, if known
  core::ModelOptionsStateSnapshotV1 model_options;  // model options: empty when none were loaded
  core::LspStatusResponse lsp_status;               // language servers
  std::uint64_t content_hash = 0;                   // of the data above, taken once when recorded

  static CardAnchoredItem model_options_record(std::size_t position, std::uint64_t record_id,
                                               std::optional<std::string> model,
                                               core::ModelOptionsStateSnapshotV1 snapshot);
  static CardAnchoredItem lsp_status_record(std::size_t position, std::uint64_t record_id,
                                            core::LspStatusResponse status);
  friend bool operator==(const CardAnchoredItem&, const CardAnchoredItem&) = default;
};

// The status lines of one MCP server's note.
struct McpStatusRecord {
  std::size_t index = 0;
  std::deque<std::string> lines;  // at most 20
  std::uint64_t dropped = 0;
  std::string failure_reason;  // the newest disconnect's whole reason when its line cut it
  friend bool operator==(const McpStatusRecord&, const McpStatusRecord&) = default;
};

struct ToolResultSummary {
  std::string output;
  std::optional<std::string> detail;
  bool is_error = false;
  friend bool operator==(const ToolResultSummary&, const ToolResultSummary&) = default;
};
struct ToolResultRef {
  std::size_t position = 0;
  ToolResultSummary summary;
  std::uint64_t fingerprint = 0;
  friend bool operator==(const ToolResultRef&, const ToolResultRef&) = default;
};

// One attachment of a prompt: its two names and the reference to its data.
struct PromptAttachment {
  std::string label;
  std::string kind;
  std::string data_ref;
  friend bool operator==(const PromptAttachment&, const PromptAttachment&) = default;
};

struct StreamErrorNote {
  std::string error;
  std::size_t index = 0;
  std::uint32_t count = 1;
  friend bool operator==(const StreamErrorNote&, const StreamErrorNote&) = default;
};

enum class ToolCallState : std::uint8_t { pending, succeeded, failed };
using SubagentCardPrompts = std::map<std::size_t, std::string>;
using ToolCallStates = std::map<std::string, ToolCallState>;

// The key a wrapped body is cached under: the card, its content fingerprint and the width.
struct BodyCacheKey {
  CardKey card;
  std::uint64_t fingerprint = 0;  // the render generation of a per-card key, the content's fingerprint else
  std::uint16_t width = 0;
  std::uint8_t flags = 0;
  std::uint32_t revision = 0;
  friend bool operator==(const BodyCacheKey&, const BodyCacheKey&) = default;
  friend auto operator<=>(const BodyCacheKey&, const BodyCacheKey&) = default;
};
struct BodyCacheKeyHash {
  std::size_t operator()(const BodyCacheKey& k) const noexcept;
};
using ContentWrapCacheType = tui_text::ContentWrapCache<BodyCacheKey, tui_text::CachedBody, BodyCacheKeyHash>;

// The conversation viewport as the surface leaves it each frame and input handling changes it:
// the scroll position, the frame's mouse regions and the per-card wrapped bodies.
struct SurfaceViewport {
  std::uint32_t conversation_scroll_offset = 0;  // lines back from the newest; 0: following the bottom
  std::uint32_t conversation_max_scroll = 0;
  std::uint16_t viewport_rows = 0;
  bool new_messages_below = false;
  bool cards_unsettled = false;
  bool bottom_row_mismatch = false;
  std::optional<CardKey> reveal_request;
  LayoutHitMap hit_map;
  std::map<BodyCacheKey, std::shared_ptr<const tui_text::CachedBody>> wrapped_body_cache;
  std::map<CardKey, BodyCacheKey> card_wrap_keys;
  std::uint64_t wrapped_body_cache_bytes = 0;
  friend bool operator==(const SurfaceViewport&, const SurfaceViewport&) = default;
};

struct TextSelection {
  CardKey card;
  std::uint32_t anchor_line = 0, anchor_column = 0, focus_line = 0, focus_column = 0;
  friend bool operator==(const TextSelection&, const TextSelection&) = default;
};

enum class TurnTimerState : std::uint8_t { running, completed, cancelled, superseded, failed, interrupted };
struct TurnTimer {
  rt::Instant started_at{};
  std::optional<rt::Instant> ended_at;
  TurnTimerState state = TurnTimerState::running;
  friend bool operator==(const TurnTimer&, const TurnTimer&) = default;
};

enum class TurnOutcomeKind : std::uint8_t { done, failed, cancelled };
struct TurnOutcomeRecord {
  TurnOutcomeKind outcome = TurnOutcomeKind::done;
  std::string text;
  base::Timestamp timestamp;
  std::optional<core::PromptId> id;
  friend bool operator==(const TurnOutcomeRecord&, const TurnOutcomeRecord&) = default;
};

// An in-flight provider retry wait of one prompt.
struct BackoffWait {
  rt::Instant deadline{};
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint64_t delay_ms = 0;
  std::uint8_t error_class = 0;  // 0 rate limit, other values a failure retry
  friend bool operator==(const BackoffWait&, const BackoffWait&) = default;
};
struct RetiredProviderWait {
  std::uint64_t waited_ms = 0;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  friend bool operator==(const RetiredProviderWait&, const RetiredProviderWait&) = default;
};

struct SubagentRecord {
  std::string subagent_type;
  std::string model;
  std::optional<BackoffWait> backoff;
  bool running = false;
  std::optional<base::Timestamp> last_event_at, started_at, ended_at;
  std::string result_summary;
  friend bool operator==(const SubagentRecord&, const SubagentRecord&) = default;
};

// A block still streaming: its announced kind and what its deltas added so far.
struct StreamingBlock {
  core::ContentBlockKind kind;  // Text: a text block; anything else a typed block
  std::string text;             // text, tool-input JSON, reasoning text or opaque data
  std::string secondary;        // reasoning summary
  std::optional<std::string> signature, opaque_id;
  friend bool operator==(const StreamingBlock&, const StreamingBlock&) = default;
};

// The assistant message being streamed for a prompt.
struct InFlightTurn {
  core::PromptId prompt_id;
  std::vector<core::ContentBlock> blocks;
  std::uint64_t text_length = 0;
  std::map<std::uint32_t, StreamingBlock> open_blocks;                      // by block index
  std::vector<std::pair<std::uint32_t, core::ContentBlock>> finished_blocks;  // in stop order
  std::map<std::uint32_t, rt::Instant> reasoning_started;                   // open reasoning runs
  std::vector<std::uint64_t> reasoning_runs_ms;                             // finished runs, in order
  std::uint64_t revision = 0;
  friend bool operator==(const InFlightTurn&, const InFlightTurn&) = default;
};

// An interrogative as it waits to be shown: what presentation needs, and the event it came
// in (shared and never changed) for the takeover's views.
struct PendingInterrogative {
  core::InterrogativeId id;
  core::InterrogativeType type = core::InterrogativeType::permission;
  std::string question;
  std::optional<core::PromptId> prompt_id;
  std::optional<std::string> subagent_handle;
  std::optional<std::string> prepared_answer;
  std::shared_ptr<const core::DaemonEvent> event;
  friend bool operator==(const PendingInterrogative&, const PendingInterrogative&) = default;
};
// The questions of an `ask_user_question` form; none for every other interrogative.
const std::vector<core::AskUserQuestion>* ask_questions(const PendingInterrogative& pending);

// One job as the jobs pane shows it.
struct JobRow {
  core::JobSnapshot job;        // identity `handle`, `status`, finished-at `ended_at`, labels
  bool no_activity = false;     // left out of the activity checks
  bool cancel_requested = false;
  friend bool operator==(const JobRow&, const JobRow&) = default;
};
struct SettledJob {
  core::JobStatus status;
  std::optional<base::Timestamp> seen_at;
  bool cancel_requested = false;
  friend bool operator==(const SettledJob&, const SettledJob&) = default;
};

// How the updates panel was last set by /fyi: not at all (it follows the updates), closed or open.
enum class ConversationUpdatesMode : std::uint8_t { Auto = 0, Closed = 1, Open = 2 };

struct ConversationUpdatesSeen {
  std::uint8_t state = 2;  // 0 seen, 2 unseen
  std::uint64_t seen_length = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const ConversationUpdatesSeen&, const ConversationUpdatesSeen&) = default;
};

struct SourceControlSummary {
  std::string label;
  std::optional<std::string> branch;
  std::optional<bool> dirty;
  std::optional<std::uint32_t> ahead, behind;
  friend bool operator==(const SourceControlSummary&, const SourceControlSummary&) = default;
};

struct GoalTransitionMarks {
  std::optional<base::Timestamp> last_update;
  std::optional<base::Timestamp> paused_at;
  bool pause_shown = false;
  bool retired = false;  // cleared without a goal record: takes no further transitions
  friend bool operator==(const GoalTransitionMarks&, const GoalTransitionMarks&) = default;
};

struct ToolPhaseRecord {
  std::string tool_call_id;
  std::uint8_t phase = 0;
  std::uint64_t value = 0;
  rt::Instant first_seen{};
  friend bool operator==(const ToolPhaseRecord&, const ToolPhaseRecord&) = default;
};

// The three sidebar sections' expanded flags.
struct ExpandedSections {
  std::array<bool, 3> expanded{true, true, true};
  void toggle(std::size_t section);
  void expand(std::size_t section);
  friend bool operator==(const ExpandedSections&, const ExpandedSections&) = default;
};

// A model, facet or permission switch typed as a slash line, while its answer is awaited: a
// failed switch puts `raw_line` back when the prompt was not touched since (`prompt_revision`
// is the revision before the clear made at submit time).
struct PendingSlashSwitch {
  std::string raw_line;
  std::uint64_t request_id = 0;
  std::uint64_t prompt_revision = 0;
  slash_commands::SlashArgumentKind kind = slash_commands::SlashArgumentKind::Model;
  friend bool operator==(const PendingSlashSwitch&, const PendingSlashSwitch&) = default;
};

// What a sub-agent's card keys were derived from: a change of any part derives them again.
struct SubagentCardKeysKey {
  std::uint64_t cards_revision = 0;
  std::uint64_t view_revision = 0;
  std::uint64_t pages = 0;
  bool in_progress = false;
  std::uint64_t in_progress_text = 0;    // the in-progress entry's streamed text length
  std::uint64_t in_progress_blocks = 0;  // and its number of finished blocks
  std::uint8_t view_flags = 0;  // the display switches that decide which cards exist
  friend bool operator==(const SubagentCardKeysKey&, const SubagentCardKeysKey&) = default;
};

// One sub-agent's conversation as the jobs viewer shows it: the entries of its latest history
// page, the in-progress entry, the lookup tables the cards read, and the navigation, scroll
// and caches of its own pane. The revisions advance with every page stored.
struct SubagentViewState {
  std::vector<ConversationEntry> cards;
  std::optional<InFlightTurn> current_turn;  // streamed text not yet committed
  std::map<std::string, ToolResultRef> tool_results_by_call_id;
  std::map<std::size_t, std::string> card_index_marks;
  std::uint64_t cards_revision = 0;
  std::uint64_t view_revision = 0;
  std::uint64_t pages_loaded = 0;
  // Navigation: the focused card, hand-set expansion, the scroll counted back from the end
  // (0 follows the end), its largest value and the mark of content arrived below.
  std::optional<CardKey> navigation_selected;
  CardExpansion card_expansion;
  std::uint32_t scroll_offset = 0;
  std::uint32_t max_scroll = 0;
  bool new_content = false;
  // The conversation surface's own frame data (layout cache, anchors), kept by the drawing.
  std::shared_ptr<void> surface;
  // What the surface keeps between frames for this pane; swapped in while it draws.
  std::uint16_t viewport_rows = 0;
  bool cards_unsettled = false;
  bool bottom_row_mismatch = false;
  std::optional<CardKey> reveal_request;
  std::map<BodyCacheKey, std::shared_ptr<const tui_text::CachedBody>> wrapped_body_cache;
  std::map<CardKey, BodyCacheKey> card_wrap_keys;
  std::uint64_t wrapped_body_cache_bytes = 0;
  // The navigation card keys and what they were derived from.
  std::optional<SubagentCardKeysKey> card_keys_key;
  std::vector<CardKey> card_keys;
  // The byte length of the conversation's copy text, per (cards, view revision, pages).
  std::optional<std::array<std::uint64_t, 3>> copy_bytes_key;
  std::uint64_t copy_bytes = 0;
  // The stream and the history page are two channels without a common order: a page can miss
  // entries the stream committed while it was read, or already hold the response streaming
  // now. Either way one more page is asked for (`history_refetch_due`), which replaces both.
  bool completed = false;           // the sub-agent has ended
  bool turn_predates_page = false;  // the in-progress response began before the stored page
  bool history_refetch_due = false;

  // Replaces the entries with a fresh page: the tables go, both revisions and the page
  // counter advance. The in-progress response stays: no page holds it yet.
  void store_page(std::vector<ConversationEntry> entries);
  // Appends an entry the stream committed, keeping the tables the cards read.
  void push_entry(ConversationEntry entry);
  // The streamed response's cards are drawn from its blocks: their wrapped bodies go stale
  // with every block change.
  void evict_in_flight_bodies();
  // Expansion and focus of the streamed response's cards go with its bodies.
  void purge_in_flight_assistant_cards();
  // Leaving navigation: no focused card.
  void clear_focus();
};

// `lease_lost` carries its cause in `AppState::lease_lost_reason`.
enum class ExitRequest : std::uint8_t { detach, terminate, lease_lost };


struct AppState {
  // Session identity and surroundings.
  core::SessionId session_id;
  std::string project_cwd;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> cwd_stack_depth;
  WindowTitleState session_title = WindowTitleState::unapplied();
  bool terminal_titles_enabled = true;
  bool confirm_quit = true;
  std::optional<std::uint64_t> history_revision;
  std::optional<std::string> tui_log_path;
  // The sessions directory this session's files are retained in; none when attached remotely.
  std::optional<std::filesystem::path> local_sessions_dir;
  base::Timestamp last_heartbeat_at;
  std::uint32_t clear_generation = 0;

  // Prompt editing.
  PromptInput prompt_input;
  std::optional<PromptInput> parked_prompt_draft;
  // The text of the prompt sent and not yet answered by the daemon (accepted, queued or refused).
  std::optional<std::string> prompt_in_flight;
  // The editor that still held that prompt when a question gave it back before the answer came:
  // kept off the composer, so the sent prompt does not return as a draft; dropped when the
  // daemon takes the prompt, put back when it refuses it.
  std::optional<PromptInput> sent_prompt_draft;
  PromptHistory prompt_history;
  // Open while the user searches the prompt history; it takes every key meant for the prompt.
  std::optional<history_search_popup::HistorySearchPopup> history_search;
  std::vector<core::PromptImagePart> pasted_images;
  std::vector<core::PendingTurnInputItem> queued_turn_inputs;
  std::optional<std::string> local_clipboard;
  std::optional<std::string> staged_copy_flag_path, staged_copy_feedback_id, staged_copy_export_path,
      staged_copy_card_path, staged_copy_todo_text, staged_copy_jobs_text;
  CommandMode command_mode = CommandMode::Off;
  bool local_shell_pending = false, local_shell_pending_alt = false;
  TypeaheadKind prompt_typeahead = TypeaheadKind::None;
  std::optional<prompt_typeahead::active::ActivePromptTypeahead> typeahead_picker_state;
  std::optional<std::string> reference_catalog_query, reference_catalog_scope;
  bool reference_catalog_request_pending = false;
  std::optional<std::pair<std::string, std::vector<core::PromptImagePart>>> queue_edit_recall;
  std::map<std::string, std::string> model_effort_choices;
  std::uint8_t input_history_mode = 1;
  bool show_ignored_files_in_picker = false;
  // The prompt typeahead's key of a closed list, its background filter and candidate cache.
  std::optional<TypeaheadSuppressionKey> prompt_typeahead_state;
  std::optional<DeferredTypeaheadFilter> deferred_typeahead_filter;
  std::optional<TypeaheadCandidateCache> typeahead_candidate_cache;
  std::optional<PromptDecorations> prompt_decorations;
  bool catalog_refresh_wanted = false;  // a listing of the current scope once the running one is done
  // Raised for every typeahead built or updated, so a background match never lands on a newer
  // list that happens to carry the same generation.
  std::uint64_t typeahead_generation_counter = 0;

  // Conversation surface.
  CardList cards;
  std::map<CardId, base::Timestamp> first_seen_at_by_id;
  std::map<std::size_t, std::vector<std::uint64_t>> thinking_durations;  // ms by thinking ordinal
  std::map<std::size_t, std::string> card_index_marks;                   // a sub-agent card's emitted_at
  std::vector<CardAnchoredItem> card_anchored_items;
  std::vector<CardAnchoredItem> card_side_items;
  std::map<std::string, McpStatusRecord> card_lookaside;  // by MCP server name
  std::map<std::string, ToolResultRef> tool_results_by_call_id;
  std::map<core::PromptId, std::vector<PromptAttachment>> prompt_attachments;
  std::map<core::PromptId, std::uint64_t> prompt_attachment_fingerprints;
  std::set<std::string> symlink_warning_paths, skill_warning_paths, config_warning_paths;
  std::optional<StreamErrorNote> stream_error_note;
  std::shared_ptr<const SubagentCardPrompts> subagent_card_prompts;
  std::shared_ptr<const ToolCallStates> tool_call_states;
  CardExpansion card_expansion;
  bool expand_file_edit_cards = true;
  // Classifier decision cards show their details only when expanded.
  bool collapse_classifier_details = true;
  bool minimize_autonomous_permission_cards = false;
  ContentWrapCacheType content_wrap_cache;
  LiveWrapCacheType live_wrap_cache;  // the streaming answer's cards, never the content cache
  SurfaceViewport viewport;
  std::vector<core::PromptId> purged_in_flight_prompts;
  bool navigation_active = false;
  std::optional<CardKey> navigation_selected, pending_scroll_to_card;
  std::optional<std::pair<CardKey, std::uint64_t>> viewport_anchor_card;
  std::optional<TextSelection> text_selection;
  std::optional<TextSelection> drag_selection;
  std::optional<std::pair<CardKey, std::uint32_t>> selection_autoscroll;
  std::vector<std::string> link_targets;
  std::vector<::ow::tui::Rect> link_exclusions;
  bool next_frame_pending = false, fast_redraw_pending = false, frame_animating = false;
  std::optional<ExitRequest> pending_exit;
  std::uint8_t scroll_setting = 0, help_tier = 0;
  bool animations_enabled = true;
  bool editor_open = false;
  std::uint64_t cards_revision = 0, view_revision = 0;

  // Turn, busy and interrogative state.
  std::optional<core::PromptId> current_prompt_id;
  std::optional<core::PromptId> accepted_prompt;
  std::optional<TurnOutcomeKind> last_turn_outcome;
  std::optional<InFlightTurn> current_turn;
  bool prompt_busy = false, cancel_pending = false, reask_pending = false;
  std::optional<std::string> running_tool_name;
  std::uint8_t attached_turn_pending = 0;
  std::set<core::PromptId> released_prompt_ids, late_error_prompt_ids;
  std::map<core::PromptId, TurnTimer> turn_timers;
  std::uint32_t running_turn_timers = 0;
  std::map<core::PromptId, TurnOutcomeRecord> turn_outcomes;
  std::uint64_t turn_timers_revision = 0;
  std::map<core::PromptId, BackoffWait> backoff_waits;
  std::map<core::PromptId, std::string> backoff_error_types, backoff_error_summaries;
  std::map<core::PromptId, RetiredProviderWait> retired_provider_waits;
  std::optional<core::MainProviderWaitSnapshot> main_provider_wait;
  std::map<std::string, SubagentRecord> subagent_registry;
  std::uint32_t pending_notification_count = 0;
  std::optional<std::pair<core::PromptId, rt::Instant>> busy_watchdog;
  std::optional<rt::Instant> prompt_accepted_at, last_turn_activity_at;
  std::optional<rt::Instant> plan_handoff_confirm_deadline, end_session_confirm_deadline, esc_rewind_deadline,
      compaction_cancel_deadline;
  bool state_refresh_wanted = false;
  std::uint32_t running_compactions = 0;
  std::optional<PendingInterrogative> pending_interrogative;
  std::deque<PendingInterrogative> queued_interrogatives;
  std::optional<InterrogativeTakeover> interrogative_takeover;
  // The note each shown question announced itself with, until the question goes: the note
  // says what is asked, not the identifier, so it is found again by this text.
  std::map<core::InterrogativeId, std::string> interrogative_notes;
  // The answer latch: an answer was sent for this identifier, and no second one goes.
  std::optional<core::InterrogativeId> interrogative_response_pending;
  // The question that stopped the turn's timer to wait on the user; its answer restarts it.
  std::optional<core::InterrogativeId> turn_paused_by_interrogative;
  std::uint16_t interrogative_scroll = 0;
  core::PermissionMonitor permission_monitor;

  // Session data mirrored from the daemon.
  std::string active_model;
  std::optional<core::ModelOptionsStateSnapshotV1> model_options;
  std::optional<std::string> active_reasoning_effort;
  std::vector<core::AvailableModelEntry> available_models;
  std::vector<core::ModelGroupCatalogEntry> model_groups;
  std::vector<std::string> available_subagents, available_skills;
  std::vector<core::McpServerStatusEntry> mcp_servers;
  std::vector<core::ProviderNoticeInfo> provider_notices;
  std::vector<core::TodoSnapshot> todos;
  std::vector<core::FlagEntry> flagged_files;  // flag order, oldest first
  std::vector<core::ConversationUpdateV1> conversation_updates;
  std::vector<std::string> parsed_catalog;
  std::vector<std::string> available_facets;
  // The themes of the picker, in discovery's order (built-in first, then the user's).
  std::vector<prompt_typeahead::types::ThemeCandidate> available_themes;
  std::map<std::string, std::string> model_labels;
  std::map<std::string, core::AvailableModelEntry> models_by_name;
  std::optional<std::string> active_facet, active_plan;
  std::optional<core::CurrentGoal> current_goal;
  // The goal the newest resume answer was for, with the lifecycle that answer gave it.
  struct PendingGoalResume {
    core::GoalId goal_id;
    core::GoalLifecycle lifecycle;
    friend bool operator==(const PendingGoalResume&, const PendingGoalResume&) = default;
  };
  std::optional<PendingGoalResume> pending_goal_resume;
  std::optional<SourceControlSummary> source_control;
  std::optional<core::ServedModelSnapshot> served_model;
  std::optional<core::NativeContextStateV1> native_context;
  std::optional<core::ContextUsageSnapshot> context_usage;
  core::GoalDriverLimitsSnapshot goal_limits;
  bool goal_limits_known = false;  // a state snapshot has reported the limits
  std::optional<std::pair<std::string, std::string>> last_goal_status;
  std::map<std::string, GoalTransitionMarks> goal_transition_marks;
  std::uint64_t goal_revision = 0;
  bool suppress_goal_sync = false;
  std::set<std::string> reask_call_ids;
  bool session_starred = false, adventurous_handoff_active = false, context_clear_disabled = false,
       catalog_flag = false;
  std::map<std::string, std::string> env;
  ConversationUpdatesSeen conversation_updates_seen;
  bool conversation_updates_open = false;
  ConversationUpdatesMode conversation_updates_mode = ConversationUpdatesMode::Auto;
  bool conversation_updates_history_expanded = false;
  std::uint64_t conversation_updates_scroll = 0;
  std::uint64_t todos_revision = 0, conversation_updates_revision = 0, catalog_revision = 0,
                typeahead_source_revision = 0, model_groups_revision = 0;

  // Jobs.
  std::vector<JobRow> async_jobs;
  std::uint64_t async_jobs_revision = 0;
  std::optional<std::string> job_picker_key;
  std::vector<JobRow> job_picker_rows;
  std::map<std::string, SettledJob> settled_jobs;
  std::optional<std::vector<JobRow>> jobs_window;
  std::optional<std::uint64_t> jobs_window_total;
  std::optional<bool> working_override;

  // Windows, footer and status.
  FloatingWindow floating_window = FloatingWindow::None;
  FloatingWindow window_under_help = FloatingWindow::None;
  // The quit dialog's highlighted choice while it is open (0 quit, 1 quit and stop asking, 2 cancel).
  std::optional<std::uint64_t> quit_confirmation_choice;
  std::optional<ErrorDialogState> error_dialog;
  std::optional<RewindPickerState> rewind_picker;
  std::optional<RewindConfirmationState> rewind_confirmation;
  // The feedback form while its window is open, the generation its metadata answers must carry,
  // the daemon log description last received (shown at the next opening) and whether the
  // daemon relays feedback (cleared by a not-found answer of its feedback routes).
  std::optional<FeedbackModalState> feedback_modal;
  std::uint64_t feedback_catalog_generation = 0;
  std::optional<core::FeedbackDaemonLogMetaV1> feedback_daemon_log_meta;
  bool relayed_feedback_supported = true;
  std::optional<std::uint64_t> todo_viewer_selected;
  std::optional<std::uint64_t> todo_viewer_scroll;
  std::uint32_t todo_viewer_cursor = 0;
  std::uint64_t todo_viewer_page = 1;
  // The todo viewer's details scroll, and its pending deletion: the todo and the highlighted
  // choice (0 delete, 1 cancel).
  std::uint16_t todo_detail_scroll = 0;
  std::optional<std::uint64_t> todo_delete_pending;
  std::uint8_t todo_delete_choice = 1;
  std::optional<TodoDetailCache> todo_detail_cache;
  HelpState help;
  // The document viewer: the selected document (above 2 counts as 2), its scroll (limited
  // only when drawn) and its rendered lines.
  std::uint16_t license_viewer_scroll = 0;
  std::uint16_t license_viewer_selected = 0;
  DocumentLinesCache document_lines_cache;
  std::deque<std::string> key_event_log;
  FrameOverlayState frame_overlays;
  std::optional<Flash> status_flash;
  rt::Instant help_footer_cycle_started_at{}, status_line_cycle_started_at{};
  std::uint64_t help_footer_cycle_index = 0, status_line_cycle_index = 0;
  std::optional<rt::Instant> timer_redraw_gate_at, job_spinner_phase_at;
  bool sidebar_visible = false, sidebar_narrow = false, sidebar_overlay_open = false;
  ExpandedSections sidebar_sections_expanded;
  PointerState pointer;
  ClickMemory clicks;
  // The prompt text last copied or cut, for the local paste.
  std::optional<std::string> local_paste_buffer;

  // Theme and sub-agents.
  tui_theme::Theme theme;
  std::optional<std::string> theme_name;
  std::optional<std::string> theme_notice;
  bool theme_dark_background = false;
  std::uint8_t theme_color_mode = 0;
  std::uint64_t theme_revision = 0;
  // The theme in force before the first of consecutive previews; gone once one is applied.
  std::optional<tui_theme::Theme> theme_before_preview;
  // The theme the picker's highlight moved to, waiting for the loop to start its preview, and
  // the generation of the newest preview asked for.
  std::optional<std::string> pending_theme_preview;
  std::uint64_t theme_preview_generation = 0;
  // An accepted candidate completed a command line that runs at once (the theme picker).
  bool resubmit_after_accept = false;

  // Small state of the input handlers, popups and layout.
  std::optional<std::string> hydrated_command_text;
  std::map<std::string, std::string> hydrated_layout_map;
  std::map<std::string, std::string> snapshot_side_map;

  // Daemon link: the guards of state refreshes, the connection, and the time-driven indicators.
  std::uint64_t window_title_generation = 0;
  bool context_clear_pending = false;  // set with a local context clear, cleared by a fresher snapshot
  bool daemon_disconnected = false;
  bool preserve_viewport_on_prompt_accept = false;
  std::uint64_t jobs_refresh_counter = 0;
  std::optional<core::JobsWindowResponseV1> active_jobs_summary;
  // The daemon said it cannot give an active jobs summary (it needs an upgrade).
  bool active_jobs_summary_unsupported = false;
  // The jobs viewer's selection, windows, detail data and view settings.
  JobsViewerMk2State jobs_viewer;
  // One conversation per sub-agent handle, filled by the viewer's history requests.
  std::map<std::string, SubagentViewState> subagent_views;
  std::optional<std::uint32_t> live_work_count;
  std::uint8_t job_spinner_phase = 0;  // 0..9
  std::optional<std::uint8_t> lease_lost_reason;
  std::map<std::string, rt::Instant> interrupted_tool_calls;  // by call id

  // Slash commands: the switch awaiting its answer, the request and snapshot counters, what
  // the plugins viewer shows, and the compaction a start answer accepted.
  std::optional<PendingSlashSwitch> pending_slash_switch;
  std::uint64_t switch_request_counter = 0, model_options_snapshot_counter = 0, status_entry_sequence = 0;
  std::optional<core::PluginsStatusResponse> plugin_status;
  std::map<std::string, std::string> plugin_health_noted;  // plugin -> the unhealthy error last shown
  bool facet_catalog_requested = false;  // the daemon's facet list was asked for once
  // The facet list fetches started so far: answers can arrive out of order, so only the latest
  // one's is taken (it was asked after every change announced so far).
  std::uint64_t facet_catalog_fetches = 0;
  bool title_notices = true;  // a title change is confirmed by a flash
  bool compaction_in_progress = false;
  std::optional<core::CompactionId> compaction_id;
  // Phases of the tool calls seen so far, in first-seen order.
  std::vector<ToolPhaseRecord> tool_phases;

  AppState();
  AppState(const AppState&);
  AppState(AppState&&) noexcept;
  AppState& operator=(const AppState&);
  AppState& operator=(AppState&&) noexcept;
  ~AppState();

  // --- Cards: pushes (client-side helpers) ---------------------------------------------------
  std::size_t card_count() const noexcept { return cards.size(); }

  // --- Jobs and caches -----------------------------------------------------------------------
  void reconcile_async_jobs(std::vector<JobRow> rows);
  void replace_async_jobs(std::vector<JobRow> rows);
  bool session_is_working() const;
  void mark_job_cancel_requested(std::string_view job_id);
  void apply_job_status(std::string_view job_id, core::JobStatus status, base::Timestamp utc_now);
  void relabel_jobs(const std::optional<std::string>& handle, const std::string& selector, const std::string& group);
  void record_turn_outcome(const core::PromptId& prompt_id, TurnOutcomeRecord outcome);
  void invalidate_wrap_cache();
  // Stores a wrapped body for a card (what the renderer does after wrapping).
  void store_wrapped_body(const CardKey& card, const BodyCacheKey& key, std::shared_ptr<const tui_text::CachedBody> body);
  // Drops one wrapped body (and its card's pointer to it), keeping the byte total in step.
  void evict_wrapped_body(const BodyCacheKey& key);
  template <class Pred>
  void evict_wrapped_bodies(Pred&& related) {
    evict_bodies_where([&](const CardKey& k) { return related(k); });
    ++cards_revision;
    ++view_revision;
  }
  void evict_in_flight_bodies();
  void discard_in_progress_assistant();
  void purge_in_flight_assistant_cards();
  void rebuild_card_lookups();
  // What `rebuild_card_lookups` would add for the card at `index`, the newest, without walking
  // the conversation again (tool-call states, a sub-agent card's launch prompt).
  void note_card_lookup(std::size_t index);
  void remap_expansion_keys(const std::vector<std::pair<std::size_t, CardKey>>& moves,
                            const std::vector<std::pair<std::size_t, CardKey>>& targets);
  void set_todos(std::vector<core::TodoSnapshot> list);
  void set_conversation_updates(std::vector<core::ConversationUpdateV1> list);
  void toggle_conversation_updates();
  // Appends a key's description to the input-debug log, keeping the newest 10.
  void record_key_event(std::string description);
  // The windows: at most one open, the help overlay over at most one other. Each drops the
  // state of the windows it closes.
  void open_floating_window(FloatingWindow kind);
  // The theme of the session: installs it, forgets a saved pre-preview theme and advances the
  // theme revision so every cache keyed on it rebuilds.
  void apply_theme(tui_theme::Theme applied, std::string name);
  // Shows a theme for a preview, saving the theme in force when nothing is saved yet.
  void apply_theme_preview(tui_theme::Theme previewed);
  // Puts the saved pre-preview theme back; false when none was saved.
  bool restore_theme_before_preview();
  FloatingWindow dismiss_floating_window();
  // A fresh feedback form under a new catalog generation: the local log row from
  // `tui_log_path`, the cached daemon log row, the relay flag; opened as the feedback window.
  void open_feedback_modal();
  void dismiss_rewind_picker_if_open();
  void open_help_overlay();
  FloatingWindow dismiss_help_overlay();
  // Upserts a tool call's phase (0, 1, 2 as it moves on) and value; `now` stamps a new id.
  void record_tool_phase(std::string_view tool_call_id, std::uint8_t phase, std::uint64_t value, rt::Instant now);
  void clear_card_anchored_items();
  void clear_card_side_items();

  // --- Card removal --------------------------------------------------------------------------
  bool remove_transient_notes();
  // Warning cards are keyed by path, provider notices by provider.
  bool remove_stale_skill_load_warnings(const std::set<std::string>& keep_paths);
  bool remove_stale_provider_notices(const std::set<std::string>& keep_providers);
  bool remove_symlink_warnings();
  bool remove_stale_config_precedence_warnings(const std::set<std::string>& keep_paths);
  bool remove_parent_interrogative_note(const core::InterrogativeId& id);
  // The repairs every removal ends with, for the cards of `keep` that are false.
  bool remove_cards(const std::vector<bool>& keep);
  void rebuild_card_reference_indexes();
  // Moves the newest card to `position`, the cards from there on one down, with the same repairs.
  void move_newest_card_to(std::size_t position);

  // --- Navigation and interrogative presentation --------------------------------------------
  // Card navigation over `keys`, the card list in display order; true when something visible
  // changed. Each step focuses its card and asks the next frame to bring it into view.
  bool navigate_cards(CardNavigation action, std::span<const CardKey> keys);
  // Starts at the focused card, else the card at the top of the last frame (when no card came
  // or went since), else the last card; false for an empty list.
  bool enter_navigation(std::span<const CardKey> keys);
  // True when a card was focused or navigation was on.
  bool exit_navigation();
  // A single call of a file-editing tool: its card shows the change open.
  bool card_expanded_by_default(const CardKey& key) const;
  void clear_busy_watchdog();
  bool assistant_turn_active() const;
  std::optional<rt::Instant> plan_handoff_confirm_open(rt::Instant now) const;
  bool show_or_queue_interrogative(PendingInterrogative record);
  bool clear_interrogative_takeover(const core::InterrogativeId& id);
  // Brings a parked draft back once the prompt is free again (the prompt empty or still the
  // picker's scratch); true when it was restored. A prompt the user typed over discards it.
  // Hands the editor a closing takeover lent back to the composer, unless it holds only the
  // prompt still in flight (then it waits in `sent_prompt_draft`).
  void take_back_lent_editor(PromptInput editor);
  bool settle_parked_prompt_draft();
  void drop_parked_prompt_draft();
  // Opens the history search over the prompt history, newest entry first: the typeahead goes,
  // and a prompt with text is parked until the popup closes.
  void open_history_search();
  // Closes it and settles the parked draft; false when it was not open.
  bool close_history_search();
  bool prompt_is_settleable() const { return prompt_input.is_empty() || prompt_input.picker_scratch(); }
  // Saves a non-empty draft (text or pasted images) for recall with Down; true when it saved.
  bool stash_queue_edit_recall();
  // One edit of the prompt: a character, a paste (collapsed into a marker at the threshold) or
  // a key of the text-edit map, whose result code it returns. An edit of a picker's scratch
  // keeps it the picker's while a typeahead is still active at the cursor.
  bool edit_prompt_input(char32_t character);
  bool edit_prompt_input(std::string_view paste, std::uint64_t collapse_threshold);
  std::uint8_t edit_prompt_input(const ::ow::tui::Input& key);

  // --- The prompt typeahead ------------------------------------------------------------------
  // Brings the typeahead in line with the word at the cursor: opens, updates in place, rebuilds
  // or closes it. False when a model-option kind closes for missing options, the dismissal's
  // result when nothing is at the cursor, true otherwise.
  bool recompute_prompt_typeahead();
  // Closes the typeahead and forgets its scope; true when one was open.
  bool dismiss_prompt_typeahead();
  // Closes the open typeahead and remembers its key, so it stays closed until the next edit.
  bool close_prompt_typeahead_by_user();
  // Puts the picker's command ("/model ", "/facet ", "/permissions ", "/mcp ", "/theme ") into
  // the prompt and opens its typeahead; false for any other kind.
  bool open_slash_argument_typeahead(TypeaheadKind kind);
  // The facet picker, parking a typed draft first.
  bool open_facet_argument_typeahead();
  bool facet_picker_owns_scratch() const;
  bool apply_parsed_catalog(std::vector<std::string> catalog, bool flag);
  // The prompt's reference spans against the file catalog, skills, sub-agents, models and model
  // groups; recomputed only when the prompt text or one of those changed.
  const std::vector<ReferenceSpan>& prompt_reference_decorations();
  void note_catalog_lists_changed(const std::vector<std::string>& old_skills, const std::vector<std::string>& old_subagents,
                                  const std::vector<core::AvailableModelEntry>& old_models);
  // Matches made off the render loop for `generation`; dropped for any other generation.
  bool apply_typeahead_matches(std::uint64_t generation, std::vector<prompt_typeahead::TypeaheadMatch> matches);
  // The candidates of the typeahead kind for the prompt as it is, from the cache when valid.
  std::vector<prompt_typeahead::types::PromptTypeaheadCandidate> typeahead_candidates(TypeaheadKind kind);
  // Moves the selection over the selectable rows, wrapping; true when it landed on one.
  bool select_next_typeahead_candidate();
  bool select_previous_typeahead_candidate();
  const prompt_typeahead::types::PromptTypeaheadCandidate* selected_typeahead_candidate() const;
  std::optional<std::string> selected_candidate_text() const;
  bool has_selected_candidate() const { return selected_typeahead_candidate() != nullptr; }
  // None while something else owns the keys (an interrogative, the editor, a window); else
  // whether no typeahead is open.
  std::optional<bool> typeahead_open_allowed() const;
  // The reasoning effort the model picker shows for a model: a choice made in the picker, else
  // the session's effort for the active model, else the model's default; "n/a" for a model
  // without effort levels; none for an unknown model.
  std::optional<std::string> reasoning_effort_for_model(std::string_view model) const;
  // Steps the selected model candidate's effort through its levels, wrapping; false when the
  // selection is no model with effort levels.
  bool cycle_model_effort(bool forward);
  // "@model:name", with "(effort)" once an effort was chosen for it in the picker; any other
  // candidate's own label.
  std::string model_candidate_label(const prompt_typeahead::types::PromptTypeaheadCandidate& candidate) const;
  // The active model's display label with the session's effort; none when no model is active.
  std::optional<std::string> active_model_label() const;
  // The available models keyed by name, made fresh for one draw.
  std::map<std::string, const core::AvailableModelEntry*> build_models_by_name() const;
  // A reference token the user already completed does not reopen its list.
  bool suppress_completed_history_reference_typeahead();

  // --- Invariants and debugging --------------------------------------------------------------
  // Empty when every invariant holds, else one line per broken one.
  std::vector<std::string> check_invariants() const;
  // One line per field ("name: value"), for comparing states and reading failures.
  std::string debug_dump() const;

 private:
  template <class Pred>
  void evict_bodies_where(Pred&& pred) {
    for (auto it = viewport.card_wrap_keys.begin(); it != viewport.card_wrap_keys.end();) {
      if (!pred(it->first)) {
        ++it;
        continue;
      }
      drop_cached_body(it->second);
      it = viewport.card_wrap_keys.erase(it);
    }
  }
  void drop_cached_body(const BodyCacheKey& key);
};

// A state with every start value: a random session id, no project directory, the built-in
// default theme, and `now` as the creation time.
AppState new_demo(rt::Instant now);
// The state the attach sequence starts from.
AppState new_attached(core::SessionId session_id, std::string project_directory, std::string active_model,
                      const core::PermissionMonitorResponse& monitor, rt::Instant now);

// The key the streaming placeholder and the in-flight assistant card have.
bool is_in_flight_assistant_key(const CardKey& key);

}  // namespace ow::cli::tui
