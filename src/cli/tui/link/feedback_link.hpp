// The feedback form's daemon side: opening the form with its two metadata fetches, and the
// answers of those fetches and of a screenshot capture applied to the open form. Answers for an
// older form generation, or with no form open, change nothing.
#pragma once

#include <cstdint>

#include "cli/tui/link/external_event.hpp"
#include "cli/tui/link/state_refresh.hpp"

namespace ow::cli::tui {

struct AppState;

// GET /feedback/artifacts and GET /feedback/daemon-log, answered with `generation`.
void spawn_feedback_metadata_fetch(TaskHandles tasks, std::uint64_t generation);
// A fresh form under a new generation (the sidebar overlay closed first), then both fetches.
void open_feedback_with_metadata_fetch(AppState& state, TaskHandles tasks);

ExternalEventOutcome handle_feedback_daemon_log_meta(AppState& state, TuiExternalEvent::FeedbackDaemonLogMeta event);
ExternalEventOutcome handle_feedback_artifact_manifest(AppState& state, TuiExternalEvent::FeedbackArtifactManifest event);
// Success closes the form with a sent card; any other end adds a not-sent or unconfirmed entry
// and leaves the draft in a still-open form.
ExternalEventOutcome handle_feedback_submitted(AppState& state, TuiExternalEvent::FeedbackSubmitted event);
ExternalEventOutcome handle_feedback_retrieval_failed(AppState& state, const std::string& message);
ExternalEventOutcome handle_feedback_attachment_over_limit(AppState& state, std::uint64_t total, std::uint64_t limit);
ExternalEventOutcome handle_feedback_screenshot_captured(AppState& state,
                                                         TuiExternalEvent::FeedbackScreenshotCaptured event);

}  // namespace ow::cli::tui
