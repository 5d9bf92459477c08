#include "cli/tui/link/feedback_link.hpp"

#include <fmt/format.h>

#include "cli/tui/link/spawn_actions.hpp"
#include "base/uuid.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "client/daemon_transport.hpp"

namespace ow::cli::tui {

namespace {

using E = TuiExternalEvent;
using Status = FeedbackSubmitStatus::Kind;

E::FeedbackFetchError feedback_fetch_error(const client::TuiTransportError& error) {
  const auto* http = std::get_if<client::TuiTransportError::Http>(&error.v);
  const bool not_found = http && std::holds_alternative<client::HttpError::NotFound>(http->error.v);
  return E::FeedbackFetchError{not_found, error.display()};
}

template <class T>
std::expected<T, E::FeedbackFetchError> as_feedback_fetch_result(std::expected<T, client::TuiTransportError> result) {
  if (!result) return std::unexpected(feedback_fetch_error(result.error()));
  return std::move(*result);
}

rt::Task<void> feedback_daemon_log_meta_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                    std::uint64_t generation) {
  auto call = transport.get_feedback_daemon_log_meta();
  auto result = co_await std::move(call);
  TuiExternalEvent event(E::FeedbackDaemonLogMeta{generation, as_feedback_fetch_result(std::move(result))});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> feedback_artifact_manifest_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                      std::uint64_t generation) {
  auto call = transport.get_feedback_artifact_manifest();
  auto result = co_await std::move(call);
  TuiExternalEvent event(E::FeedbackArtifactManifest{generation, as_feedback_fetch_result(std::move(result))});
  co_await deliver(std::move(sender), std::move(event));
}

// The open form the answer of `generation` belongs to, if any.
FeedbackModalState* current_feedback_form(AppState& state, std::uint64_t generation) {
  if (generation != state.feedback_catalog_generation || !state.feedback_modal) return nullptr;
  return &*state.feedback_modal;
}

bool feedback_shows_no_outcome(const FeedbackModalState& form) {
  return form.status.kind == Status::Idle || form.status.kind == Status::Sending;
}

void feedback_relay_unsupported(AppState& state, FeedbackModalState& form) {
  state.relayed_feedback_supported = false;
  form.mark_relay_unsupported();
}

}  // namespace

void spawn_feedback_metadata_fetch(TaskHandles tasks, std::uint64_t generation) {
  tasks.runtime.spawn(feedback_artifact_manifest_task(tasks.transport, tasks.sender, generation), "tui-feedback-artifacts");
  tasks.runtime.spawn(feedback_daemon_log_meta_task(tasks.transport, tasks.sender, generation), "tui-feedback-daemon-log");
}

void open_feedback_with_metadata_fetch(AppState& state, TaskHandles tasks) {
  if (state.sidebar_narrow) state.sidebar_overlay_open = false;
  state.open_feedback_modal();
  spawn_feedback_metadata_fetch(tasks, state.feedback_catalog_generation);
}

