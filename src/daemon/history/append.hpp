// Durable appends: every message becomes one log line (a captured v1 record or the bare
// message of a legacy log), all lines of one call go out in one write followed by a full file
// sync, and only then does the call succeed. The append that creates the log also syncs the
// log's directory, so a new log holding an acknowledged record survives a power loss.
// The blocking forms run on the caller's thread; the wrappers run them on the blocking pool
// under a writer lease on the log they write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/message/message.hpp"
#include "daemon/history/capture.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/usage/usage.hpp"
#include "rt/task.hpp"

namespace ow::daemon::history {

// Appends one message to the session's log. `message_count` is the number of messages the
// history holds after this append (the record's index is message_count - 1, or 0). With a
// usage snapshot the usage side file is replaced afterwards; its failure is only logged.
Result<void> append_message_with_turn_history(const std::filesystem::path& session_dir, const core::Message& message,
                                              const std::optional<usage::UsageSnapshot>& usage,
                                              std::span<const usage::TurnUsageRecordV1> turn_history,
                                              std::uint64_t message_count,
                                              const std::optional<SessionCapture>& capture);

// Appends messages as one write; indexes run up to message_count - 1. An empty batch succeeds
// without touching anything.
Result<void> append_messages_batch_with_turn_history(const std::filesystem::path& session_dir,
                                                     std::span<const core::Message> messages,
                                                     const std::optional<usage::UsageSnapshot>& usage,
                                                     std::span<const usage::TurnUsageRecordV1> turn_history,
                                                     std::uint64_t message_count,
                                                     const std::optional<SessionCapture>& capture);

// Appends to a log given by its path (sub-agent logs); never touches a usage side file. The
// first index is the number of lines already in the file. The format is the file's own; a new
// file written with a capture is v1 when format.json stands beside it or one level up.
Result<void> append_messages_to_path_with_capture(const std::filesystem::path& log,
                                                  std::span<const core::Message> messages,
                                                  const std::optional<SessionCapture>& capture);

// Blocking-pool wrappers; dropping the returned task does not stop a write once started.
rt::Task<Result<void>> append_message_blocking_full(std::filesystem::path session_dir, core::Message message,
                                                    std::optional<usage::UsageSnapshot> usage,
                                                    std::vector<usage::TurnUsageRecordV1> turn_history,
                                                    std::uint64_t message_count, std::optional<SessionCapture> capture);
rt::Task<Result<void>> append_messages_batch_blocking_full(std::filesystem::path session_dir,
                                                           std::vector<core::Message> messages,
                                                           std::optional<usage::UsageSnapshot> usage,
                                                           std::vector<usage::TurnUsageRecordV1> turn_history,
                                                           std::uint64_t message_count,
                                                           std::optional<SessionCapture> capture);
rt::Task<Result<void>> append_messages_batch_blocking(std::filesystem::path session_dir,
                                                      std::vector<core::Message> messages,
                                                      std::optional<usage::UsageSnapshot> usage,
                                                      std::vector<usage::TurnUsageRecordV1> turn_history,
                                                      std::uint64_t message_count, std::optional<SessionCapture> capture);
rt::Task<Result<void>> append_messages_to_path_with_capture_blocking(std::filesystem::path log,
                                                                     std::vector<core::Message> messages,
                                                                     std::optional<SessionCapture> capture);

// Runs `job` on the blocking pool under a writer lease on `leased_log`; a lease refusal is
// returned without running it, a failed job as map_join_error.
template <class F>
rt::Task<Result<void>> run_leased_blocking(std::filesystem::path leased_log, F job);

// Appends `bytes` with one write, syncs the file, and syncs its directory when this created
// the file. Io naming the log.
Result<void> append_durably(const std::filesystem::path& log, std::string_view bytes);

}  // namespace ow::daemon::history

#include "daemon/history/append_inl.hpp"
