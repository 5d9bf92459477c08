// HistoryRecordV1: one line of a v1 log (`log.jsonl`, `subagent-*.jsonl`): the conversation
// entry with its index in the file, the lineage it was written under, its commit time, its
// public attribution and the public projection computed once when the record was made.
// A line is the record's compact JSON followed by one line feed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/record/api.hpp"
#include "base/record/decl.hpp"
#include "core/message/message.hpp"
#include "core/state/history_projection.hpp"
#include "core/state/public_blocks.hpp"
#include "core/state/public_history.hpp"
#include "core/state/secret_scrub.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::session_history {

inline constexpr std::string_view kNotPublicReason = "not_public";

// The public projection of a record's message, or why there is none; tagged by "state".
struct PublicPayloadStateV1 {
  struct Present {
    rl::Box<core::PublicHistoryItemV1> item;
    friend bool operator==(const Present&, const Present&) = default;
  };
  struct NonPublic {
    std::string reason;
    friend bool operator==(const NonPublic&, const NonPublic&) = default;
  };
  std::variant<Present, NonPublic> value;
  friend bool operator==(const PublicPayloadStateV1&, const PublicPayloadStateV1&) = default;
};
OW_RL_DECLARE(PublicPayloadStateV1);

struct HistoryRecordV1 {
  std::uint64_t index = 0;   // position in its file, from 0
  core::SyncLineageId lineage;
  rl::Timestamp committed_at;
  core::PublicAttributionV1 attribution;
  PublicPayloadStateV1 public_payload;
  core::Message message;
  friend bool operator==(const HistoryRecordV1&, const HistoryRecordV1&) = default;
};
OW_RL_DECLARE(HistoryRecordV1);

// Builds the record of `message` at `index`, projecting it with the inventory and the minter.
// Never fails: a minter failure stays in the minter, and the caller must ask for it afterwards
// and discard the record when there was one.
HistoryRecordV1 capture(std::uint64_t index, const core::SyncLineageId& lineage, rl::Timestamp committed_at,
                        const core::PublicAttributionV1& attribution, const core::CredentialInventory& inventory,
                        core::AttachmentMinter& minter, core::Message message);

// The record's compact JSON without the line feed.
std::expected<std::string, rl::WriteError> to_line(const HistoryRecordV1& record);
// Appends the record's compact JSON and one line feed to `out`.
std::expected<void, rl::WriteError> append_line(std::string& out, const HistoryRecordV1& record);

// One line's text without its line feed: a JSON object with all six keys (unknown keys are
// skipped, repeated keys refused) and nothing but white space after it.
std::expected<HistoryRecordV1, rl::ReadError> from_line(std::string_view text);

}  // namespace ow::session_history
