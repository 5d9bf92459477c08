#include "cli/tui/link/feedback_submission.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "cli/tui/link/feedback_local_log.hpp"

namespace ow::cli::tui {
namespace feedback_submission_test {
namespace {

namespace fs = std::filesystem;
using feedback::local_log::FeedbackLogRecord;
using O = FeedbackSubmitOutcome;

class ScratchDir {
 public:
  ScratchDir() : path_(fs::temp_directory_path() / ("feedback-submission-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

PreparedAttachment diagnostic(std::string name, std::size_t bytes) {
  return PreparedAttachment{std::move(name), "application/zstd", std::string(bytes, 'd'),
                            PreparedAttachment::Source::Diagnostic};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FeedbackSubmission, FileNamesAreReservedAfterTheWholeName) {
  std::set<std::string> used;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"daemon.log.zst", "daemon.log.zst"}, {"daemon.log.zst", "daemon.log.zst-2"}, {"daemon.log.zst", "daemon.log.zst-3"},
      {"daemon.log", "daemon.log"},         {"daemon.log", "daemon.log-2"},         {"main.jsonl", "main.jsonl"},
  };
  for (const auto& [candidate, reserved] : rows) EXPECT_EQ(reserve_feedback_filename(used, candidate), reserved);
}

TEST(FeedbackSubmission, AnswersMapToOutcomes) {
  using R = core::FeedbackReportOutcomeV1;
  const struct {
    R answer;
    O outcome;
  } rows[] = {
      {R{R::Submitted{"0B6C2A8E-3F51-4C1D-9A77-2C1E5D4B9F10"}}, O{O::Submitted{"0b6c2a8e-3f51-4c1d-9a77-2c1e5d4b9f10"}}},
      {R{R::Submitted{"nope"}}, O{O::Failed{"daemon returned an invalid submitted event ID"}}},
      {R{R::DeliveryUnconfirmed{"0b6c2a8e3f514c1d9a772c1e5d4b9f10"}},
       O{O::DeliveryUnconfirmed{"0b6c2a8e-3f51-4c1d-9a77-2c1e5d4b9f10"}}},
      {R{R::DeliveryUnconfirmed{""}}, O{O::Failed{"daemon returned an invalid delivery event ID"}}},
      {R{R::NotSent{"stale_snapshot"}}, O{O::Failed{"stale_snapshot"}}},
      {R{R::Unknown{"queued_for_later"}}, O{O::Failed{"queued_for_later"}}},
  };
  for (const auto& r : rows) EXPECT_EQ(map_feedback_report_outcome(r.answer), r.outcome);
}

TEST(FeedbackSubmission, PreparationSizeRows) {
  constexpr std::size_t kLimit = kFeedbackAttachmentSendLimit;
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;
    std::optional<std::string> error;
  } rows[] = {
      {"one at the limit", {kLimit}, std::nullopt},
      {"one a byte over",
       {kLimit + 1},
       "attachment a0.zst is 20971521 bytes, above the 20971520-byte send limit; nothing was sent"},
      {"all at the limit", {kLimit - 10, 10}, std::nullopt},
      {"all a byte over",
       {kLimit - 10, 11},
       "attachments total 20971521 bytes, above the 20971520-byte send limit (a0.zst, a1.zst); nothing was sent"},
  };
  for (const auto& r : rows) {
    std::vector<PreparedAttachment> diagnostics;
    for (std::size_t i = 0; i < r.sizes.size(); ++i) diagnostics.push_back(diagnostic(fmt::format("a{}.zst", i), r.sizes[i]));
    FeedbackSubmission submission;
    submission.text = "hello";
    auto prepared = prepare_feedback_payload(std::move(diagnostics), submission);
    if (r.error) {
      ASSERT_FALSE(prepared) << r.what;
      EXPECT_EQ(prepared.error(), *r.error) << r.what;
    } else {
      ASSERT_TRUE(prepared) << r.what << ": " << prepared.error();
      EXPECT_EQ(prepared->diagnostics.size(), r.sizes.size()) << r.what;
    }
  }
}

TEST(FeedbackSubmission, TheInterfaceLogGoesFirstAsItsTailAndScrubbed) {
  ScratchDir dir;
  const fs::path log = dir.path() / "1767000000-42-tui.log";
  // 6 MiB: a secret in the part that is cut, and one in the tail that is kept.
  {
    std::ofstream out(log, std::ios::binary);
    out << "password=hunter2hunter2\n" << std::string(6 * 1024 * 1024 - 48, 'x') << "\ntoken=abcdefghijkl\n";
  }
  FeedbackSubmission submission;
  submission.text = "my api_key=sk_live_1234567890 broke";
  submission.tui_log_selected = true;
  submission.tui_log_path = log;
  submission.screenshots.push_back(core::FeedbackAttachmentV1{"screenshot-1.jpg", "image/jpeg", {{1, 2, 3}}});
  submission.correlation_id = "c-1";
  submission.daemon_log_selected = true;
  auto prepared = prepare_feedback_payload({diagnostic("daemon.log.zst", 5)}, submission);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->tui_log);
  EXPECT_EQ(prepared->tui_log->filename, "1767000000-42-tui.log");
  EXPECT_EQ(prepared->tui_log->content_type, "application/x-ndjson; charset=utf-8");
  const std::string tail(prepared->tui_log->data.bytes.begin(), prepared->tui_log->data.bytes.end());
  EXPECT_TRUE(tail.starts_with("[TUI log truncated to the most recent 5242880 bytes]\n"));
  EXPECT_EQ(tail.find("hunter2"), std::string::npos);
  EXPECT_EQ(tail.find("abcdefghijkl"), std::string::npos);
  EXPECT_NE(tail.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(prepared->text.find("sk_live_1234567890"), std::string::npos);
  EXPECT_EQ(prepared->screenshots.size(), 1u);
  EXPECT_EQ(prepared->diagnostics.size(), 1u);
  EXPECT_TRUE(prepared->daemon_log_selected);
  EXPECT_EQ(prepared->correlation_id, "c-1");

  FeedbackSubmission small = submission;
  const fs::path short_log = dir.path() / "short-tui.log";
  std::ofstream(short_log) << "one line\n";
  small.tui_log_path = short_log;
  auto whole = prepare_feedback_payload({}, small);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->tui_log->data.bytes.begin(), whole->tui_log->data.bytes.end()), "one line\n");

