// The reducer of one external event: `handle_external_event` counts it, routes it to the
// topic handler of its family (prompt outcomes, the daemon connection, refresh results, the
// animation tick) or applies it inline, and says whether the render loop draws. Handlers run
// on the render loop, never wait, and start tasks for anything that needs the daemon or disk.
#pragma once

#include "cli/tui/link/external_event.hpp"
#include "cli/tui/link/sinks.hpp"
#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/reducer/reducer.hpp"

namespace ow::cli::tui {

// What a topic handler receives besides its event. `runtime` is the runtime tasks are started
// on; without one, the fetches that the tick starts wait for a later tick.
struct ExternalEventContext {
  AppState& state;
  const client::ProductionDaemonTransport& transport;
  const TuiEventSender& sender;
  StateRefreshRuntime& refresh;
  StateRefreshTaskSlot& state_refresh_task;
  RenderSinkContext& sinks;
  rt::Runtime* runtime = nullptr;
  ReduceClock clock;  // read once for this event

  // Requires a runtime.
  TaskHandles tasks() const { return TaskHandles{*runtime, transport, sender}; }
};

ExternalEventOutcome handle_external_event(ExternalEventContext& context, TuiExternalEvent event);

// Whether the event counts toward `events_seen`.
bool counts_toward_events_seen(const TuiExternalEvent& event);

// --- Prompt outcomes ---------------------------------------------------------------------------
ExternalEventOutcome handle_prompt_failed(AppState& state, const std::string& message, rt::Instant now);
ExternalEventOutcome handle_prompt_accepted(ExternalEventContext& context, std::string prompt_text,
                                            const core::PromptAccepted& accepted);
ExternalEventOutcome handle_turn_input_queued(ExternalEventContext& context, core::PendingTurnInputItem item);
ExternalEventOutcome handle_turn_input_dequeued(ExternalEventContext& context, TuiExternalEvent::TurnInputDequeued event);
ExternalEventOutcome handle_turn_cancel_completed(ExternalEventContext& context, const CancelOutcome& outcome);
// A captured clipboard image joins the pending images unless the prompt moved on since the
// capture started (a turn runs or its edit generation changed) or a pending limit refuses it.
inline constexpr std::size_t kPendingImageLimit = 20;
inline constexpr std::uint64_t kPendingImageBytesLimit = 20'000'000;
ExternalEventOutcome handle_image_pasted_for_generation(AppState& state,
                                                        std::expected<core::PromptImagePart, std::string> image,
                                                        std::uint64_t edit_generation, rt::Instant now);

// --- The daemon connection -----------------------------------------------------------------------
ExternalEventOutcome handle_daemon_event(ExternalEventContext& context, const client::SseEvent& item);
ExternalEventOutcome handle_event_stream_error(ExternalEventContext& context, const std::string& message);
ExternalEventOutcome handle_event_stream_closed(ExternalEventContext& context);
ExternalEventOutcome handle_lease_lost(ExternalEventContext& context, LeaseLostCause cause);
// Puts the text into its input: the prompt (cursor at the end, history recall reset), or the
// answer of the interrogative, which takes nothing once it is no longer shown.
void apply_edited_text(AppState& state, const EditorShelloutTarget& target, std::string text);
// An assistant message is being streamed: the turn record holds content.
bool assistant_message_streaming(const AppState& state);
// The disconnect reduction; its outcome is dropped.
void mark_disconnected(AppState& state, rt::Instant now);

// --- Refresh results --------------------------------------------------------------------------------
ExternalEventOutcome handle_busy_watchdog_tick(ExternalEventContext& context);
ExternalEventOutcome handle_state_refreshed(ExternalEventContext& context, TuiExternalEvent::StateRefreshed event);
ExternalEventOutcome handle_history_refreshed(ExternalEventContext& context, TuiExternalEvent::HistoryRefreshed event);
// The reconnect and refresh after the external editor: a superseded one only gives its forwarder
// up; the snapshot is applied only when no counted event arrived since the refresh started.
ExternalEventOutcome handle_editor_refresh(ExternalEventContext& context, TuiExternalEvent::EditorRefresh event);
ExternalEventOutcome handle_prompt_history_written(ExternalEventContext& context, const std::optional<std::string>& error);
// A snapshot's goal and conversation updates, replaced by the local ones when the local ones
// changed after the request.
void discard_stale_goal_portion(const AppState& state, std::uint64_t goal_generation, core::SessionStateSnapshot& snapshot);
void discard_stale_conversation_updates_portion(const AppState& state, std::uint32_t conversation_updates_generation,
                                                core::SessionStateSnapshot& snapshot);
// Requests a state refresh with the state's guards now.
void request_state_refresh(ExternalEventContext& context, RefreshReason reason);

// --- The prompt typeahead's background results -------------------------------------------------
// A listing for another scope than the typeahead's is dropped; the pending follow-up and a
// wanted catalog refresh start either way. Nothing is drawn until the parse arrives.
ExternalEventOutcome handle_file_catalog_loaded(ExternalEventContext& context, TuiExternalEvent::FileCatalogLoaded event);
// Applied only for the typeahead's scope and the newest listing generation.
ExternalEventOutcome handle_catalog_parsed(ExternalEventContext& context, TuiExternalEvent::CatalogParsed event);
// Applies a match of the current typeahead generation and starts the newest waiting request.
ExternalEventOutcome handle_typeahead_matched(ExternalEventContext& context, TuiExternalEvent::TypeaheadMatched event);
ExternalEventOutcome handle_history_search_matched(ExternalEventContext& context,
                                                   TuiExternalEvent::HistorySearchMatched event);

// --- Local shell commands ----------------------------------------------------------------------
// Clears both running marks, then adds the command's entry or the failure's note.
ExternalEventOutcome handle_local_shell_completed(AppState& state, TuiExternalEvent::LocalShellCompleted event);

// --- Theme loads -----------------------------------------------------------------------------
// The theme command's load: the theme becomes the session's, or a warning names it.
ExternalEventOutcome handle_theme_apply(ExternalEventContext& context, TuiExternalEvent::ThemeApplyLoaded event);
// Frees the preview latch, shows the answer only when it is the newest one asked for, and
// starts the waiting request.
ExternalEventOutcome handle_theme_preview(ExternalEventContext& context, TuiExternalEvent::ThemePreviewLoaded event);
// Replaces the picker's list of themes.
ExternalEventOutcome handle_theme_discovery(AppState& state, TuiExternalEvent::ThemesDiscovered event);

// --- Interrogative answers and the monitor switch ----------------------------------------------
ExternalEventOutcome handle_interrogative_response(ExternalEventContext& context,
                                                   const TuiExternalEvent::InterrogativeResponded& outcome);
ExternalEventOutcome handle_permission_monitor_switch(AppState& state, const std::optional<std::string>& error,
                                                      rt::Instant now);
// --- The answers of the slash commands' requests ---------------------------------------------------
// The command answers, one arm each; the dispatcher finds them by the event's type.
#define OW_COMMAND_EVENTS(X) \
  X(ContextCleared) X(SwitchCompleted) X(ModelOptionResult) X(LspStatusLoaded) X(TitleUpdated) \
  X(CompactionStarted) X(VersionLoaded) X(PluginsLoaded) X(AdventurousHandoffToggled) \
  X(SessionStarToggled) X(ReloadQueued) X(ReloadCompleted) X(GoalPaused) X(GoalResumed) \
  X(GoalResumeQueued) X(CompactionCancelled) X(RewindCompleted) X(SessionExported) X(TodoDeleted) \
  X(FacetCatalogLoaded)
#define OW_COMMAND_ARM(T) ExternalEventOutcome handle_command_event(ExternalEventContext& context, TuiExternalEvent::T& event);
OW_COMMAND_EVENTS(OW_COMMAND_ARM)
#undef OW_COMMAND_ARM
// The target text of the rewind-accepted flash.
std::string rewind_target_text(const AppState& state, const TuiExternalEvent::RewindCompleted& event);
ExternalEventOutcome handle_context_cleared(ExternalEventContext& context, TuiExternalEvent::ContextCleared event);
ExternalEventOutcome handle_switch_completed(ExternalEventContext& context, const TuiExternalEvent::SwitchCompleted& event);
ExternalEventOutcome handle_model_option_result(ExternalEventContext& context,
                                                const TuiExternalEvent::ModelOptionResult& event);
ExternalEventOutcome handle_lsp_status_loaded(ExternalEventContext& context, const TuiExternalEvent::LspStatusLoaded& event);
ExternalEventOutcome handle_title_updated(ExternalEventContext& context, const TuiExternalEvent::TitleUpdated& event);
// A failed start puts the command line back into the prompt.
bool handle_compaction_start(AppState& state, const std::string& original_input,
                             const std::expected<core::CompactAccepted, std::string>& result, rt::Instant now);
// The resume's prompt started a turn.
ExternalEventOutcome handle_goal_resumed(ExternalEventContext& context, TuiExternalEvent::GoalResumed event);

// --- Jobs: the sidebar's summary and the jobs viewer's answers -----------------------------------
// A summary started before the newest fetch is dropped (with a redraw); a daemon that cannot
// give one sets the unsupported flag; a window that does not reach the end without the sidebar
// block clears the summary.
ExternalEventOutcome handle_active_jobs_summary_loaded(AppState& state, TuiExternalEvent::ActiveJobsSummaryLoaded event);
// A window that no longer describes the viewer's request is dropped without a redraw.
ExternalEventOutcome handle_jobs_window_loaded(ExternalEventContext& context, TuiExternalEvent::JobsWindowLoaded event);
ExternalEventOutcome handle_job_output_loaded(ExternalEventContext& context, TuiExternalEvent::JobOutputLoaded event);
ExternalEventOutcome handle_job_result_loaded(ExternalEventContext& context, TuiExternalEvent::JobResultLoaded event);
// A sub-agent's history page: taken only while it answers the selected sub-agent's latest
// request; a page replaces that sub-agent's conversation, a failure keeps the one shown.
ExternalEventOutcome handle_subagent_history_loaded(ExternalEventContext& context,
                                                    TuiExternalEvent::SubagentHistoryLoaded event);
// The conversation entries one message of a sub-agent's history shows as (none for a kind the
// conversation does not show).
std::vector<ConversationEntry> project_subagent_history_message(const core::Message& message);
// Every message projected, in order; messages that show nothing are skipped.
std::vector<ConversationEntry> subagent_history_items(std::span<const core::Message> messages);
ExternalEventOutcome handle_job_detail_loaded(ExternalEventContext& context, TuiExternalEvent::JobDetailLoaded event);
ExternalEventOutcome handle_job_cancelled(ExternalEventContext& context, const TuiExternalEvent::JobCancelled& event);
// Taken only while the job typeahead that asked is open with the same query: its rows replace
// the typeahead's jobs and the typeahead is built again.
ExternalEventOutcome handle_job_typeahead_rows_loaded(AppState& state, TuiExternalEvent::JobTypeaheadRowsLoaded event);
// The jobs typeahead's fetch when its query changed; true when one started.
bool maybe_fetch_job_typeahead_rows(ExternalEventContext& context);

// --- The animation tick and the reducers' visual side effects ------------------------------------------
bool handle_tick(ExternalEventContext& context, rt::Instant now);
bool advance_job_spinner_phase(AppState& state, rt::Instant now);
bool advance_timer_redraw_gate(AppState& state, rt::Instant now, rt::Duration interval);
void register_reducer_animations(AnimationScheduler& scheduler, bool animations_enabled,
                                 const std::vector<ReducerAnimation>& animations);
void apply_window_title_outcome(AppState& state, const ReduceOutcome& outcome, const RenderSinkContext& sinks);

}  // namespace ow::cli::tui
