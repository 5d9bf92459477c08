// The strict v1 log reader: the one judge of whether a v1 `log.jsonl` or `subagent-*.jsonl`
// is sound. Every non-blank line must be a record and indexes must strictly increase; only an
// unparseable last line without its line feed is tolerated, as a torn tail left by a cut write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "session_history/error.hpp"
#include "session_history/fs_util.hpp"
#include "session_history/record.hpp"

namespace ow::session_history {

struct V1History {
  std::vector<HistoryRecordV1> records;   // file order
  bool torn_tail = false;                 // the last line did not parse and was left out
  std::uint64_t torn_tail_len = 0;        // its byte length after trimming, 0 without one
};

// HistoryUnavailable when the file's metadata cannot be read, Io when it cannot be read,
// HistoryCorrupt with the 1-based line of the first bad line or non-increasing index.
// Gaps in the indexes are allowed. The sink gets the bytes read so far after every read.
Result<V1History> read_v1_history(const std::filesystem::path& path);
Result<V1History> read_v1_history_with_progress(const std::filesystem::path& path, const ProgressSink& sink);

// The whole file, read in chunks with the running total reported (0 once for an empty file).
Result<std::string> read_file_with_progress(const std::filesystem::path& path, const ProgressSink& sink);

// Judges the bytes of a whole v1 log as read_v1_history does.
Result<V1History> parse_v1_history(std::string_view bytes);

}  // namespace ow::session_history
