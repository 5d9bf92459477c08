#include "daemon/process_files/session_metadata.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/record/api.hpp"

namespace ow::daemon::session_metadata {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionMetadataTarget = "ostrawind_daemon::session_metadata";

using Read = std::expected<SessionMetadata, SessionMetadataError>;

// Applies `change` to the stored record and writes it back.
template <class F>
std::expected<void, SessionMetadataWriteError> modify(const fs::path& sessions_dir, const core::SessionId& id,
                                                      F change) {
  auto record = read_session_metadata(sessions_dir, id);
  if (!record) return std::unexpected(SessionMetadataWriteError{std::move(record.error())});
  change(*record);
  if (auto written = write_session_metadata(sessions_dir, id, *record); !written)
    return std::unexpected(SessionMetadataWriteError{std::move(written.error())});
  return {};
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A reference tag runs from "<ostrawind-ref " or "<ostrawind-ref/" to the first "/>".
std::string without_reference_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      const std::string_view rest = text.substr(i + 1);
      if (rest.starts_with("ostrawind-ref ") || rest.starts_with("ostrawind-ref/")) {
        const std::size_t close = text.find("/>", i + 1);
        if (close != std::string_view::npos) {
          i = close + 2;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// The first `limit` UTF-8 characters (a continuation byte never starts one).
std::string first_chars(std::string text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) {
      text.resize(i);
      return text;
    }
    ++chars;
  }
  return text;
}

}  // namespace

std::string SessionMetadataError::display() const {
  if (const auto* r = as<Read>()) return "failed to read session metadata " + r->path.string() + ": " + r->error.os_message();
  return "failed to deserialize session metadata: " + std::get<Parse>(value).error.display();
}

std::string SessionMetadataWriteError::display() const {
  if (const auto* read = std::get_if<SessionMetadataError>(&value)) return read->display();
  return history::atomic_write_error_text(std::get<history::AtomicWriteError>(value));
}

fs::path metadata_path(const fs::path& sessions_dir, const core::SessionId& id) {
  return history::resolve_session_dir(sessions_dir, id) / "session.json";
}

Read read_session_metadata(const fs::path& sessions_dir, const core::SessionId& id) {
  const fs::path path = metadata_path(sessions_dir, id);
  auto text = base::read_file_nofollow(path);
  if (!text) return std::unexpected(SessionMetadataError{SessionMetadataError::Read{path, std::move(text.error())}});
  auto record = rl::try_from_json<SessionMetadata>(*text);
  if (!record) return std::unexpected(SessionMetadataError{SessionMetadataError::Parse{std::move(record.error())}});
  if (record->version > kSessionMetadataVersion)
    OW_LOG_WARN(kSessionMetadataTarget, "session.json has newer version; treating as best-effort", {"version", record->version},
                {"current", kSessionMetadataVersion});
  return std::move(*record);
}

std::expected<void, history::AtomicWriteError> write_session_metadata(const fs::path& sessions_dir,
                                                                      const core::SessionId& id,
                                                                      const SessionMetadata& record) {
  SessionMetadata normalized = record;
  std::sort(normalized.orchestrators.begin(), normalized.orchestrators.end());
  normalized.orchestrators.erase(std::unique(normalized.orchestrators.begin(), normalized.orchestrators.end()),
                                 normalized.orchestrators.end());
  return history::write_atomic_json(metadata_path(sessions_dir, id), normalized, 0600);
}

std::expected<void, SessionMetadataWriteError> write_title_fields(const fs::path& sessions_dir,
                                                                  const core::SessionId& id,
                                                                  std::optional<std::string> inferred_title,
                                                                  std::optional<std::string> overridden_title) {
  return modify(sessions_dir, id, [&](SessionMetadata& m) {
    m.inferred_title = std::move(inferred_title);
    m.overridden_title = std::move(overridden_title);
  });
}

std::expected<void, SessionMetadataWriteError> write_starred_field(const fs::path& sessions_dir,
                                                                   const core::SessionId& id, bool starred) {
  return modify(sessions_dir, id, [&](SessionMetadata& m) { m.starred = starred; });
}

std::expected<void, SessionMetadataWriteError> write_client_context_fields(const fs::path& sessions_dir,
                                                                           const core::SessionId& id,
                                                                           std::optional<std::string> harness_type,
                                                                           const std::set<std::string>& orchestrators) {
  return modify(sessions_dir, id, [&](SessionMetadata& m) {
    m.harness_type = std::move(harness_type);
    m.orchestrators.assign(orchestrators.begin(), orchestrators.end());
  });
}

std::expected<void, SessionMetadataWriteError> write_latest_permission_mode_field(const fs::path& sessions_dir,
                                                                                  const core::SessionId& id,
                                                                                  const core::PermissionMonitor& monitor) {
  return modify(sessions_dir, id, [&](SessionMetadata& m) { m.latest_permission_mode = monitor; });
}

std::string preview_text(std::string_view prompt) {
  const std::string stripped = without_reference_tags(prompt);
  std::string collapsed;
  collapsed.reserve(stripped.size());
  bool in_space = false;
  for (char c : stripped) {
    if (is_space(static_cast<unsigned char>(c))) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
    } else {
      collapsed.push_back(c);
      in_space = false;
    }
  }
  const std::size_t first = collapsed.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  collapsed = collapsed.substr(first, collapsed.find_last_not_of(' ') - first + 1);
  return first_chars(std::move(collapsed), kPreviewMaxChars);
}

void update_last_activity(const fs::path& sessions_dir, const core::SessionId& id,
                          const std::optional<std::string>& prompt, base::Timestamp now) {
  auto record = read_session_metadata(sessions_dir, id);
  if (!record) {
    OW_LOG_WARN(kSessionMetadataTarget, "failed to read session.json for activity update", {"err", record.error().display()},
                {"session_id", id.as_str()});
    return;
  }
  record->last_activity_at = now;
  if (prompt) record->last_user_message_preview = preview_text(*prompt);
  if (auto written = write_session_metadata(sessions_dir, id, *record); !written)
    OW_LOG_WARN(kSessionMetadataTarget, "failed to update session.json last_activity_at",
                {"err", history::atomic_write_error_text(written.error())}, {"session_id", id.as_str()});
}

std::string UsageMarkerPersistError::display() const {
  if (const auto* read = std::get_if<SessionMetadataError>(&value))
    return "failed to read session metadata: " + read->display();
  if (const auto* write = std::get_if<history::AtomicWriteError>(&value))
    return "failed to write session metadata: " + history::atomic_write_error_text(*write);
  return "usage marker blocking task failed: " + std::get<BlockingTask>(value).text;
}

std::expected<void, UsageMarkerPersistError> persist_usage_marker_record(const fs::path& sessions_dir,
                                                                         const core::SessionId& id,
                                                                         base::Timestamp now) {
  auto record = read_session_metadata(sessions_dir, id);
  if (!record) return std::unexpected(UsageMarkerPersistError{std::move(record.error())});
  if (record->first_user_activity_at) return {};
  record->first_user_activity_at = now;
  if (auto written = write_session_metadata(sessions_dir, id, *record); !written)
    return std::unexpected(UsageMarkerPersistError{std::move(written.error())});
  return {};
}

std::expected<void, std::string> persist_usage_marker_blocking(const fs::path& sessions_dir, const core::SessionId& id,
                                                               base::Timestamp now) {
  auto marked = persist_usage_marker_record(sessions_dir, id, now);
  if (!marked) return std::unexpected(marked.error().display());
  return {};
}

}  // namespace ow::daemon::session_metadata
