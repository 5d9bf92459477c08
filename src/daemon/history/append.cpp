#include "daemon/history/append.hpp"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/staged_replacement.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/usage_sibling.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppendTarget = "ostrawind_daemon::history";

Result<std::string> build_lines(SessionLogFormat format, const fs::path& attachments_parent,
                                std::span<const core::Message> messages, std::uint64_t first_index,
                                const std::optional<SessionCapture>& capture) {
  session_history::StoreAttachmentMinter minter(attachments_parent);
  std::string buffer;
  buffer.reserve(messages.size() * 512);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    OW_TRY(append_history_line(buffer, format, minter, messages[i], first_index + i, capture));
  }
  return buffer;
}

// The usage side file of an append, staged while the log line is written; it replaces the old
// file only once the log is durable, with no sync of its own (base/staged_replacement.hpp): the
// log's sync is the append's only disk round trip.
class UsageUpdate {
 public:
  UsageUpdate(const fs::path& session_dir, const std::optional<usage::UsageSnapshot>& usage,
              std::span<const usage::TurnUsageRecordV1> turn_history, std::uint64_t message_count)
      : target_(usage_sibling_path(session_dir)), wanted_(usage.has_value()) {
    if (!wanted_) return;
    const UsageSibling sibling{message_count, *usage, {turn_history.begin(), turn_history.end()}};
    auto text = rl::try_to_json(sibling);
    if (!text) {
      failure_ = HistoryError(HistoryError::Serialize{text.error().what()});
      return;
    }
    text_ = std::move(*text);
  }

  // Between the log's write and its sync.
  void stage() {
    if (!wanted_ || failure_) return;
    auto staged = base::StagedReplacement::stage(target_, text_, 0600);
    if (!staged) {
      warn_leftover(staged.error());
      failure_ = HistoryError::io(target_, staged.error());
      return;
    }
    staged_ = std::move(*staged);
  }

  // After the log is durable: the rename, or the warning that the cache is stale now.
  void commit(std::string_view warning) {
    if (!wanted_) return;
    if (!failure_) {
      if (auto r = staged_.publish(); !r) {
        warn_leftover(r.error());
        failure_ = HistoryError::io(target_, r.error());
      }
    }
    if (failure_) OW_LOG_WARN(kAppendTarget, warning, {"path", target_.string()}, {"err", failure_->display()});
  }

  // The log append failed: the old side file stays.
  void abandon() {
    if (auto r = staged_.abandon(); !r)
      OW_LOG_WARN("ostrawind_daemon::session_persistence", "failed to remove atomic sidecar temp file",
                  {"path", target_.string()}, {"err", r.error().os_message()});
  }

 private:
  void warn_leftover(const base::FileError& e) const {
    if (e.cleanup_error_number == 0) return;
    const base::FileError cleanup{"unlink", target_, e.cleanup_error_number};
    OW_LOG_WARN("ostrawind_daemon::session_persistence", "failed to remove atomic sidecar temp file",
                {"path", target_.string()}, {"err", cleanup.os_message()});
  }

  fs::path target_;
  bool wanted_ = false;
  std::string text_;
  base::StagedReplacement staged_;
  std::optional<HistoryError> failure_;
};

// Opens, writes, stages the side file, syncs the log and closes; syncs the directory of a new
// log.
Result<void> append_and_sync(const fs::path& log, std::string_view bytes, UsageUpdate* usage_file) {
  struct stat st{};
  const bool existed = ::lstat(log.c_str(), &st) == 0;
  const int fd = base::file_system().open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(HistoryError::io(log, base::FileError{"open", log, errno}));
  base::UniqueFd file(fd);
  auto fail = [&](base::FileError e) { return std::unexpected(HistoryError::io(log, std::move(e))); };
  if (auto r = base::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), log); !r)
    return fail(r.error());
  if (usage_file) usage_file->stage();
  if (auto r = base::full_flush(fd, log); !r) return fail(r.error());
  if (auto r = file.close(log); !r) return fail(r.error());
  // A power loss could otherwise drop the new log's directory entry with the acknowledged record.
  if (!existed) {
    const fs::path dir = log.has_parent_path() ? log.parent_path() : fs::path(".");
    if (auto r = base::sync_directory(dir); !r) return std::unexpected(HistoryError::io(dir, r.error()));
  }
  return {};
}

}  // namespace

Result<void> append_durably(const fs::path& log, std::string_view bytes) { return append_and_sync(log, bytes, nullptr); }