ExternalEventOutcome handle_feedback_daemon_log_meta(AppState& state, E::FeedbackDaemonLogMeta event) {
  FeedbackModalState* form = current_feedback_form(state, event.generation);
  if (!form) return {};
  if (!event.result && event.result.error().not_found) {
    feedback_relay_unsupported(state, *form);
  } else if (event.result) {
    state.relayed_feedback_supported = true;
    form->clear_relay_unsupported();
    state.feedback_daemon_log_meta = *event.result;
    form->prepend_daemon_log(*event.result);
    if (feedback_shows_no_outcome(*form)) form->notice = FeedbackNotice::info("Refreshed feedback log listing.");
  } else {
    state.feedback_daemon_log_meta.reset();
    form->mark_daemon_log_unavailable(event.result.error().text);
    if (feedback_shows_no_outcome(*form)) form->notice = {};
  }
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_feedback_artifact_manifest(AppState& state, E::FeedbackArtifactManifest event) {
  FeedbackModalState* form = current_feedback_form(state, event.generation);
  if (!form) return {};
  if (!event.result && event.result.error().not_found) {
    feedback_relay_unsupported(state, *form);
  } else if (event.result) {
    form->clear_relay_unsupported();
    form->apply_artifact_manifest(*event.result);
    state.relayed_feedback_supported = true;
    if (feedback_shows_no_outcome(*form)) form->notice = FeedbackNotice::info("Refreshed feedback artifact listing.");
  } else if (!form->relay_unsupported && feedback_shows_no_outcome(*form)) {
    // The daemon-log answer may already have said the relay is missing; that says more.
    form->notice = FeedbackNotice::info(fmt::format("Diagnostic artifacts unavailable: {}", event.result.error().text));
  }
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_feedback_screenshot_captured(AppState& state, E::FeedbackScreenshotCaptured event) {
  if (!state.feedback_modal) return {};
  FeedbackModalState& form = *state.feedback_modal;
  if (event.form_generation != state.feedback_catalog_generation) {
    form.notice = FeedbackNotice::info("Discarded stale screenshot; the form changed.");
  } else if (form.relay_unsupported) {
    form.notice = FeedbackNotice::error(std::string(kFeedbackRelayUnsupportedNotice));
  } else if (form.status.kind == Status::Sending) {
    form.notice = FeedbackNotice::error("Discarded screenshot because feedback is being sent.");
  } else if (form.status.kind == Status::DeliveryUnconfirmed) {
    form.notice = FeedbackNotice::info("Discarded screenshot because feedback was already sent.");
  } else if (!event.screenshot) {
    form.notice = FeedbackNotice::error("Could not paste screenshot: " + event.screenshot.error());
  } else if (auto refused = form.push_screenshot(std::move(*event.screenshot))) {
    form.notice = FeedbackNotice::error(std::move(*refused));
  } else {
    form.notice = FeedbackNotice::info(
        fmt::format("Screenshot added ({}/{})", form.screenshots.size(), kFeedbackScreenshotLimit));
  }
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_feedback_submitted(AppState& state, E::FeedbackSubmitted event) {
  using O = FeedbackSubmitOutcome;
  using Delivery = entry::FeedbackDelivery;
  ExternalEventOutcome outcome{true, false, true};
  if (const auto* sent = std::get_if<O::Submitted>(&event.outcome.v)) {
    if (state.floating_window == FloatingWindow::Feedback) state.dismiss_floating_window();
    state.feedback_modal.reset();
    push_client_card(state, entry::FeedbackSent{sent->event_id, ""});
    return outcome;
  }
  FeedbackModalState* form = state.feedback_modal ? &*state.feedback_modal : nullptr;
  if (const auto* unconfirmed = std::get_if<O::DeliveryUnconfirmed>(&event.outcome.v)) {
    Delivery delivery{unconfirmed->event_id, "", Delivery::Outcome::unconfirmed, std::nullopt};
    if (auto id = base::parse_uuid(unconfirmed->event_id)) delivery.reference = *id;
    push_local_message(state, std::move(delivery), origin_meta(state), std::nullopt);
    if (form) {
      form->notice = {};
      form->status = FeedbackSubmitStatus{Status::DeliveryUnconfirmed, unconfirmed->event_id, ""};
    }
    return outcome;
  }
  const std::string& message = std::get<O::Failed>(event.outcome.v).message;
  push_local_message(state, Delivery{"", message, Delivery::Outcome::not_sent, std::nullopt}, origin_meta(state),
                     std::nullopt);
  if (form) {
    const bool stale = message.find("stale_snapshot") != std::string::npos ||
                       message.find("unknown_artifact") != std::string::npos;
    if (stale) form->mark_diagnostics_stale();
    else form->notice = {};
    form->status = FeedbackSubmitStatus{Status::NotSent, "", message};
  }
  return outcome;
}

ExternalEventOutcome handle_feedback_retrieval_failed(AppState& state, const std::string& message) {
  if (!state.feedback_modal) return {};
  state.feedback_modal->status = {};
  state.feedback_modal->notice =
      FeedbackNotice::error(fmt::format("The TUI log could not be read: {}. Refresh and retry.", message));
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_feedback_attachment_over_limit(AppState& state, std::uint64_t total, std::uint64_t limit) {
  if (!state.feedback_modal) return {};
  state.feedback_modal->status = {};
  state.feedback_modal->notice = FeedbackNotice::error(attachment_over_limit_message(total, limit));
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
