// The tolerant reader of legacy logs (bare Message values, one per line, sometimes damaged):
// keeps every value with its raw text and where it stood. Damaged lines are skipped unless the
// log holds provider-native values, which must be intact: damage in or around them is refused
// as native corruption.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/message/message.hpp"
#include "daemon/history/history_error.hpp"

namespace ow::daemon::history {

struct DurableHistoryEntry {
  std::string raw;                    // from the end of the previous value on its line (or the line's start)
  std::optional<std::string> kind;    // "type", else the "type" of its "message"
  std::optional<core::Message> message;
  std::uint64_t ordinal = 0;          // position among the entries
  std::uint64_t byte_offset = 0;      // of `raw` from the start of the file
  std::uint64_t line = 0;             // 1-based
  friend bool operator==(const DurableHistoryEntry&, const DurableHistoryEntry&) = default;
};

struct DurableHistory {
  std::vector<DurableHistoryEntry> entries;
  bool torn_tail = false;   // the file did not end in a line feed; its last line was left out

  // The messages of the entries that have one, in order.
  std::vector<core::Message> into_messages() &&;
};

// A missing file has no entries. Only reading can fail with Io; with repairs allowed a torn
// tail is cut off the file first.
Result<DurableHistory> load_history_with_provenance(const std::filesystem::path& log, bool repair_on_disk);

}  // namespace ow::daemon::history
