// The durable part of a session's state and the two ways to build it from the log: applying
// entries one by one as they are committed, and rebuilding from the whole log on resume.
// Both must agree for every log, so a state rebuilt from a log and one kept live while the
// same log was written are equal.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

// One entry of the todo list, keyed by its id.
struct Todo {
  std::uint64_t id = 0;
  std::string title;
  std::string description;
  std::vector<std::uint64_t> dependencies;
  rl::Timestamp emitted_at;   // of the record that created it
  TodoStatus status = TodoStatus::pending;
  TodoSnapshot to_snapshot() const;
  friend bool operator==(const Todo&, const Todo&) = default;
};

inline constexpr std::size_t kGitObservationsMax = 64;

struct DurableSessionState {
  // whole session
  std::vector<std::pair<std::string, FlagMode>> flags;     // flag order, one entry per path
  std::map<std::uint64_t, Todo> todos;
  std::optional<CurrentGoal> goal;
  std::map<std::string, rl::Json> session_scratch;
  // current context window (the cwd floor lives as long as the session)
  std::vector<std::pair<GitDirectoryV1, std::string>> git_observations;   // oldest first, at most 64
  CwdStack cwd;
  std::vector<ConversationUpdateV1> conversation_updates;
  std::optional<std::string> edit_format;                  // the edit-format lock
  std::optional<LockSource> edit_format_source;
  std::set<std::string> revealed_tools;
  std::set<std::string> retained_edit_formats;
  std::map<std::string, FileObservation> touched_files;
  std::map<std::string, rl::Json> context_scratch;
  // until superseded; agrees with the plan-epoch replay of the same log
  PlanEpoch plan;

  static DurableSessionState with_cwd_floor(std::filesystem::path floor);
  bool is_goal_active() const;
  // Replaces the fingerprint of a known directory in place; a 65th directory evicts the oldest.
  void observe_git_metadata(const GitDirectoryV1& git_dir, std::string fingerprint);
  // Everything of the current context window goes; flags, todos, goal, the session pad and the
  // cwd floor stay.
  void reset_context_scoped_fields();
  // The todo list in id order.
  std::vector<TodoSnapshot> todo_snapshots() const;

  friend bool operator==(const DurableSessionState&, const DurableSessionState&) = default;
};

// An empty floor takes a non-empty fallback (the project directory of a state rebuilt from history).
void normalize_cwd_floor(std::filesystem::path& floor, std::string_view fallback);

// One log entry as far as the durable state is concerned.
struct StateLogEntry {
  struct Delta {
    StateDelta delta;
    rl::Timestamp emitted_at;
  };
  struct ContextCleared {
    std::optional<std::string> plan_path;
  };
  // A compaction boundary or a portable context transition: a new context window starts.
  struct CompactionBoundary {};
  // A model switch's record of the edit format and retained formats it left in force.
  struct EditFormatSnapshot {
    std::optional<std::string> edit_format;
    std::vector<std::string> retained_edit_formats;
  };
  std::variant<Delta, ContextCleared, CompactionBoundary, EditFormatSnapshot> v;
};

// Applies one committed delta; never fails. `emitted_at` stamps todos and updates.
void apply_delta(DurableSessionState& state, const StateDelta& delta, rl::Timestamp emitted_at);
inline void apply_delta_to_state(DurableSessionState& state, const StateDelta& delta, rl::Timestamp emitted_at) {
  apply_delta(state, delta, emitted_at);
}
void apply_context_cleared(DurableSessionState& state, const std::optional<std::string>& plan_path);
void apply_compaction_boundary(DurableSessionState& state);
void apply_entry(DurableSessionState& state, const StateLogEntry& entry);

// Rebuilds from a whole log: each kind counts only after the last marker that ends its
// lifetime, then the edit-format lock and retained formats are reconciled with the newest
// model-switch snapshot of the current context window.
DurableSessionState replay_state(const std::vector<StateLogEntry>& log, const std::filesystem::path& cwd_floor);

}  // namespace ow::core
