#include "cli/tui/link/feedback_local_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/record/api.hpp"

namespace ow::cli::tui::feedback::local_log {

namespace fs = std::filesystem;

namespace {

std::string feedback_log_os_error(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

FeedbackLogRecord FeedbackLogRecord::from_submission(const FeedbackSubmitOutcome& outcome,
                                                     std::optional<std::string> session_id, std::string text,
                                                     std::vector<std::string> attachments,
                                                     std::optional<std::string> correlation_id, base::Timestamp at) {
  FeedbackLogRecord record;
  record.submitted_at = base::format_rfc3339(at);
  if (const auto* submitted = std::get_if<FeedbackSubmitOutcome::Submitted>(&outcome.v)) {
    record.outcome = FeedbackLogOutcome::submitted;
    record.event_id = submitted->event_id;
  } else if (const auto* unconfirmed = std::get_if<FeedbackSubmitOutcome::DeliveryUnconfirmed>(&outcome.v)) {
    record.outcome = FeedbackLogOutcome::delivery_unconfirmed;
    record.event_id = unconfirmed->event_id;
  }
  record.session_id = std::move(session_id);
  record.text = std::move(text);
  record.attachments = std::move(attachments);
  record.correlation_id = std::move(correlation_id);
  return record;
}

std::expected<fs::path, std::string> write_feedback_log_to(const fs::path& directory, const FeedbackLogRecord& record) {
  const std::string line = rl::to_json(record) + "\n";
  std::error_code ec;
  const bool created = fs::create_directories(directory, ec);
  if (!fs::is_directory(directory, ec)) return std::unexpected(std::string("feedback log path is not a directory"));
  if (created) ::chmod(directory.c_str(), 0700);
  const fs::path path = directory / kFeedbackLogFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(feedback_log_os_error("open", path));
  const auto fail = [&](std::string_view what) {
    std::string text = feedback_log_os_error(what, path);
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  if (::flock(fd, LOCK_EX) != 0) return fail("lock");
  const ssize_t written = ::write(fd, line.data(), line.size());
  if (written < 0) return fail("write");
  if (static_cast<std::size_t>(written) != line.size()) {
    ::close(fd);
    return std::unexpected(fmt::format("write {}: short write", path.string()));
  }
  ::close(fd);  // releases the lock
  return path;
}

}  // namespace ow::cli::tui::feedback::local_log
