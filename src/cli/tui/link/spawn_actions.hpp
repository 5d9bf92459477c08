// Action tasks: every user action or refresh that needs the daemon runs as one short task that
// calls the transport, turns the outcome into exactly one external event and sends it into the
// render loop's channel. Spawn operations return at once and drop the task's handle; a task
// never touches the interface state, never retries and, with the receiver gone, ends quietly.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/clipboard_image/clipboard_image.hpp"
#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui {

// The daemon link's transport error as the state's message helpers classify it.
TuiTransportError classify_transport_error(const client::TuiTransportError& error);

// The waiting send of a task; a closed channel drops the event.
rt::Task<void> deliver(TuiEventSender sender, TuiExternalEvent event);

// What a prompt call's answer means: the failure, the queued item, or else `accepted` of the
// daemon's acceptance.
template <class Accepted>
TuiExternalEvent prompt_answer_event(std::expected<core::PromptAccepted, client::TuiTransportError> result,
                                     Accepted&& accepted) {
  if (!result) {
    return TuiExternalEvent(
        TuiExternalEvent::PromptFailed{prompt_submission_error_message(classify_transport_error(result.error()))});
  }
  if (result->queued_item) return TuiExternalEvent(TuiExternalEvent::TurnInputQueued{std::move(*result->queued_item)});
  return std::forward<Accepted>(accepted)(std::move(*result));
}

void spawn_prompt_submission(TaskHandles tasks, std::string prompt_text, std::vector<core::PromptImagePart> images);
// Submits the command line's prompt once the event stream is open; blank text submits nothing.
void maybe_submit_initial_prompt(const std::optional<std::string>& initial_prompt, AppState& state, TaskHandles tasks);

// The tasks the refresh operations and handlers start; each returns the task's handle.
rt::JoinHandle<void> spawn_state_refresh_task(TaskHandles tasks, RefreshGuards guards, RefreshReason reason);
rt::JoinHandle<void> spawn_history_refresh_task(TaskHandles tasks, std::uint64_t generation);
// The active jobs summary for the sidebar and spinner, answered with `generation`.
void spawn_active_jobs_summary(TaskHandles tasks, std::uint64_t generation);

// The slash commands' requests; each sends one event. A switch answers `SwitchCompleted`
// with the request id it was given; a shell reset answers `StateRefreshed` with reason 2.
void spawn_model_switch(TaskHandles tasks, std::string name, std::uint64_t request_id);
void spawn_facet_switch(TaskHandles tasks, std::string name, std::uint64_t request_id);
void spawn_permission_monitor_switch(TaskHandles tasks, core::PermissionMonitorMode mode, std::uint64_t request_id);
void spawn_title_update(TaskHandles tasks, std::string title);
// Empty guidance asks for a plain compaction.
void spawn_compaction_start(TaskHandles tasks, std::string guidance, std::string command_text);
void spawn_compaction_cancel(TaskHandles tasks, core::CompactionId id);
void spawn_lsp_status(TaskHandles tasks);
void spawn_model_option(TaskHandles tasks, core::ModelOptionMutation change, std::optional<std::string> previous);
void spawn_session_star_toggle(TaskHandles tasks);
void spawn_adventurous_handoff_toggle(TaskHandles tasks);
void spawn_context_clear(TaskHandles tasks);
void spawn_shell_reset(TaskHandles tasks, RefreshGuards guards);
void spawn_version_query(TaskHandles tasks);
void spawn_daemon_reload(TaskHandles tasks);
void spawn_plugins_fetch(TaskHandles tasks);
// GET /daemon-state; its facet names replace the picker's list when `fetch` is still the
// latest fetch started (AppState::facet_catalog_fetches).
void spawn_facet_catalog_fetch(TaskHandles tasks, std::uint64_t fetch);
// DELETE /todos/{id}; the answer comes back as `TodoDeleted`.
void spawn_todo_delete(TaskHandles tasks, std::uint64_t id);
// The body of a rewind: exactly one target, the question to ask again, and always the
// conversation, todo, flag and notification domains (goals are not rewound from here).
core::RewindRequest build_rewind_request(const RewindTarget& target, std::optional<std::string> reask_question);
// Answers `RewindCompleted` with `label` and the target.
void spawn_rewind(TaskHandles tasks, RewindTarget target, std::optional<std::string> label,
                  std::optional<std::string> reask_question);

// Reads the clipboard's image off the render loop (through the runtime's blocking-job runner
// when one is installed, else on the blocking pool), normalises it for `mode` and sends
// `ImagePasted` (prompt) or `FeedbackScreenshotCaptured` (feedback) with `token`. Without a
// source the desktop clipboard of this process's environment is read. Returns at once.
void spawn_clipboard_image_capture(const TuiEventSender& sender, rt::Runtime& runtime, StateRefreshRuntime& refresh,
                                   clipboard_image::CaptureMode mode, std::uint64_t token,
                                   std::shared_ptr<clipboard_image::ClipboardImageSource> source = nullptr);

// The daemon's "nothing changed" is its own outcome; any other failure carries its text.
SwitchOutcome switch_outcome(const client::TuiTransportError& error);

// The request of the active jobs summary: active jobs, no snapshots, at most 1000.
core::JobsWindowRequestV1 active_jobs_summary_request();

}  // namespace ow::cli::tui
