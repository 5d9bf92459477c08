// The pending turn input queue on the wire: one queued input, and the whole queue at one moment
// (with the input a dequeue request removed). Stored as an operation's recorded result too, so
// it must read back exactly as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/wire/prompt_image.hpp"

namespace ow::core {

inline constexpr std::size_t kMaxPendingTurnInputs = 128;

struct PendingTurnInputItem {
  PendingTurnInputId id;
  PromptId admission_prompt_id;
  std::string content;
  std::vector<PromptImagePart> images;   // left out when empty
  friend bool operator==(const PendingTurnInputItem&, const PendingTurnInputItem&) = default;
};
OW_RL_DECLARE(PendingTurnInputItem);

struct PendingTurnInputSnapshot {
  std::uint64_t queue_revision = 0;
  std::vector<PendingTurnInputItem> items;   // oldest first
  std::optional<PendingTurnInputItem> dequeued_item;   // taken after the removal, so not in items
  friend bool operator==(const PendingTurnInputSnapshot&, const PendingTurnInputSnapshot&) = default;
};
OW_RL_DECLARE(PendingTurnInputSnapshot);

}  // namespace ow::core