  FeedbackSubmission unknown = submission;
  unknown.tui_log_path.reset();
  EXPECT_EQ(prepare_feedback_payload({}, unknown).error(),
            "TUI log attachment could not be read: current TUI log path is unavailable");
}

TEST(FeedbackSubmission, LocalLogRecordText) {
  const base::Timestamp at{1'767'225'600, 500'000'000};
  const struct {
    const char* what;
    FeedbackLogRecord record;
    std::string line;
  } rows[] = {
      {"submitted",
       FeedbackLogRecord::from_submission(O{O::Submitted{"0b6c2a8e-3f51-4c1d-9a77-2c1e5d4b9f10"}}, "s-1", "hi",
                                          {"tui.log"}, "c-1", at),
       R"({"schema_version":1,"submitted_at":"2026-01-01T00:00:00.500Z","outcome":"submitted",)"
       R"("event_id":"0b6c2a8e-3f51-4c1d-9a77-2c1e5d4b9f10","session_id":"s-1","text":"hi","attachments":["tui.log"],)"
       R"("correlation_id":"c-1"})"},
      {"not sent, no session and no correlation id",
       FeedbackLogRecord::from_submission(O{O::Failed{"daemon returned an invalid submitted event ID"}}, std::nullopt,
                                          "hi", {}, std::nullopt, base::Timestamp{1'767'225'600, 0}),
       R"({"schema_version":1,"submitted_at":"2026-01-01T00:00:00Z","outcome":"not_sent","event_id":null,)"
       R"("session_id":null,"text":"hi","attachments":[]})"},
  };
  for (const auto& r : rows) EXPECT_EQ(rl::to_json(r.record), r.line) << r.what;
}

TEST(FeedbackSubmission, LocalLogAppendsOneLineAndTightensTheMode) {
  ScratchDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "feedback.jsonl") << "{\"earlier\":true}\n";
  ::chmod((logs / "feedback.jsonl").c_str(), 0644);
  const auto record = FeedbackLogRecord::from_submission(O{O::Failed{"late"}}, std::nullopt, "t", {}, std::nullopt);
  const auto written = feedback::local_log::write_feedback_log_to(logs, record);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, logs / "feedback.jsonl");
  const std::string text = slurp(*written);
  EXPECT_TRUE(text.starts_with("{\"earlier\":true}\n{\"schema_version\":1,")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  struct stat info {};
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A new directory is made private; a file where the directory should be is refused.
  const fs::path fresh = dir.path() / "fresh" / "logs";
  ASSERT_TRUE(feedback::local_log::write_feedback_log_to(fresh, record));
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_EQ(feedback::local_log::write_feedback_log_to(dir.path() / "plain", record).error(),
            "feedback log path is not a directory");
}

}  // namespace
}  // namespace feedback_submission_test
}  // namespace ow::cli::tui
