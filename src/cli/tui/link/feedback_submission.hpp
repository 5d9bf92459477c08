// Sending a feedback draft through the daemon: the selected daemon artifacts fetched one after
// another (compressed first), the local interface log's tail, the size limits, the scrubbing,
// the report, the answer mapped to an outcome and recorded in the local feedback log. Nothing
// partial is ever sent; the outcome always comes back as one `FeedbackSubmitted`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/state/feedback_modal.hpp"
#include "core/wire/feedback_bodies.hpp"

namespace ow::cli::tui {

inline constexpr std::uint64_t kFeedbackAttachmentSendLimit = 20'971'520;

struct PreparedAttachment {
  enum class Source : std::uint8_t { Diagnostic, TuiLog, Screenshot };
  std::string filename;
  std::string content_type;
  std::string data;
  Source source = Source::Diagnostic;
  friend bool operator==(const PreparedAttachment&, const PreparedAttachment&) = default;
};

// Everything the draft gave the submission, frozen when Send was accepted.
struct FeedbackSubmission {
  std::string text;
  std::optional<std::filesystem::path> tui_log_path;
  bool tui_log_selected = false;
  bool daemon_log_selected = false;
  std::vector<core::FeedbackAttachmentV1> screenshots;
  std::vector<FeedbackArtifactRequest> diagnostics;
  std::string correlation_id;
  std::optional<std::string> session_id;
  std::optional<std::filesystem::path> logs_dir;  // where the local feedback log goes
};

// The display text of every failure before the report is sent.
std::string tui_log_unreadable_text(std::string_view error);
std::string attachment_too_large_text(std::string_view name, std::uint64_t size, std::uint64_t limit);
std::string attachments_too_large_text(std::uint64_t total, std::uint64_t limit, std::string_view names);

// The candidate, else candidate-2, candidate-3, ...: the first not yet used, now taken.
std::string reserve_feedback_filename(std::set<std::string>& used, const std::string& candidate);
FeedbackSubmitOutcome map_feedback_report_outcome(const core::FeedbackReportOutcomeV1& outcome);
// The last 5 MiB of the log, behind the truncation marker when the head was cut.
std::expected<std::string, std::string> read_tui_log_tail(const std::filesystem::path& path);
// The report's body from the fetched diagnostics and the frozen draft, or the failure's text:
// the interface log first, then the screenshots, then the diagnostics; sizes checked before
// the text and the log are scrubbed. Blocking: reads the log.
std::expected<core::FeedbackReportRequestV1, std::string> prepare_feedback_payload(
    std::vector<PreparedAttachment> diagnostics, const FeedbackSubmission& submission);

// Starts the submission task; its handle joins `refresh.feedback_submissions`.
void spawn_feedback_submission_with_diagnostics(TaskHandles tasks, StateRefreshRuntime& refresh,
                                                FeedbackSubmission submission);

// How long the teardown waits in all for submissions still running; those that outlast it
// are left to finish on their own.
inline constexpr std::chrono::seconds kFeedbackTeardownWait{8};

}  // namespace ow::cli::tui
