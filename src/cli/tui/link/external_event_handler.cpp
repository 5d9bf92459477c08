#include "cli/tui/link/external_event_handler.hpp"

#include "cli/tui/link/feedback_link.hpp"
#include "core/event/daemon_event.hpp"

namespace ow::cli::tui {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool is_heartbeat(const client::SseEvent& item) {
  const auto* known = std::get_if<client::SseEvent::Event>(&item.v);
  return known && known->envelope.event.get_if<core::DaemonEvent::Heartbeat>() != nullptr;
}

}  // namespace

bool counts_toward_events_seen(const TuiExternalEvent& event) {
  using E = TuiExternalEvent;
  if (std::holds_alternative<E::AnimationTick>(event.v) || std::holds_alternative<E::EventStreamError>(event.v) ||
      std::holds_alternative<E::EventStreamClosed>(event.v) || std::holds_alternative<E::EditorRefresh>(event.v) ||
      std::holds_alternative<E::FileCatalogLoaded>(event.v) || std::holds_alternative<E::CatalogParsed>(event.v) ||
      std::holds_alternative<E::ThemePreviewLoaded>(event.v) || std::holds_alternative<E::ThemeApplyLoaded>(event.v) ||
      std::holds_alternative<E::ThemesDiscovered>(event.v)) {
    return false;
  }
  if (const auto* daemon = std::get_if<E::DaemonEvent>(&event.v)) return !(daemon->item && is_heartbeat(*daemon->item));
  return true;
}

ExternalEventOutcome handle_external_event(ExternalEventContext& context, TuiExternalEvent event) {
  using E = TuiExternalEvent;
  if (counts_toward_events_seen(event)) ++context.refresh.events_seen;  // wraps at the top
  return std::visit(
      Overloaded{
          [&](E::AnimationTick& e) { return ExternalEventOutcome::redraw_if(handle_tick(context, e.at)); },
          [&](E::BusyWatchdogTick&) { return handle_busy_watchdog_tick(context); },
          [&](E::DaemonEvent& e) {
            if (!e.item) return ExternalEventOutcome{};
            return handle_daemon_event(context, *e.item);
          },
          [&](E::EventStreamError& e) { return handle_event_stream_error(context, e.message); },
          [&](E::EventStreamClosed&) { return handle_event_stream_closed(context); },
          [&](E::ActiveJobsSummaryLoaded& e) { return handle_active_jobs_summary_loaded(context.state, std::move(e)); },
          [&](E::StateRefreshed& e) { return handle_state_refreshed(context, std::move(e)); },
          [&](E::EditorRefresh& e) { return handle_editor_refresh(context, std::move(e)); },
          // The render loop applies the editor's completion itself; one that gets here is dropped.
          [&](E::EditorShelloutCompleted&) { return ExternalEventOutcome{}; },
          [&](E::PromptAccepted& e) { return handle_prompt_accepted(context, std::move(e.prompt_text), e.accepted); },
          [&](E::PromptFailed& e) { return handle_prompt_failed(context.state, e.message, context.clock.now); },
          [&](E::ImagePasted& e) {
            return handle_image_pasted_for_generation(context.state, std::move(e.image), e.edit_generation,
                                                      context.clock.now);
          },
          [&](E::FeedbackScreenshotCaptured& e) { return handle_feedback_screenshot_captured(context.state, std::move(e)); },
          [&](E::FeedbackDaemonLogMeta& e) { return handle_feedback_daemon_log_meta(context.state, std::move(e)); },
          [&](E::FeedbackArtifactManifest& e) { return handle_feedback_artifact_manifest(context.state, std::move(e)); },
          [&](E::FeedbackSubmitted& e) { return handle_feedback_submitted(context.state, std::move(e)); },
          [&](E::FeedbackRetrievalFailed& e) { return handle_feedback_retrieval_failed(context.state, e.message); },
          [&](E::FeedbackAttachmentOverLimit& e) {
            return handle_feedback_attachment_over_limit(context.state, e.total, e.limit);
          },
          [&](E::TurnInputQueued& e) { return handle_turn_input_queued(context, std::move(e.item)); },
          [&](E::TurnInputDequeued& e) { return handle_turn_input_dequeued(context, std::move(e)); },
          [&](E::TurnCancelCompleted& e) { return handle_turn_cancel_completed(context, e.outcome); },
          [&](E::HistoryRefreshed& e) { return handle_history_refreshed(context, std::move(e)); },
          [&](E::LeaseLost& e) { return handle_lease_lost(context, e.cause); },
          [&](E::GoalCleared&) { return ExternalEventOutcome::redraw_if(true); },
          [&](E::PromptHistoryWritten& e) { return handle_prompt_history_written(context, e.error); },
          [&](E::BackgroundFailed& e) {
            context.state.status_flash = Flash::lasting(std::move(e.message), FlashLevel::warning, context.clock.now);
            return ExternalEventOutcome::redraw_if(true);
          },
          [&](E::InterrogativeResponded& e) { return handle_interrogative_response(context, e); },
          [&](E::PermissionMonitorSwitched& e) {
            return handle_permission_monitor_switch(context.state, e.error, context.clock.now);
          },
          [&](E::FileCatalogLoaded& e) { return handle_file_catalog_loaded(context, std::move(e)); },
          [&](E::CatalogParsed& e) { return handle_catalog_parsed(context, std::move(e)); },
          [&](E::TypeaheadMatched& e) { return handle_typeahead_matched(context, std::move(e)); },
          [&](E::HistorySearchMatched& e) { return handle_history_search_matched(context, std::move(e)); },
          [&](E::LocalShellCompleted& e) { return handle_local_shell_completed(context.state, std::move(e)); },
          [&](E::JobsWindowLoaded& e) { return handle_jobs_window_loaded(context, std::move(e)); },
          [&](E::JobOutputLoaded& e) { return handle_job_output_loaded(context, std::move(e)); },
          [&](E::JobResultLoaded& e) { return handle_job_result_loaded(context, std::move(e)); },
          [&](E::JobDetailLoaded& e) { return handle_job_detail_loaded(context, std::move(e)); },
          [&](E::JobCancelled& e) { return handle_job_cancelled(context, e); },
          [&](E::JobTypeaheadRowsLoaded& e) { return handle_job_typeahead_rows_loaded(context.state, std::move(e)); },
          [&](E::ThemePreviewLoaded& e) { return handle_theme_preview(context, std::move(e)); },
          [&](E::ThemeApplyLoaded& e) { return handle_theme_apply(context, std::move(e)); },
          [&](E::ThemesDiscovered& e) { return handle_theme_discovery(context.state, std::move(e)); },
          [&](E::SubagentHistoryLoaded& e) { return handle_subagent_history_loaded(context, std::move(e)); },
          // The slash commands' answers.
          [&](auto& e) { return handle_command_event(context, e); },
      },
      event.v);
}

}  // namespace ow::cli::tui
