#include "cli/tui/link/turn_actions.hpp"

#include <algorithm>
#include <array>

#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "client/http_error.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kTurnActionsLogTarget = "ostrawind_cli::tui::turn_actions";
constexpr std::string_view kTraceTarget = "ostrawind_cli::tui::routing_trace";

// The cancel traces: one record per answered cancellation, with what the daemon said.
void emit_cancel_response_trace(const core::TurnCancelAccepted& response) {
  OW_LOG_INFO(kTraceTarget, "turn_cancel_response", {"status", response.status},
              {"prompt_id", response.prompt_id ? response.prompt_id->uuid().to_string() : std::string()});
}
void emit_cancel_error_trace(bool no_turn_in_flight) {
  OW_LOG_INFO(kTraceTarget, "turn_cancel_response",
              {"status", std::string(no_turn_in_flight ? "no_turn_in_flight" : "transport_failure")});
}

bool is_no_turn_in_flight(const client::TuiTransportError& error) {
  const auto* http = std::get_if<client::TuiTransportError::Http>(&error.v);
  return http && std::holds_alternative<client::HttpError::NoTurnInFlight>(http->error.v);
}

rt::Task<void> cancel_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.cancel_turn();
  auto result = co_await std::move(call);
  CancelOutcome outcome;
  if (result) {
    emit_cancel_response_trace(*result);
    outcome.kind = CancelOutcome::Kind::accepted;
  } else if (is_no_turn_in_flight(result.error())) {
    emit_cancel_error_trace(true);
    outcome.kind = CancelOutcome::Kind::no_turn_in_flight;
  } else {
    emit_cancel_error_trace(false);
    outcome.kind = CancelOutcome::Kind::failed;
    outcome.message = result.error().display();
  }
  TuiExternalEvent event(TuiExternalEvent::TurnCancelCompleted{std::move(outcome)});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> background_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.background_current_tool();
  auto result = co_await std::move(call);
  if (result) co_return;
  OW_LOG_WARN(kTurnActionsLogTarget, "background_current_tool request failed", {"error", result.error().display()});
  TuiExternalEvent event(TuiExternalEvent::BackgroundFailed{background_failure_message(result.error())});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> dequeue_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                            std::uint64_t edit_generation, std::vector<core::PromptImagePart> images,
                            std::optional<core::PendingTurnInputItem> fallback) {
  auto call = transport.dequeue_newest_turn_input();
  auto result = co_await std::move(call);
  TuiExternalEvent::TurnInputDequeued dequeued{std::unexpected(std::string()), edit_generation, std::move(images),
                                               std::move(fallback)};
  if (result) {
    dequeued.result = std::move(*result);
  } else {
    dequeued.result = std::unexpected(result.error().display());
  }
  TuiExternalEvent event(std::move(dequeued));
  co_await deliver(std::move(sender), std::move(event));
}

}  // namespace

void cancel_turn(AppState& state, TaskHandles tasks, rt::Instant now) {
  state.cancel_pending = true;
  state.prompt_busy = false;
  state.status_flash = Flash::lasting("Cancelling turn", FlashLevel::info, now);
  tasks.runtime.spawn(cancel_task(tasks.transport, tasks.sender), "tui-cancel-turn");
}

void send_to_background(AppState& state, TaskHandles tasks, rt::Instant now) {
  if (!state.prompt_busy) {
    state.status_flash = Flash::lasting("No running shell tool to background", FlashLevel::warning, now);
    return;
  }
  state.status_flash = Flash::lasting("Sending to background\u2026", FlashLevel::info, now);
  tasks.runtime.spawn(background_task(tasks.transport, tasks.sender), "tui-background-tool");
}

void dequeue_newest_turn_input(AppState& state, TaskHandles tasks) {
  std::optional<core::PendingTurnInputItem> newest;
  if (!state.queued_turn_inputs.empty()) newest = state.queued_turn_inputs.back();
  tasks.runtime.spawn(
      dequeue_task(tasks.transport, tasks.sender, state.prompt_input.revision(), state.pasted_images, std::move(newest)),
      "tui-dequeue-input");
}

void confirm_plan_handoff_cancel(AppState& state, rt::Instant now) {
  state.plan_handoff_confirm_deadline = now + Flash::kLifetime;
  state.status_flash =
      Flash::lasting("Approved plan execution is starting; press Esc again to cancel it.", FlashLevel::warning, now);
}

void defer_plan_handoff_continuation_input(AppState& state, rt::Instant now) {
  if (auto end = state.plan_handoff_confirm_open(now)) {
    state.status_flash = Flash{"Approved plan execution is starting; wait for first output, or press Esc again to cancel.",
                               std::min(*end, now + Flash::kLifetime), FlashLevel::info};
    return;
  }
  state.status_flash = Flash::lasting(
      "Approved plan execution is starting; wait for first output, or press Esc twice to cancel.", FlashLevel::info, now);
}

bool cancel_pending_compaction(AppState& state, TaskHandles tasks, rt::Instant now) {
  state.compaction_cancel_deadline.reset();
  const bool pending = std::exchange(state.compaction_in_progress, false);
  if (!pending) return false;
  state.status_flash = Flash::lasting("Cancelling compaction", FlashLevel::info, now);
  // An accepted compaction always has its id; without one there is nothing to name.
  if (state.compaction_id) spawn_compaction_cancel(tasks, *state.compaction_id);
  return true;
}

std::string background_failure_message(const client::TuiTransportError& error) {
  constexpr std::string_view kNoTool = "No shell tool running to background";
  if (const auto* http = std::get_if<client::TuiTransportError::Http>(&error.v)) {
    if (std::holds_alternative<client::HttpError::NoBackgroundableTool>(http->error.v)) return std::string(kNoTool);
    if (const auto* u = std::get_if<client::HttpError::Unexpected>(&http->error.v);
        u && u->body.find("no backgroundable") != std::string::npos) {
      return std::string(kNoTool);
    }
  }
  if (const auto* s = std::get_if<client::TuiTransportError::Stream>(&error.v);
      s && s->text.find("no backgroundable") != std::string::npos) {
    return std::string(kNoTool);
  }
  return "Failed to background: " + error.display();
}

}  // namespace ow::cli::tui
