#include "daemon/history/rewrite.hpp"

#include <fmt/format.h>

#include "daemon/history/append.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/paths.hpp"
#include "session_history/reader.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

namespace {

SessionLogFormat rewrite_format(const fs::path& log) {
  switch (inspect_first_line(log)) {
    case FirstLine::V1Record: return {SessionLogFormat::V1};
    case FirstLine::OtherValue: return {SessionLogFormat::Legacy};
    case FirstLine::Nothing: break;
  }
  const fs::path parent = log.has_parent_path() ? log.parent_path() : fs::path(".");
  if (has_format_manifest(parent) || (parent.has_parent_path() && has_format_manifest(parent.parent_path())))
    return {SessionLogFormat::V1};
  return {SessionLogFormat::Legacy};
}

Result<void> write_whole(const fs::path& log, std::string_view bytes) {
  if (auto r = write_atomic_bytes(log, bytes, 0600); !r) return std::unexpected(HistoryError::io(log, r.error()));
  return {};
}

}  // namespace

Result<void> rewrite_truncated(const fs::path& session_dir, std::span<const core::Message> messages,
                               const std::optional<SessionCapture>& capture) {
  if (auto r = ensure_session_dir(session_dir); !r) return r;
  return rewrite_truncated_to_path_impl(log_path(session_dir), messages, capture);
}

Result<void> rewrite_truncated_to_path_impl(const fs::path& log, std::span<const core::Message> messages,
                                            const std::optional<SessionCapture>& capture) {
  const SessionLogFormat format = rewrite_format(log);
  if (!format.is_v1()) {
    auto r = rewrite_jsonl_atomic(log, messages, 0600);
    if (r) return {};
    if (const auto* e = std::get_if<rl::WriteError>(&r.error())) return std::unexpected(HistoryError::Serialize{e->what()});
    return std::unexpected(HistoryError::io(log, std::get<base::FileError>(r.error())));
  }

  std::vector<session_history::HistoryRecordV1> existing;
  if (auto read = session_history::read_v1_history(log); read) {
    existing = std::move(read->records);
  } else if (!read.error().as<session_history::SessionHistoryError::HistoryUnavailable>()) {
    return std::unexpected(
        HistoryError::blocking(fmt::format("cannot rewrite corrupt v1 history {}: {}", log.string(), read.error().display())));
  }
  session_history::StoreAttachmentMinter minter(log.has_parent_path() ? log.parent_path() : fs::path("."));
  std::string buffer;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i < existing.size() && existing[i].message == messages[i]) {
      existing[i].index = i;
      if (auto r = append_record_line(buffer, existing[i]); !r) return r;
      continue;
    }
    if (auto r = append_history_line(buffer, format, minter, messages[i], i, capture); !r) return r;
  }
  return write_whole(log, buffer);
}

rt::Task<Result<void>> rewrite_truncated_with_capture_blocking(fs::path session_dir, std::vector<core::Message> messages,
                                                               std::optional<SessionCapture> capture) {
  const fs::path log = log_path(session_dir);
  return run_leased_blocking(log, [=, messages = std::move(messages)] {
    return rewrite_truncated(session_dir, messages, capture);
  });
}

rt::Task<Result<void>> rewrite_truncated_blocking(fs::path session_dir, std::vector<core::Message> messages) {
  return rewrite_truncated_with_capture_blocking(std::move(session_dir), std::move(messages), std::nullopt);
}

rt::Task<Result<void>> rewrite_truncated_to_path_with_capture_blocking(fs::path log, std::vector<core::Message> messages,
                                                                       std::optional<SessionCapture> capture) {
  return run_leased_blocking(log, [=, messages = std::move(messages)] {
    return rewrite_truncated_to_path_impl(log, messages, capture);
  });
}

rt::Task<Result<void>> rewrite_truncated_to_path_blocking(fs::path log, std::vector<core::Message> messages) {
  return rewrite_truncated_to_path_with_capture_blocking(std::move(log), std::move(messages), std::nullopt);
}

}  // namespace ow::daemon::history
