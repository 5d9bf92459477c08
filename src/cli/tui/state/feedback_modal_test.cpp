#include "cli/tui/state/feedback_modal.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

namespace fs = std::filesystem;
using core::FeedbackArtifactKindKnown;
using Entry = core::KnownFeedbackArtifactManifestEntry;

core::FeedbackArtifactManifestEntry manifest_available(std::string name, core::FeedbackArtifactKind kind, std::uint64_t bytes,
                                              std::optional<std::string> subagent = std::nullopt) {
  Entry::Available a;
  a.artifact_id = core::FeedbackArtifactId("id-" + name);
  a.display_name = std::move(name);
  a.kind = std::move(kind);
  a.byte_length = bytes;
  a.version_token = core::FeedbackArtifactVersionToken("v1");
  a.subagent_handle = std::move(subagent);
  return core::FeedbackArtifactManifestEntry{Entry{a}};
}

core::FeedbackArtifactManifestEntry manifest_unavailable(core::FeedbackArtifactKind kind, std::string reason) {
  Entry::Unavailable u;
  u.kind = std::move(kind);
  u.reason = std::move(reason);
  return core::FeedbackArtifactManifestEntry{Entry{u}};
}

core::PromptImagePart feedback_shot(std::size_t bytes) {
  core::PromptImagePart part;
  part.media_type = "image/jpeg";
  part.data.data.assign(bytes, 0xab);
  return part;
}

class FeedbackTempDir {
 public:
  FeedbackTempDir() : path_(fs::temp_directory_path() / ("feedback-modal-" + std::to_string(::getpid()))) { fs::create_directories(path_); }
  ~FeedbackTempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, std::size_t bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << std::string(bytes, 'x');
    return (path_ / name).string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(FeedbackModal, SizesUseRoundedDecimalUnits) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } rows[] = {{0, "0B"},          {999, "999B"},       {1536, "2KB"},   {999'499, "999KB"},
              {999'500, "1MB"},   {5'242'880, "5MB"},  {1'000'000'000'000'000, "1000TB"}};
  for (const auto& r : rows) EXPECT_EQ(format_feedback_size(r.bytes), r.text) << r.bytes;
}

TEST(FeedbackModal, EditsPastTheLimitAreUndone) {
  FeedbackModalState form;
  ASSERT_TRUE(form.apply_with_limit(std::string(kFeedbackMessageByteLimit, 'a')));
  const auto cursor = form.editor.cursor();
  EXPECT_FALSE(form.apply_with_limit("b"));
  EXPECT_EQ(form.notice, FeedbackNotice::error("Feedback is limited to 16 KiB."));
  EXPECT_EQ(form.text().size(), kFeedbackMessageByteLimit);
  EXPECT_EQ(form.editor.cursor(), cursor);
  // Deleting a character is kept and clears the notice.
  EXPECT_TRUE(form.apply_key_with_limit(::ow::tui::Input{::ow::tui::InputKey(::ow::tui::InputKeyKind::Backspace)}));
  EXPECT_EQ(form.notice.kind, FeedbackNotice::Kind::None);
  EXPECT_EQ(form.text().size(), kFeedbackMessageByteLimit - 1);
}

