#include "cli/tui/link/feedback_submission.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/uuid.hpp"
#include "cli/tui/link/feedback_local_log.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "client/daemon_transport.hpp"
#include "daemon/feedback_submit/feedback_submit.hpp"
#include "rt/blocking.hpp"

namespace ow::cli::tui {

namespace {

namespace fs = std::filesystem;
using E = TuiExternalEvent;
using core::FeedbackArtifactKindKnown;

constexpr std::string_view kFeedbackLogTarget = "ostrawind_cli::tui::feedback";
constexpr std::string_view kFeedbackInvalidRetrievalMode = "feedback_invalid_retrieval_mode";

std::string_view feedback_snapshot_content_type(const core::FeedbackArtifactKind& kind) {
  const auto known = kind.known();
  if (!known) return "application/octet-stream";
  switch (*known) {
    case FeedbackArtifactKindKnown::daemon_log:
    case FeedbackArtifactKindKnown::runtime_liveness: return "application/x-ndjson; charset=utf-8";
    case FeedbackArtifactKindKnown::main_session:
    case FeedbackArtifactKindKnown::subagent_session: return "application/jsonl; charset=utf-8";
  }
  return "application/octet-stream";
}

bool is_feedback_invalid_mode(const client::TuiTransportError& error) {
  const auto* stream = std::get_if<client::TuiTransportError::Stream>(&error.v);
  return stream && stream->text == kFeedbackInvalidRetrievalMode;
}

core::FeedbackAttachmentV1 feedback_wire_attachment(const PreparedAttachment& a, std::string data) {
  return core::FeedbackAttachmentV1{a.filename, a.content_type,
                                    core::FeedbackAttachmentBytes{std::vector<std::uint8_t>(data.begin(), data.end())}};
}

std::string feedback_relay_failed(const client::TuiTransportError& error) {
  return fmt::format("feedback relay failed: {}", error.display());
}

// Fetches every selected artifact in order; the first failure ends it.
rt::Task<std::expected<std::vector<PreparedAttachment>, std::string>> fetch_feedback_diagnostics(
    client::ProductionDaemonTransport transport, std::vector<FeedbackArtifactRequest> requests, std::string correlation_id) {
  std::vector<PreparedAttachment> out;
  std::set<std::string> used;
  for (FeedbackArtifactRequest& request : requests) {
    auto zstd = transport.get_feedback_artifact(request.id, request.version, request.kind,
                                                client::ArtifactRetrievalMode::zstd, correlation_id);
    auto bytes = co_await std::move(zstd);
    if (bytes) {
      out.push_back(PreparedAttachment{reserve_feedback_filename(used, request.filename + ".zst"), "application/zstd",
                                       std::move(*bytes), PreparedAttachment::Source::Diagnostic});
      continue;
    }
    if (!is_feedback_invalid_mode(bytes.error())) co_return std::unexpected(feedback_relay_failed(bytes.error()));
    auto snapshot = transport.get_feedback_artifact(request.id, request.version, request.kind,
                                                    client::ArtifactRetrievalMode::snapshot, correlation_id);
    auto plain = co_await std::move(snapshot);
    if (!plain) co_return std::unexpected(feedback_relay_failed(plain.error()));
    out.push_back(PreparedAttachment{reserve_feedback_filename(used, request.filename),
                                     std::string(feedback_snapshot_content_type(request.kind)), std::move(*plain),
                                     PreparedAttachment::Source::Diagnostic});
  }
  co_return out;
}

// Everything up to the answer: the failure's display text when the report was never sent.
rt::Task<std::expected<core::FeedbackReportResponseV1, std::string>> relay_feedback(client::ProductionDaemonTransport transport,
                                                                           FeedbackSubmission submission,
                                                                           std::string* sent_text) {
  auto fetched = co_await fetch_feedback_diagnostics(transport, submission.diagnostics, submission.correlation_id);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto handle = rt::spawn_blocking(
      [diagnostics = std::move(*fetched), submission]() mutable {
        return prepare_feedback_payload(std::move(diagnostics), submission);
      },
      "tui-feedback-prepare");
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(fmt::format("submission worker failed: {}", joined.error().message));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  core::FeedbackReportRequestV1 request = std::move(**joined);
  *sent_text = request.text;
  auto call = transport.report_feedback(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(feedback_relay_failed(answer.error()));
  co_return std::move(*answer);
}

void record_relay_feedback(const FeedbackSubmission& submission, const FeedbackSubmitOutcome& outcome,
                           std::string text, std::vector<std::string> attachments) {
  if (!submission.logs_dir) {
    OW_LOG_WARN(kFeedbackLogTarget, "failed to write local feedback submission log", {"err", "logs directory unknown"});
    return;
  }
  const auto record = feedback::local_log::FeedbackLogRecord::from_submission(
      outcome, submission.session_id, std::move(text), std::move(attachments), submission.correlation_id);
  if (auto written = feedback::local_log::write_feedback_log_to(*submission.logs_dir, record); !written) {
    OW_LOG_WARN(kFeedbackLogTarget, "failed to write local feedback submission log", {"err", written.error()});
  }
}

rt::Task<void> feedback_submission_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                               FeedbackSubmission submission) {
  std::string sent_text;
  auto answer = co_await relay_feedback(transport, submission, &sent_text);
  FeedbackSubmitOutcome outcome;
  if (!answer) {
    OW_LOG_WARN(kFeedbackLogTarget, "feedback submission failed before send; daemon log carries the matching retrieval diagnostic",
                {"correlation_id", submission.correlation_id.empty() ? std::string("none") : submission.correlation_id},
                {"stage", "submit"}, {"err", answer.error()});
    outcome.v = FeedbackSubmitOutcome::Failed{std::move(answer.error())};
  } else {
    outcome = map_feedback_report_outcome(answer->outcome);
    auto handle = rt::spawn_blocking(
        [submission, outcome, text = std::move(sent_text), attachments = answer->attachments]() mutable {
          record_relay_feedback(submission, outcome, std::move(text), std::move(attachments));
        },
        "tui-feedback-log");
    if (auto written = co_await handle.join(); !written) {
      OW_LOG_WARN(kFeedbackLogTarget, "failed to write local feedback submission log", {"err", written.error().message});
    }
  }
  E::FeedbackSubmitted submitted{std::move(outcome)};
  TuiExternalEvent event(std::move(submitted));
  co_await deliver(std::move(sender), std::move(event));
}

}  // namespace

std::string tui_log_unreadable_text(std::string_view error) {
  return fmt::format("TUI log attachment could not be read: {}", error);
}

std::string attachment_too_large_text(std::string_view name, std::uint64_t size, std::uint64_t limit) {
  return fmt::format("attachment {} is {} bytes, above the {}-byte send limit; nothing was sent", name, size, limit);
}

std::string attachments_too_large_text(std::uint64_t total, std::uint64_t limit, std::string_view names) {
  return fmt::format("attachments total {} bytes, above the {}-byte send limit ({}); nothing was sent", total, limit,
                     names);
}

std::string reserve_feedback_filename(std::set<std::string>& used, const std::string& candidate) {
  std::string name = candidate;
  for (std::uint64_t n = 2; used.contains(name); ++n) name = fmt::format("{}-{}", candidate, n);
  used.insert(name);
  return name;
}

FeedbackSubmitOutcome map_feedback_report_outcome(const core::FeedbackReportOutcomeV1& outcome) {
  using O = core::FeedbackReportOutcomeV1;
  using R = FeedbackSubmitOutcome;
  if (const auto* submitted = std::get_if<O::Submitted>(&outcome.v)) {
    const auto id = base::parse_uuid(submitted->event_id);
    if (!id) return R{R::Failed{"daemon returned an invalid submitted event ID"}};
    return R{R::Submitted{id->to_string()}};
  }
  if (const auto* unconfirmed = std::get_if<O::DeliveryUnconfirmed>(&outcome.v)) {
    const auto id = base::parse_uuid(unconfirmed->event_id);
    if (!id) return R{R::Failed{"daemon returned an invalid delivery event ID"}};
    return R{R::DeliveryUnconfirmed{id->to_string()}};
  }
  if (const auto* not_sent = std::get_if<O::NotSent>(&outcome.v)) return R{R::Failed{not_sent->reason}};
  return R{R::Failed{std::get<O::Unknown>(outcome.v).kind}};
}

std::expected<std::string, std::string> read_tui_log_tail(const fs::path& path) {
  auto tail = daemon::feedback_submit::read_file_tail(path, kFeedbackLogByteCap, tui_log_truncation_marker());
  if (!tail) return std::unexpected(tail.error().display());
  return std::move(*tail);
}

std::expected<core::FeedbackReportRequestV1, std::string> prepare_feedback_payload(
    std::vector<PreparedAttachment> diagnostics, const FeedbackSubmission& submission) {
  std::vector<PreparedAttachment> all;
  all.reserve(submission.screenshots.size() + diagnostics.size() + 1);
  if (submission.tui_log_selected) {
    if (!submission.tui_log_path) return std::unexpected(tui_log_unreadable_text("current TUI log path is unavailable"));
    auto tail = read_tui_log_tail(*submission.tui_log_path);
    if (!tail) return std::unexpected(tui_log_unreadable_text(tail.error()));
    const std::string name = submission.tui_log_path->filename().string();
    all.push_back(PreparedAttachment{name.empty() ? "tui.log" : name, "application/x-ndjson; charset=utf-8",
                                     std::move(*tail), PreparedAttachment::Source::TuiLog});
  }
  for (const core::FeedbackAttachmentV1& shot : submission.screenshots) {
    all.push_back(PreparedAttachment{shot.filename, shot.content_type,
                                     std::string(shot.data.bytes.begin(), shot.data.bytes.end()),
                                     PreparedAttachment::Source::Screenshot});
  }
  for (PreparedAttachment& d : diagnostics) all.push_back(std::move(d));

  std::uint64_t total = 0;
  std::string names;
  for (const PreparedAttachment& a : all) {
    if (a.data.size() > kFeedbackAttachmentSendLimit) {
      return std::unexpected(attachment_too_large_text(a.filename, a.data.size(), kFeedbackAttachmentSendLimit));
    }
    total += a.data.size();  // each term is at most the limit, so this cannot wrap
    names += (names.empty() ? "" : ", ") + a.filename;
  }
  if (total > kFeedbackAttachmentSendLimit) {
    return std::unexpected(attachments_too_large_text(total, kFeedbackAttachmentSendLimit, names));
  }

  core::FeedbackReportRequestV1 request;
  request.text = daemon::feedback_submit::scrub_feedback_text(submission.text);
  for (const PreparedAttachment& a : all) {
    switch (a.source) {
      case PreparedAttachment::Source::TuiLog:
        request.tui_log = feedback_wire_attachment(a, daemon::feedback_submit::scrub_feedback_bytes(a.data));
        break;
      case PreparedAttachment::Source::Screenshot: request.screenshots.push_back(feedback_wire_attachment(a, a.data)); break;
      case PreparedAttachment::Source::Diagnostic: request.diagnostics.push_back(feedback_wire_attachment(a, a.data)); break;
    }
  }
  request.daemon_log_selected = submission.daemon_log_selected;
  request.correlation_id = submission.correlation_id;
  return request;
}

void spawn_feedback_submission_with_diagnostics(TaskHandles tasks, StateRefreshRuntime& refresh,
                                                FeedbackSubmission submission) {
  std::erase_if(refresh.feedback_submissions, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
  refresh.feedback_submissions.push_back(
      tasks.runtime.spawn(feedback_submission_task(tasks.transport, tasks.sender, std::move(submission)), "tui-feedback-submit"));
}

}  // namespace ow::cli::tui
