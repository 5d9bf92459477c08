// `ostrawind cleanup sessions|logs`: deletes stored sessions or daemon log files older than a
// duration, after showing the count and the space it would reclaim. A live session is never
// touched: it is left out at selection and checked again under its storage lock before removal.
// Synchronous; no runtime and no configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "cli/cli_types.hpp"
#include "cli/report.hpp"
#include "daemon/process_files/session_discovery.hpp"

namespace ow::cli::commands::cleanup {

CommandOutcome run(const CleanupArgs& args);

std::string_view noun_for_count(std::uint64_t count, std::string_view singular, std::string_view plural);
// "{n} B" below 1024, else one decimal in KB, MB, GB, TB or PB.
std::string size_text(std::uint64_t bytes);
// "would delete 2 sessions, reclaiming 3.4 KB (3481 bytes)" or "deleted 1 log file, reclaimed ...".
std::string summary_line(bool would, std::uint64_t count, std::uint64_t bytes, std::string_view singular,
                         std::string_view plural);
// Regular files below `dir` by their own type; links are not followed, unreadable entries count 0.
std::uint64_t directory_size(const std::filesystem::path& dir);

// Cancelled (true), proceed (false), or the refusal or prompt failure. The prompt goes to `err`,
// the answer comes from one line of `in`.
std::expected<bool, std::string> confirm_deletion(std::string_view summary, std::string_view plural, bool yes,
                                                  bool stdin_is_terminal, std::FILE* in, std::FILE* err);

// now - last strictly longer than `duration`.
bool older_than(base::Timestamp now, base::Timestamp last, std::chrono::nanoseconds duration);

struct SelectedSession {
  daemon::session_discovery::SessionSummary summary;
  std::uint64_t bytes = 0;
};
std::vector<SelectedSession> select_sessions(const std::filesystem::path& sessions_dir,
                                             const std::vector<daemon::session_discovery::SessionSummary>& found,
                                             const CleanupSessionsArgs& args, base::Timestamp now);

struct SessionOutcome {
  enum class Kind { deleted, retained, skipped, failed };
  Kind kind = Kind::deleted;
  // The reason retained, the error failed; for deleted, the spool warning when its removal failed.
  std::string text;
};
// Under the session's storage lock, never waited for: the owner record, the start-up state, the
// last activity and the star once more, then the removal from every namespace and the spool.
SessionOutcome reverify_and_delete(const std::filesystem::path& sessions_dir, const core::SessionId& id,
                                   const CleanupSessionsArgs& args, base::Timestamp now);

}  // namespace ow::cli::commands::cleanup