namespace {

// The session appends: indexes run up to message_count - 1; the usage side file follows.
Result<void> append_to_session(const fs::path& session_dir, std::span<const core::Message> messages,
                               const std::optional<usage::UsageSnapshot>& usage,
                               std::span<const usage::TurnUsageRecordV1> turn_history, std::uint64_t message_count,
                               const std::optional<SessionCapture>& capture, std::string_view usage_warning) {
  if (auto r = ensure_session_dir(session_dir); !r) return r;
  const auto format = SessionLogFormat::detect(session_dir);
  std::uint64_t first = message_count >= messages.size() ? message_count - messages.size() : 0;
  // The in-memory count can lag the log after a write that failed and kept its message in memory.
  if (format.is_v1()) first = std::max(first, next_record_index(log_path(session_dir)));
  auto lines = OW_TRY(build_lines(format, session_dir, messages, first, capture));
  UsageUpdate usage_file(session_dir, usage, turn_history, message_count);
  if (auto r = append_and_sync(log_path(session_dir), lines, &usage_file); !r) {
    usage_file.abandon();
    return r;
  }
  usage_file.commit(usage_warning);
  return {};
}

}  // namespace

Result<void> append_message_with_turn_history(const fs::path& session_dir, const core::Message& message,
                                              const std::optional<usage::UsageSnapshot>& usage,
                                              std::span<const usage::TurnUsageRecordV1> turn_history,
                                              std::uint64_t message_count,
                                              const std::optional<SessionCapture>& capture) {
  return append_to_session(session_dir, std::span(&message, 1), usage, turn_history, message_count, capture,
                           "failed to update usage sibling; log entry is durable, usage cache invalidated");
}

Result<void> append_messages_batch_with_turn_history(const fs::path& session_dir, std::span<const core::Message> messages,
                                                     const std::optional<usage::UsageSnapshot>& usage,
                                                     std::span<const usage::TurnUsageRecordV1> turn_history,
                                                     std::uint64_t message_count,
                                                     const std::optional<SessionCapture>& capture) {
  if (messages.empty()) return {};
  return append_to_session(session_dir, messages, usage, turn_history, message_count, capture,
                           "failed to update usage sibling; log entries are durable, usage cache invalidated");
}

Result<void> append_messages_to_path_with_capture(const fs::path& log, std::span<const core::Message> messages,
                                                  const std::optional<SessionCapture>& capture) {
  const fs::path parent = log.has_parent_path() ? log.parent_path() : fs::path(".");
  if (log.has_parent_path()) {
    if (auto r = ensure_session_dir(parent); !r) return r;
  }
  SessionLogFormat format{detect_path_format(log) ? SessionLogFormat::V1 : SessionLogFormat::Legacy};
  struct stat st{};
  if (!format.is_v1() && capture && ::lstat(log.c_str(), &st) != 0 &&
      (has_format_manifest(parent) || (parent.has_parent_path() && has_format_manifest(parent.parent_path()))))
    format.kind = SessionLogFormat::V1;
  std::uint64_t first = count_log_lines(log);
  if (format.is_v1()) first = std::max(first, next_record_index(log));
  auto lines = OW_TRY(build_lines(format, parent, messages, first, capture));
  return append_durably(log, lines);
}

rt::Task<Result<void>> append_message_blocking_full(fs::path session_dir, core::Message message,
                                                    std::optional<usage::UsageSnapshot> usage,
                                                    std::vector<usage::TurnUsageRecordV1> turn_history,
                                                    std::uint64_t message_count, std::optional<SessionCapture> capture) {
  const fs::path log = log_path(session_dir);
  return run_leased_blocking(log, [=, message = std::move(message), turn_history = std::move(turn_history)] {
    return append_message_with_turn_history(session_dir, message, usage, turn_history, message_count, capture);
  });
}

rt::Task<Result<void>> append_messages_batch_blocking_full(fs::path session_dir, std::vector<core::Message> messages,
                                                           std::optional<usage::UsageSnapshot> usage,
                                                           std::vector<usage::TurnUsageRecordV1> turn_history,
                                                           std::uint64_t message_count,
                                                           std::optional<SessionCapture> capture) {
  const fs::path log = log_path(session_dir);
  return run_leased_blocking(log, [=, messages = std::move(messages), turn_history = std::move(turn_history)] {
    return append_messages_batch_with_turn_history(session_dir, messages, usage, turn_history, message_count, capture);
  });
}

rt::Task<Result<void>> append_messages_batch_blocking(fs::path session_dir, std::vector<core::Message> messages,
                                                      std::optional<usage::UsageSnapshot> usage,
                                                      std::vector<usage::TurnUsageRecordV1> turn_history,
                                                      std::uint64_t message_count, std::optional<SessionCapture> capture) {
  return append_messages_batch_blocking_full(std::move(session_dir), std::move(messages), std::move(usage),
                                             std::move(turn_history), message_count, std::move(capture));
}

rt::Task<Result<void>> append_messages_to_path_with_capture_blocking(fs::path log, std::vector<core::Message> messages,
                                                                     std::optional<SessionCapture> capture) {
  return run_leased_blocking(log, [=, messages = std::move(messages)] {
    return append_messages_to_path_with_capture(log, messages, capture);
  });
}

}  // namespace ow::daemon::history
