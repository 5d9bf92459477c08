// Bodies of POST /compact and POST /rewind, and the open enumeration naming how a
// compaction was done, which the compaction events carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

// A closed record: any key but `guidance` is refused.
struct CompactRequest {
  std::optional<std::string> guidance;
  // Trimmed guidance, or nothing when it is absent or blank.
  std::optional<std::string> effective_guidance() const;
  friend bool operator==(const CompactRequest&, const CompactRequest&) = default;
};
OW_RL_DECLARE(CompactRequest);

struct CompactAccepted {
  CompactionId compaction_id;
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;
  friend bool operator==(const CompactAccepted&, const CompactAccepted&) = default;
};
OW_RL_DECLARE(CompactAccepted);

enum class CompactionMethodKnown { native, text };
using CompactionMethod = rl::Open<CompactionMethodKnown>;
OW_RL_DECLARE(CompactionMethod);

// The plain-string twin through which CompactionMethod travels.
struct CompactionMethodWire {
  std::string text;
  friend bool operator==(const CompactionMethodWire&, const CompactionMethodWire&) = default;
};
CompactionMethod from_wire(CompactionMethodWire w);
CompactionMethodWire to_wire(const CompactionMethod& m);

struct RewindReAskQuestion {
  std::string call_id;
  friend bool operator==(const RewindReAskQuestion&, const RewindReAskQuestion&) = default;
};
OW_RL_DECLARE(RewindReAskQuestion);

struct RewindRequest {
  std::optional<std::uint64_t> to_message_index;   // decides when both targets are given
  std::optional<PromptId> to_prompt_id;
  std::optional<RewindReAskQuestion> reask_question;
  std::vector<std::string> domains;   // "conversation", "notifications", "todos", "flags", "goals"
  friend bool operator==(const RewindRequest&, const RewindRequest&) = default;
};
OW_RL_DECLARE(RewindRequest);

struct RewindAccepted {
  std::uint64_t rewound_to = 0;
  std::vector<std::string> domains_applied;
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;
  friend bool operator==(const RewindAccepted&, const RewindAccepted&) = default;
};
OW_RL_DECLARE(RewindAccepted);

}  // namespace ow::core
