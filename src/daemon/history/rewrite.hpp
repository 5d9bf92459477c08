// Truncating rewrite: makes a log hold exactly a given list of messages, replacing the file
// atomically (a crash leaves the old log or the new one). In a v1 log every record that still
// holds the same message at the same position is carried over unchanged; only new or changed
// messages are captured afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/message/message.hpp"
#include "daemon/history/capture.hpp"
#include "daemon/history/history_error.hpp"
#include "rt/task.hpp"

namespace ow::daemon::history {

// ensure_session_dir, then the rewrite of the session's log.
Result<void> rewrite_truncated(const std::filesystem::path& session_dir, std::span<const core::Message> messages,
                               const std::optional<SessionCapture>& capture);

// The format is the file's own (first line). A file whose first line is no value at all
// (missing, empty, torn) is written as v1 when format.json stands beside it or one level up,
// so a rolled-back first append of a v1 session never leaves bare messages behind.
// A v1 log the strict reader refuses is left alone: "cannot rewrite corrupt v1 history ...".
Result<void> rewrite_truncated_to_path_impl(const std::filesystem::path& log, std::span<const core::Message> messages,
                                            const std::optional<SessionCapture>& capture);

// Blocking-pool wrappers under a writer lease on the rewritten log.
rt::Task<Result<void>> rewrite_truncated_with_capture_blocking(std::filesystem::path session_dir,
                                                               std::vector<core::Message> messages,
                                                               std::optional<SessionCapture> capture);
rt::Task<Result<void>> rewrite_truncated_blocking(std::filesystem::path session_dir, std::vector<core::Message> messages);
rt::Task<Result<void>> rewrite_truncated_to_path_with_capture_blocking(std::filesystem::path log,
                                                                       std::vector<core::Message> messages,
                                                                       std::optional<SessionCapture> capture);
rt::Task<Result<void>> rewrite_truncated_to_path_blocking(std::filesystem::path log, std::vector<core::Message> messages);

}  // namespace ow::daemon::history
