// The durable part of a session's state and the two ways to build it from the log: applying
// entries one by one as they are committed, and rebuilding from the whole log on resume.
// Both must agree for every log, so a state rebuilt from a log and one kept live while the
// same log was written are equal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/message/compaction_records.hpp"
#include "core/state/state_delta.hpp"

namespace ow::core {

struct PlanEpoch {
  enum class Phase { none, draft, sealed };
  Phase phase = Phase::none;
  std::string path;
  std::vector<TrackedPlanV1> tracked_plans;   // empty for drafts and old seals
  friend bool operator==(const PlanEpoch&, const PlanEpoch&) = default;
};

struct DurableSessionState {
  // whole session
  std::vector<TodoSnapshot> todos;                          // creation order
  std::vector<std::pair<std::string, FlagMode>> flags;     // flag order, one entry per path
  std::optional<CurrentGoal> goal;
  std::map<std::string, rl::Json> session_pad;
  // reset by /clear
  std::vector<ConversationUpdateV1> conversation_updates;
  CwdStack cwd;
  std::map<std::string, FileObservation> file_observations;
  std::map<GitDirectoryV1, std::string> git_fingerprints;
  // reset by compaction and /clear
  std::vector<std::string> revealed_tools;
  std::optional<std::string> edit_format;
  std::optional<LockSource> edit_format_source;
  std::vector<std::string> retained_formats;
  std::map<std::string, rl::Json> context_pad;
  // until superseded
  PlanEpoch plan;

  friend bool operator==(const DurableSessionState&, const DurableSessionState&) = default;
};

// One log entry as far as the durable state is concerned.
struct StateLogEntry {
  struct Delta {
    StateDelta delta;
    rl::Timestamp emitted_at;
  };
  struct ContextCleared {
    std::optional<std::string> plan_path;
  };
  struct CompactionBoundary {};
  std::variant<Delta, ContextCleared, CompactionBoundary> v;
};

// Applies one committed delta; never fails. `emitted_at` stamps todos and updates.
void apply_delta(DurableSessionState& state, const StateDelta& delta, rl::Timestamp emitted_at);
void apply_context_cleared(DurableSessionState& state, const std::optional<std::string>& plan_path);
void apply_compaction_boundary(DurableSessionState& state);
void apply_entry(DurableSessionState& state, const StateLogEntry& entry);

// Rebuilds from a whole log: each kind counts only after the last marker that ends its
// lifetime; the plan epoch comes from the latest plan delta or plan-less context clear.
DurableSessionState replay_state(const std::vector<StateLogEntry>& log, const std::filesystem::path& cwd_floor);

}  // namespace ow::core
