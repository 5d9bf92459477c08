// Small value types of log entries: how a turn ended (an open set), who wrote a user entry,
// the session lifecycle kind, and the edit-format state a model switch records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

// Open: any other text is kept and written back byte for byte. Its wire twin is the plain
// string the record layer writes for Open<TurnOutcomeKnown>.
enum class TurnOutcomeKnown { completed, cancelled, errored };
using TurnOutcome = rl::Open<TurnOutcomeKnown>;
OW_RL_DECLARE(TurnOutcome);

TurnOutcome turn_outcome_from_wire(std::string text);
// Out of line, for default member initialisers: converting a known value in one instantiates
// the open value's constructor in every file that includes the record.
TurnOutcome make_turn_outcome(TurnOutcomeKnown known);
std::string turn_outcome_to_wire(const TurnOutcome& outcome);

enum class MessageUserKind { human, reiterated };
OW_RL_DECLARE(MessageUserKind);

enum class SessionLifecycleKind { created };
OW_RL_DECLARE(SessionLifecycleKind);

struct ModelSwitchEditFormatSnapshotV1 {
  std::optional<std::string> edit_format;   // written as null when none
  std::vector<std::string> retained_edit_formats;
  friend bool operator==(const ModelSwitchEditFormatSnapshotV1&, const ModelSwitchEditFormatSnapshotV1&) = default;
};
OW_RL_DECLARE(ModelSwitchEditFormatSnapshotV1);

}  // namespace ow::core
