// The local record of sent feedback: "feedback.jsonl" in the logs directory, one compact JSON
// object per submission that reached the daemon. Several interface processes may append to it;
// each line is written in one call under an exclusive lock on the whole file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "cli/tui/state/feedback_modal.hpp"

namespace ow::cli::tui::feedback::local_log {

enum class FeedbackLogOutcome : std::uint8_t { submitted, delivery_unconfirmed, not_sent };

struct FeedbackLogRecord {
  std::uint8_t schema_version = 1;
  std::string submitted_at;
  FeedbackLogOutcome outcome = FeedbackLogOutcome::not_sent;
  std::optional<std::string> event_id;    // written as null when absent
  std::optional<std::string> session_id;  // written as null when absent
  std::string text;
  std::vector<std::string> attachments;
  std::optional<std::string> correlation_id;  // left out when absent
  friend bool operator==(const FeedbackLogRecord&, const FeedbackLogRecord&) = default;

  // Stamped with `at` (now by default) in RFC 3339 UTC.
  static FeedbackLogRecord from_submission(const FeedbackSubmitOutcome& outcome, std::optional<std::string> session_id,
                                           std::string text, std::vector<std::string> attachments,
                                           std::optional<std::string> correlation_id,
                                           base::Timestamp at = base::now_utc());
};

inline constexpr std::string_view kFeedbackLogFileName = "feedback.jsonl";

// Appends the record as one line to `directory`/feedback.jsonl (the directory made 0700, the
// file 0600 before every write); the file's path, or the failure's text.
std::expected<std::filesystem::path, std::string> write_feedback_log_to(const std::filesystem::path& directory,
                                                                        const FeedbackLogRecord& record);

}  // namespace ow::cli::tui::feedback::local_log

namespace ow::cli::tui::feedback::local_log {
OW_RL_DECLARE(FeedbackLogOutcome);
OW_RL_DECLARE(FeedbackLogRecord);
}  // namespace ow::cli::tui::feedback::local_log
