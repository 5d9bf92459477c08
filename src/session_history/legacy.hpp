// The legacy log reader: logs of older releases hold bare conversation messages, one or more
// JSON values per line, without the v1 record envelope. Read for the migration, for recovery's
// comparison of a backup with its staging tree, and for the public history of sessions that
// were not migrated yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/message/message.hpp"
#include "core/state/history_projection.hpp"
#include "core/state/secret_scrub.hpp"
#include "core/sync/sync_ids.hpp"
#include "session_history/error.hpp"
#include "session_history/fs_util.hpp"
#include "session_history/record.hpp"

namespace ow::session_history {

struct LegacyHistory {
  std::vector<core::Message> messages;   // file order
  bool torn_tail = false;                // the last line did not parse; what parsed of it is kept
};

// HistoryUnavailable when the path cannot be examined, Io when it cannot be read,
// HistoryCorrupt naming the 1-based line (blank lines counted) of a bad value on any line but
// the last. Invalid UTF-8 is replaced, never refused. The sink gets the bytes read so far.
Result<LegacyHistory> read_legacy_history_with_progress(const std::filesystem::path& path, const ProgressSink& sink);
Result<LegacyHistory> read_legacy_history(const std::filesystem::path& path);
// The same judgement over bytes already in memory.
Result<LegacyHistory> parse_legacy_history(std::string_view bytes);

// The v1 record of a legacy message: attribution unknown, the message kept exactly.
HistoryRecordV1 convert_legacy_record(core::Message message, std::uint64_t index, const core::SyncLineageId& lineage,
                                      rl::Timestamp committed_at, const core::CredentialInventory& inventory,
                                      core::AttachmentMinter& minter);

// The public items of legacy messages, each projected at its position; messages without a
// public form are left out.
std::vector<core::PublicHistoryItemV1> project_legacy_public_items(const std::vector<core::Message>& messages,
                                                                   const core::SyncLineageId& lineage,
                                                                   const core::CredentialInventory& inventory,
                                                                   core::AttachmentMinter& minter);

}  // namespace ow::session_history
