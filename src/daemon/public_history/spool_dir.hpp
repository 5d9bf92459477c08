// The spool directories on disk: made private to this user, and cleared of checkpoint files
// that no cursor of this run can reach.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "daemon/public_history/public_history_service.hpp"

namespace ow::daemon::public_history {

// Made 0700 if missing; refused unless it is, without following a link, a directory of ours.
// Another user who made it first (or left a link there) could read or redirect the export.
std::expected<void, PublicHistoryError> ensure_private_dir(const std::filesystem::path& dir);

// The checkpoint files (regular "*.jsonl" files) in `dir`; none when it cannot be read.
std::vector<std::filesystem::path> checkpoint_files(const std::filesystem::path& dir);

// Removes the files: their names at once, their pages and blocks (a large session's spool is
// ~100 MB, tens of ms to free) when the last descriptor closes, on a thread of its own.
void remove_spool_files(const std::vector<std::filesystem::path>& files);

}  // namespace ow::daemon::public_history
