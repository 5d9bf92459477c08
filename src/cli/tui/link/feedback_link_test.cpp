#include "cli/tui/link/feedback_link.hpp"

#include <gtest/gtest.h>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {
namespace feedback_link_test {
namespace {

using E = TuiExternalEvent;

AppState with_form() {
  AppState state;
  state.open_feedback_modal();
  return state;
}

E::FeedbackFetchError not_found() { return E::FeedbackFetchError{true, "404 not_found"}; }
E::FeedbackFetchError refused() { return E::FeedbackFetchError{false, "connection refused"}; }
core::FeedbackDaemonLogMetaV1 meta() { return {"daemon.log", 1536, 5'242'880}; }

TEST(FeedbackLink, MetadataAnswersForTheOpenForm) {
  {
    AppState s = with_form();
    EXPECT_FALSE(handle_feedback_daemon_log_meta(s, E::FeedbackDaemonLogMeta{s.feedback_catalog_generation + 1, meta()}).redraw);
    EXPECT_TRUE(s.feedback_modal->rows.empty());  // an answer for an older form changes nothing
    EXPECT_TRUE(handle_feedback_daemon_log_meta(s, E::FeedbackDaemonLogMeta{s.feedback_catalog_generation, meta()}).redraw);
    ASSERT_EQ(s.feedback_modal->rows.size(), 1u);
    EXPECT_EQ(s.feedback_modal->notice, FeedbackNotice::info("Refreshed feedback log listing."));
    EXPECT_EQ(s.feedback_daemon_log_meta, meta());
    // The next opening shows the cached row at once.
    s.dismiss_floating_window();
    s.open_feedback_modal();
    EXPECT_EQ(s.feedback_modal->rows.size(), 1u);
  }
  {
    AppState s = with_form();
    handle_feedback_artifact_manifest(s, E::FeedbackArtifactManifest{s.feedback_catalog_generation, std::unexpected(not_found())});
    EXPECT_FALSE(s.relayed_feedback_supported);
    EXPECT_TRUE(s.feedback_modal->relay_unsupported);
    EXPECT_EQ(s.feedback_modal->notice.text, kFeedbackRelayUnsupportedNotice);
    // A reopened form knows at once; a successful answer clears it.
    s.dismiss_floating_window();
    s.open_feedback_modal();
    EXPECT_TRUE(s.feedback_modal->relay_unsupported);
    handle_feedback_daemon_log_meta(s, E::FeedbackDaemonLogMeta{s.feedback_catalog_generation, meta()});
    EXPECT_TRUE(s.relayed_feedback_supported);
    EXPECT_FALSE(s.feedback_modal->relay_unsupported);
  }
  {
    AppState s = with_form();
    handle_feedback_daemon_log_meta(s, E::FeedbackDaemonLogMeta{s.feedback_catalog_generation, std::unexpected(refused())});
    ASSERT_EQ(s.feedback_modal->rows.size(), 1u);
    EXPECT_EQ(s.feedback_modal->rows[0].unavailable_reason, "connection refused");
    handle_feedback_artifact_manifest(s, E::FeedbackArtifactManifest{s.feedback_catalog_generation, std::unexpected(refused())});
    EXPECT_EQ(s.feedback_modal->notice.text, "Diagnostic artifacts unavailable: connection refused");
  }
  {
    // The two answers race: the missing relay the daemon-log answer found stays the notice when the
    // manifest's plain failure comes second.
    AppState s = with_form();
    handle_feedback_daemon_log_meta(s, E::FeedbackDaemonLogMeta{s.feedback_catalog_generation, std::unexpected(not_found())});
    handle_feedback_artifact_manifest(s, E::FeedbackArtifactManifest{s.feedback_catalog_generation, std::unexpected(refused())});
    EXPECT_EQ(s.feedback_modal->notice.text, kFeedbackRelayUnsupportedNotice);
  }
}

TEST(FeedbackLink, ScreenshotArrivals) {
  core::PromptImagePart shot;
  shot.data.data.assign(10, 1);
  const struct {
    const char* what;
    bool stale;
    FeedbackSubmitStatus::Kind status;
    bool failed;
    std::string notice;
    std::size_t held;
  } rows[] = {
      {"added", false, FeedbackSubmitStatus::Kind::Idle, false, "Screenshot added (1/3)", 1},
      {"stale", true, FeedbackSubmitStatus::Kind::Idle, false, "Discarded stale screenshot; the form changed.", 0},
      {"sending", false, FeedbackSubmitStatus::Kind::Sending, false, "Discarded screenshot because feedback is being sent.", 0},
      {"failed", false, FeedbackSubmitStatus::Kind::Idle, true, "Could not paste screenshot: no image", 0},
  };
  for (const auto& r : rows) {
    AppState s = with_form();
    s.feedback_modal->status.kind = r.status;
    E::FeedbackScreenshotCaptured captured{shot, s.feedback_catalog_generation - (r.stale ? 1 : 0)};
    if (r.failed) captured.screenshot = std::unexpected(std::string("no image"));
    EXPECT_TRUE(handle_feedback_screenshot_captured(s, std::move(captured)).redraw) << r.what;
    EXPECT_EQ(s.feedback_modal->notice.text, r.notice) << r.what;
    EXPECT_EQ(s.feedback_modal->screenshots.size(), r.held) << r.what;
  }
  AppState closed;
  EXPECT_FALSE(handle_feedback_screenshot_captured(closed, E::FeedbackScreenshotCaptured{shot, 0}).redraw);
}

TEST(FeedbackLink, SubmissionOutcomes) {
  using O = FeedbackSubmitOutcome;
  {
    AppState s = with_form();
    handle_feedback_submitted(s, E::FeedbackSubmitted{O{O::Submitted{"0b6c2a8e-3f51-4c1d-9a77-2c1e5d4b9f10"}}});
    EXPECT_FALSE(s.feedback_modal);
    EXPECT_EQ(s.floating_window, FloatingWindow::None);
    ASSERT_FALSE(s.cards.empty());
    const auto* sent = std::get_if<entry::FeedbackSent>(&s.cards.back().v);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->feedback_id, "0b6c2a8e-3f51-4c1d-9a77-2c1e5d4b9f10");
  }
  for (const std::string reason : {"stale_snapshot", "unknown_artifact: gone", "relay down"}) {
    AppState s = with_form();
    s.feedback_modal->apply_with_limit("draft");
    s.feedback_modal->status.kind = FeedbackSubmitStatus::Kind::Sending;
    handle_feedback_submitted(s, E::FeedbackSubmitted{O{O::Failed{reason}}});
    ASSERT_TRUE(s.feedback_modal) << reason;
    EXPECT_EQ(s.feedback_modal->text(), "draft");
    EXPECT_EQ(s.feedback_modal->status.kind, FeedbackSubmitStatus::Kind::NotSent);
    const bool stale = reason != "relay down";
    EXPECT_EQ(s.feedback_modal->notice.text, stale ? std::string(kFeedbackDiagnosticsStaleNotice) : "") << reason;
    const auto* delivery = std::get_if<entry::FeedbackDelivery>(&s.cards.back().v);
    ASSERT_TRUE(delivery) << reason;
    EXPECT_EQ(delivery->outcome, entry::FeedbackDelivery::Outcome::not_sent);
    EXPECT_EQ(delivery->text, reason);
  }
  {
    AppState s = with_form();
    handle_feedback_retrieval_failed(s, "gone");
    EXPECT_EQ(s.feedback_modal->notice.text, "The TUI log could not be read: gone. Refresh and retry.");
    handle_feedback_attachment_over_limit(s, 30, 20);
    EXPECT_EQ(s.feedback_modal->notice.text, "30 > 20 bytes. Deselect attachments.");
  }
}

}  // namespace
}  // namespace feedback_link_test
}  // namespace ow::cli::tui
