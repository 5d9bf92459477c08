// The index a lazy HistoryLog reads its undecoded records through: the log's descriptor, opened
// by the load, and one summary per record. Module-private: the load fills it, the log reads it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_ops.hpp"
#include "daemon/history/history_log.hpp"

namespace ow::daemon::history {

struct LogIndex {
  base::UniqueFd file;
  std::filesystem::path path;
  std::vector<LogEntrySummary> entries;   // file order
  std::vector<std::string> tool_ids;      // see LogEntrySummary::first_id
};

// Reads entry `i` again with the strict reader; the text of the failure otherwise.
std::expected<core::Message, std::string> decode_entry(const LogIndex& index, std::size_t i);

// The length of a record line's top-level "message" value as written, which is the message's
// compact JSON when the line came from to_line; npos when it cannot tell.
std::size_t message_span(std::string_view line);

// The line's text as the strict reader judges it: invalid UTF-8 replaced, white space trimmed.
std::string_view reader_text(std::string_view raw, std::string& scratch);

}  // namespace ow::daemon::history
