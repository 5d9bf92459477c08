// The portable conversation behind native boundaries, rebuilt from the durable records as if no
// native compaction had happened since the last context clear. Every boundary met is re-checked
// against the digest it recorded; the first fault ends the reconstruction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "daemon/history/legacy_load.hpp"

namespace ow::daemon::compaction::native {

struct NativeSourceError {
  enum class Kind : std::uint8_t {
    missing_durable_ordinal,
    unknown_durable_value,
    boundary_invalid,
    invalid_source_span,
    stale_clear_barrier,
    crosses_own_record,
    expansion_cycle,
    digest_mismatch,
    carrier_not_message,
    message_serialization,
  };
  Kind kind = Kind::message_serialization;
  std::uint64_t ordinal = 0;                     // every kind but the last two
  std::optional<core::CompactionId> compaction_id;   // carrier_not_message
  std::uint32_t entry_ordinal = 0;               // carrier_not_message
  std::string display() const;
  friend bool operator==(const NativeSourceError&, const NativeSourceError&) = default;
};

struct LogicalSource {
  std::optional<std::uint64_t> clear_barrier_ordinal;
  std::vector<std::pair<std::uint64_t, core::Message>> messages;   // ascending ordinals
};

std::expected<LogicalSource, NativeSourceError> reconstruct_logical_source(
    std::span<const history::DurableHistoryEntry> records);

}  // namespace ow::daemon::compaction::native
