// Where a session's log and usage side file lie, how a log's format is told (v1 records or
// bare legacy messages), and making sure a session directory exists before a write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/ids/session_id.hpp"
#include "daemon/history/history_error.hpp"

namespace ow::daemon::history {

inline constexpr std::string_view kLogFileName = "log.jsonl";
inline constexpr std::string_view kUsageSiblingFileName = "log.jsonl.usage";

// The session's directory as the store resolves it (v1 when its manifest is a regular file).
std::filesystem::path session_dir(const std::filesystem::path& sessions_dir, const core::SessionId& id);
inline std::filesystem::path log_path(const std::filesystem::path& dir) { return dir / kLogFileName; }
inline std::filesystem::path usage_sibling_path(const std::filesystem::path& dir) { return dir / kUsageSiblingFileName; }

// An existing path (of any kind) changes nothing; otherwise the directory is created with its
// missing parents (each synced into its parent) and mode 0700 for itself. Io on failure.
Result<void> ensure_session_dir(const std::filesystem::path& dir);

// The format of a session's own log, decided by the directory: v1 when its format.json is a
// regular file (following links), legacy otherwise, also when the test fails.
struct SessionLogFormat {
  enum Kind { V1, Legacy };
  Kind kind = Legacy;
  static SessionLogFormat detect(const std::filesystem::path& session_dir);
  bool is_v1() const { return kind == V1; }
  friend bool operator==(const SessionLogFormat&, const SessionLogFormat&) = default;
};

// What the first non-blank line of a log holds, read within a budget of 16 MiB + 1 byte.
enum class FirstLine {
  V1Record,   // an object with "lineage", "public_payload" and "message"
  OtherValue, // any other complete JSON value (a legacy message)
  Nothing,    // missing, empty, unreadable, too long, not UTF-8 or not JSON
};
FirstLine inspect_first_line(const std::filesystem::path& log);

// Whether the log starts with a v1 record; never fails.
inline bool detect_path_format(const std::filesystem::path& log) { return inspect_first_line(log) == FirstLine::V1Record; }

// The number of line feeds in the file; 0 when it cannot be opened or read.
std::uint64_t count_log_lines(const std::filesystem::path& log);
inline std::uint64_t durable_log_line_count(const std::filesystem::path& dir) { return count_log_lines(log_path(dir)); }

// The last complete line of the file, without its line feed (a torn tail after it is passed
// over); none when the file is missing, unreadable or holds no complete line.
std::optional<std::string> last_complete_line(const std::filesystem::path& log);

// One past the `index` of the last complete v1 record; 0 when there is none. Records may leave
// gaps (a message kept only in memory after a failed write still took its number), so appenders
// never number below this: a second record with a used index makes the log unreadable.
std::uint64_t next_record_index(const std::filesystem::path& log);

// Whether <dir>/format.json is a regular file, following links.
bool has_format_manifest(const std::filesystem::path& dir);

}  // namespace ow::daemon::history