TEST(FeedbackModal, ALongPasteCountsItsContentNotItsPlaceholder) {
  FeedbackModalState form;
  ASSERT_TRUE(form.apply_with_limit("hello "));
  EXPECT_FALSE(form.insert_paste(std::string(20'000, 'p'), 100));
  EXPECT_EQ(form.text(), "hello ");
  EXPECT_TRUE(form.editor.paste_sidecars().sidecars().empty());
  EXPECT_EQ(form.notice.text, "Feedback is limited to 16 KiB.");
  // A paste that fits stays behind its placeholder and resolves to its content.
  EXPECT_TRUE(form.insert_paste(std::string(500, 'q'), 100));
  EXPECT_EQ(form.resolved_text(), "hello " + std::string(500, 'q'));
  EXPECT_NE(form.display_text(), form.resolved_text());
}

TEST(FeedbackModal, ScreenshotsStopAtThree) {
  FeedbackModalState form;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(form.push_screenshot(feedback_shot(10)), std::nullopt);
  EXPECT_EQ(form.push_screenshot(feedback_shot(10)), "Feedback is limited to 3 screenshots.");
  EXPECT_EQ(form.screenshots.size(), 3u);
  const auto attachments = form.screenshot_attachments();
  ASSERT_EQ(attachments.size(), 3u);
  EXPECT_EQ(attachments[1].filename, "screenshot-2.jpg");
  EXPECT_EQ(attachments[1].content_type, "image/jpeg");
  EXPECT_EQ(form.clear_screenshots(), 3u);
  EXPECT_TRUE(form.screenshots.empty());
}

TEST(FeedbackModal, LocalLogRowFollowsTheFile) {
  FeedbackTempDir dir;
  FeedbackModalState form;
  const std::string empty = dir.file("empty-tui.log", 0);
  form.refresh_artifacts(empty);
  EXPECT_TRUE(form.rows.empty());

  const std::string log = dir.file("123-45-tui.log", 1536);
  form.refresh_artifacts(log);
  ASSERT_EQ(form.rows.size(), 1u);
  EXPECT_EQ(form.rows[0].name, "123-45-tui.log");
  EXPECT_TRUE(form.rows[0].selected);
  EXPECT_EQ(form.diagnostics_cursor, 0u);
  EXPECT_EQ(artifact_row_text(form.rows[0]), "123-45-tui.log (TUI log, will contain the content of this session, 2KB)");

  dir.file("123-45-tui.log", 0);  // emptied: the next refresh drops the row
  form.refresh_artifacts(log);
  EXPECT_TRUE(form.rows.empty());
  EXPECT_EQ(form.diagnostics_cursor, std::nullopt);

  form.refresh_artifacts(dir.path().string());
  ASSERT_EQ(form.rows.size(), 1u);
  EXPECT_EQ(form.rows[0].unavailable_reason, "path is not a regular file");
  EXPECT_FALSE(form.rows[0].selected);

  FeedbackModalState missing;
  missing.refresh_artifacts((dir.path() / "gone.log").string());
  ASSERT_EQ(missing.rows.size(), 1u);
  EXPECT_EQ(missing.rows[0].byte_length, std::nullopt);
  EXPECT_EQ(missing.rows[0].unavailable_reason, "No such file or directory");
}

TEST(FeedbackModal, DaemonLogRowGoesFirstAndCanBeUnavailable) {
  FeedbackTempDir dir;
  FeedbackModalState form;
  form.refresh_artifacts(dir.file("tui.log", 10));
  form.prepend_daemon_log(core::FeedbackDaemonLogMetaV1{"daemon.log", 6'000'000, 5'242'880});
  ASSERT_EQ(form.rows.size(), 2u);
  EXPECT_TRUE(form.rows[0].daemon_log);
  EXPECT_TRUE(form.rows[0].selected);
  EXPECT_EQ(form.diagnostics_cursor, 0u);
  EXPECT_EQ(artifact_row_text(form.rows[0]),
            "daemon.log (daemon log, may have incidental identifying or session-related details, 6MB truncated)");
  EXPECT_EQ(form.local_tui_row_index(), 1u);
  // The daemon log counts up to its cap.
  EXPECT_EQ(form.selected_byte_total(), 5'242'880u + 10u);

  form.mark_daemon_log_unavailable("connection refused");
  EXPECT_FALSE(form.rows[0].selected);
  EXPECT_EQ(form.rows[0].unavailable_reason, "connection refused");
  EXPECT_EQ(form.rows.size(), 2u);
}

TEST(FeedbackModal, ManifestRowsKeepTheUsersSelection) {
  FeedbackTempDir dir;
  FeedbackModalState form;
  form.refresh_artifacts(dir.file("tui.log", 10));
  core::FeedbackArtifactManifest manifest;
  manifest.entries = {manifest_available("main.jsonl", FeedbackArtifactKindKnown::main_session, 2000),
                      manifest_available("daemon.log", FeedbackArtifactKindKnown::daemon_log, 100),
                      manifest_available("child.jsonl", FeedbackArtifactKindKnown::subagent_session, 300, "sub-1"),
                      manifest_available("rotated.log", FeedbackArtifactKindKnown::daemon_log, 50),
                      manifest_available("future.bin", core::FeedbackArtifactKind::unknown("crash_dump"), 5),
                      manifest_unavailable(FeedbackArtifactKindKnown::runtime_liveness, "not recorded")};
  form.apply_artifact_manifest(manifest);
  struct Row {
    std::string name;
    std::string label;
    bool selected;
    bool has_request;
  };
  const std::vector<Row> expected = {{"daemon.log", "Daemon log", true, true},
                                     {"rotated.log", "Daemon log", false, true},
                                     {"main.jsonl", "Main session", false, true},
                                     {"child.jsonl (sub-1)", "Subagent session", false, true},
                                     {"future.bin", "crash_dump", false, true},
                                     {"runtime_liveness", "Daemon liveness trail", false, false},
                                     {"tui.log", "TUI log", true, false}};
  ASSERT_EQ(form.rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(form.rows[i].name, expected[i].name) << i;
    EXPECT_EQ(form.rows[i].label, expected[i].label) << i;
    EXPECT_EQ(form.rows[i].selected, expected[i].selected) << i;
    EXPECT_EQ(form.catalog_request_at(i).has_value(), expected[i].has_request) << i;
  }
  EXPECT_TRUE(form.rows[4].unknown_kind);
  EXPECT_NE(artifact_row_text(form.rows[4]).find("comes from a newer or older daemon version"), std::string::npos);
  EXPECT_NE(artifact_row_text(form.rows[5]).find("unavailable: not recorded"), std::string::npos);
  EXPECT_EQ(form.local_tui_row_index(), 6u);
  EXPECT_EQ(form.catalog_request_at(0)->filename, "daemon.log");

  // The user picks the main session and drops the first daemon log; a refresh keeps both choices.
  form.rows[2].selected = true;
  form.rows[0].selected = false;
  form.apply_artifact_manifest(manifest);
  EXPECT_FALSE(form.rows[0].selected);
  EXPECT_FALSE(form.rows[1].selected);
  EXPECT_TRUE(form.rows[2].selected);
}

TEST(FeedbackModal, SendRefusals) {
  struct Row {
    const char* what;
    std::string text;
    std::uint64_t artifact_bytes;
    std::optional<std::string> notice;  // none: accepted
  } rows[] = {
      {"blank text", "  \n ", 10, "Type a feedback message before sending."},
      {"41,943,040 bytes estimate exactly at the limit", "bug", 41'943'040, std::nullopt},
      {"41,943,042 bytes estimate one over", "bug", 41'943'042,
       "The estimated upload size exceeds the send limit. Deselect one or more logs."},
  };
  for (const Row& r : rows) {
    FeedbackModalState form;
    form.apply_with_limit(r.text);
    // Two selected artifacts below the per-artifact bound make up the total.
    core::FeedbackArtifactManifest manifest;
    manifest.entries = {manifest_available("a.log", FeedbackArtifactKindKnown::daemon_log, r.artifact_bytes / 2),
                        manifest_available("b.log", FeedbackArtifactKindKnown::daemon_log, r.artifact_bytes - r.artifact_bytes / 2)};
    form.apply_artifact_manifest(manifest);
    form.rows[1].selected = true;
    EXPECT_EQ(form.try_submit(), !r.notice) << r.what;
    EXPECT_EQ(form.send_blocked(), r.notice.has_value()) << r.what;
    if (r.notice) {
      EXPECT_EQ(form.notice.text, *r.notice) << r.what;
    }
  }

  FeedbackModalState big;
  big.apply_with_limit("bug");
  core::FeedbackArtifactManifest manifest;
  manifest.entries = {manifest_available("main.jsonl", FeedbackArtifactKindKnown::main_session, 40'000'000)};
  big.apply_artifact_manifest(manifest);
  big.rows[0].selected = true;
  EXPECT_FALSE(big.try_submit());
  EXPECT_EQ(big.notice.text, "main.jsonl exceeds the compressed-retrieval source bound and cannot be sent.");

  FeedbackModalState unsupported;
  unsupported.apply_with_limit("bug");
  unsupported.mark_relay_unsupported();
  EXPECT_EQ(unsupported.notice.text, kFeedbackRelayUnsupportedNotice);
  EXPECT_FALSE(unsupported.try_submit());
  unsupported.clear_relay_unsupported();
  EXPECT_EQ(unsupported.notice.kind, FeedbackNotice::Kind::None);
  EXPECT_TRUE(unsupported.try_submit());
}

}  // namespace
}  // namespace ow::cli::tui
