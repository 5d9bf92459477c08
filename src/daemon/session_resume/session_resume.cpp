#include "daemon/session_resume/session_resume.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/startup/logging.hpp"
#include "rt/clock.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::session_resume {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kSessionResumeTarget = "ostrawind_daemon::session_resume";
}

history::Result<history::HistoryLog> load_session_history(const fs::path& sessions_dir, const core::SessionId& id) {
  const auto started = rt::current_clock().now();
  auto loaded = history::load_history_log(history::session_dir(sessions_dir, id));
  if (loaded) {
    OW_LOG_DEBUG(kSessionResumeTarget, "session history loaded", {"session_id", id.as_str()}, {"message_count", loaded->size()},
                 {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)});
    return loaded;
  }
  if (loaded.error().as<history::HistoryError::NativeCorruption>()) {
    OW_LOG_ERROR(kSessionResumeTarget, "native history corruption; failing resume closed", {"err", loaded.error().display()},
                 {"session_id", id.as_str()});
  } else {
    OW_LOG_ERROR(kSessionResumeTarget,
                 "history load failed; failing resume closed (OW-926: corrupt history must never surface as an empty "
                 "session)",
                 {"err", loaded.error().display()}, {"session_id", id.as_str()});
  }
  return loaded;
}

core::Message created_lifecycle_message(const core::SessionId& id, base::Timestamp launched_at) {
  return core::Message{core::Message::SessionLifecycle{core::SessionLifecycleKind::created, id, launched_at}};
}

namespace {

// Not through a transaction: the history is not installed yet, and a failure must not undo
// the in-memory marker.
rt::Task<void> persist_created_marker(core::Message marker, fs::path sessions_dir, core::SessionId id,
                                      history::SessionCapture capture) {
  fs::path dir = history::session_dir(sessions_dir, id);
  std::optional<history::SessionCapture> held_capture(std::move(capture));
  std::optional<usage::UsageSnapshot> no_usage;
  std::vector<usage::TurnUsageRecordV1> no_turns;
  auto appended = co_await history::append_message_blocking_full(std::move(dir), std::move(marker), std::move(no_usage),
                                                                 std::move(no_turns), 1, std::move(held_capture));
  if (!appended)
    OW_LOG_WARN(kSessionResumeTarget, "failed to persist created-session lifecycle marker", {"err", appended.error().display()},
                {"session_id", id.as_str()});
}

}  // namespace

rt::Task<void> ensure_created_lifecycle_message(history::HistoryLog& history, fs::path sessions_dir, core::SessionId id,
                                                base::Timestamp launched_at, history::SessionCapture capture) {
  if (!history.empty()) co_return;
  core::Message marker = created_lifecycle_message(id, launched_at);
  history.push_back(marker);
  co_await persist_created_marker(std::move(marker), std::move(sessions_dir), std::move(id), std::move(capture));
}

rt::Task<void> ensure_created_lifecycle_message(std::vector<core::Message>& history, fs::path sessions_dir,
                                                core::SessionId id, base::Timestamp launched_at,
                                                history::SessionCapture capture) {
  if (!history.empty()) co_return;
  core::Message marker = created_lifecycle_message(id, launched_at);
  history.push_back(marker);
  co_await persist_created_marker(std::move(marker), std::move(sessions_dir), std::move(id), std::move(capture));
}

SeedLines parse_seed_lines(std::string_view text, bool is_v1) {
  SeedLines out;
  out.is_v1 = is_v1;
  auto take = [&](std::string_view line) {
    if (line.empty()) return;
    std::expected<core::Message, std::string> decoded;
    if (is_v1) {
      auto record = session_history::from_line(line);
      if (record) decoded = std::move(record->message);
      else decoded = std::unexpected(record.error().display());
    } else {
      auto message = rl::try_from_json<core::Message>(line);
      if (message) decoded = std::move(*message);
      else decoded = std::unexpected(message.error().display());
    }
    if (decoded) {
      out.messages.push_back(std::move(*decoded));
      return;
    }
    if (out.skipped != std::numeric_limits<std::uint64_t>::max()) ++out.skipped;
    if (!out.first_error) out.first_error = std::move(decoded.error());
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      take(text.substr(start));   // a last line without a line feed keeps every character
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take(line);
    start = nl + 1;
  }
  return out;
}

std::string resume_seed_skip_diagnostic(const SeedLines& lines) {
  return fmt::format("pre-layer4 resume-seed: skipped {} unparseable {} line(s); sample error: {}", lines.skipped,
                     lines.is_v1 ? "v1" : "legacy", lines.first_error.value_or("unknown parse error"));
}

std::string trim_partial_first_line_from_capped_log(std::string bytes) {
  const std::size_t nl = bytes.find('\n');
  if (nl == std::string::npos) return bytes;
  return bytes.substr(nl + 1);
}

}  // namespace ow::daemon::session_resume
