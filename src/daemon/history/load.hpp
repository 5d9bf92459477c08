// Reading a log back into the daemon's list of messages. A v1 log is read strictly: a damaged
// log is refused with a diagnosis pointing to the documentation, and only an incomplete last
// line is dropped (and cut off the file when repairs are allowed). Logs holding provider-native
// values must be intact. Legacy logs go through the tolerant reader of legacy_load.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/history/history_log.hpp"

namespace ow::daemon::history {

// How a refusal of the strict reader begins.
inline constexpr std::string_view kCorruptV1HistoryText = "v1 history is corrupt at ";
inline constexpr std::string_view kNativeValidationReason = "recognized native durable value failed validation";

// The session's own log; the reader is chosen by the directory's format.json; repairs allowed.
Result<std::vector<core::Message>> load_history(const std::filesystem::path& session_dir);
// A log by path; the reader is chosen by the file's first line; repairs allowed.
Result<std::vector<core::Message>> load_history_from_path(const std::filesystem::path& log);
// The same without ever writing.
Result<std::vector<core::Message>> load_history_snapshot_from_path(const std::filesystem::path& log);

// A missing file reads as no messages. A refusal of the strict reader is Blocking "v1 history
// is corrupt at {path}: {error}" plus, when an index diagnosis finds the cause, "; {diagnosis}
// at line {n}". An invalid native value is NativeCorruption.
Result<std::vector<core::Message>> load_v1_messages_file(const std::filesystem::path& log, bool repair_on_disk);

// The session's own log as a HistoryLog; the judgement, repairs and errors of load_history.
// A v1 log is read in one pass over its lines, every record checked by the strict reader,
// and only the messages a resume reads are kept decoded (see history_log.hpp).
Result<HistoryLog> load_history_log(const std::filesystem::path& session_dir);
// The same for a v1 log by path (load_v1_messages_file's judgement).
Result<HistoryLog> load_v1_history_log(const std::filesystem::path& log, bool repair_on_disk);

// Normalises legacy compaction fencepost tails; with repairs allowed a changed list is written
// back (rewritten without capture).
Result<std::vector<core::Message>> migrate_legacy_tail_messages(const std::filesystem::path& log,
                                                                std::vector<core::Message> messages,
                                                                bool repair_on_disk);

// Bytes of a log already in memory, either format: each complete line holds consecutive
// Message values or one HistoryRecordV1. StrictParse names the first line that is neither.
Result<std::vector<core::Message>> parse_history_snapshot_strict(const std::filesystem::path& path_for_errors,
                                                                 std::string_view bytes);

// Cuts the file to `keep` bytes and syncs it; failures are warnings only (the next load
// finds the same torn tail and tries again).
void persist_torn_tail_truncation(const std::filesystem::path& log, std::uint64_t keep);

bool native_value_is_valid(const core::Message& message);

// The hint of a refused v1 log when an index problem explains it ("; {diagnosis} at line
// {n}"), empty otherwise. Runs only after the strict reader refused the bytes.
std::string diagnose_v1_indexes(std::string_view bytes);

// The byte length of the complete lines: just after the last line feed, 0 without one.
inline std::size_t complete_prefix_length(std::string_view bytes) {
  const std::size_t nl = bytes.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// Calls f(line number from 1, byte offset of the line, its text without the line feed) for
// every complete line, in order, while f returns true.
template <class F>
void for_each_complete_line(std::string_view bytes, F&& f) {
  const std::string_view prefix = bytes.substr(0, complete_prefix_length(bytes));
  std::uint64_t line = 0;
  for (std::size_t start = 0; start < prefix.size();) {
    const std::size_t nl = prefix.find('\n', start);
    if (!f(++line, start, prefix.substr(start, nl - start))) return;
    start = nl + 1;
  }
}

}  // namespace ow::daemon::history
