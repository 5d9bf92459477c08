// One durable change of session state. The log stores one delta per `state_update` message;
// the state is rebuilt by applying the deltas in log order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/goal/goal.hpp"
#include "core/state/state_values.hpp"
#include "core/state/subagent_result_kind.hpp"
#include "core/state/todo_status.hpp"
#include "core/state/tool_exposure.hpp"

namespace ow::core {

struct StateDelta {
  struct ConversationUpdate {
    ConversationUpdateText text;
    friend bool operator==(const ConversationUpdate&, const ConversationUpdate&) = default;
  };
  struct FlagImportant {
    std::string path;
    FlagMode mode = FlagMode::included;
    friend bool operator==(const FlagImportant&, const FlagImportant&) = default;
  };
  struct UnflagImportant {
    std::string path;
    friend bool operator==(const UnflagImportant&, const UnflagImportant&) = default;
  };
  struct TodoCreate {
    std::uint64_t id = 0;
    std::string title;
    std::string description;
    std::vector<std::uint64_t> dependencies;
    friend bool operator==(const TodoCreate&, const TodoCreate&) = default;
  };
  struct TodoUpdate {
    std::uint64_t id = 0;
    std::optional<TodoStatus> status;   // the three are written as null when absent
    std::optional<std::string> title;
    std::optional<std::string> description;
    friend bool operator==(const TodoUpdate&, const TodoUpdate&) = default;
  };
  struct TodoComplete {
    std::uint64_t id = 0;
    friend bool operator==(const TodoComplete&, const TodoComplete&) = default;
  };
  struct TodoDeleted {
    std::uint64_t id = 0;
    friend bool operator==(const TodoDeleted&, const TodoDeleted&) = default;
  };
  struct EnvUpdate {
    std::map<std::string, std::string> env_vars;
    friend bool operator==(const EnvUpdate&, const EnvUpdate&) = default;
  };
  struct ToolReveal {
    std::vector<std::string> names;
    ToolRevealSource source;
    friend bool operator==(const ToolReveal&, const ToolReveal&) = default;
  };
  struct SessionEditFormatLocked {
    std::string format;
    LockSource source = LockSource::initial;
    friend bool operator==(const SessionEditFormatLocked&, const SessionEditFormatLocked&) = default;
  };
  struct SessionEditFormatRetained {
    std::vector<std::string> formats;
    friend bool operator==(const SessionEditFormatRetained&, const SessionEditFormatRetained&) = default;
  };
  struct SubagentExitMode {
    SubagentResultKind kind = SubagentResultKind::success;
    friend bool operator==(const SubagentExitMode&, const SubagentExitMode&) = default;
  };
  struct FileTouched {
    std::string path;
    FileObservation observation;
    friend bool operator==(const FileTouched&, const FileTouched&) = default;
  };
  struct GitMetadataObserved {
    std::string fingerprint;
    friend bool operator==(const GitMetadataObserved&, const GitMetadataObserved&) = default;
  };
  struct GitMetadataObservedV1 {
    GitDirectoryV1 git_dir;
    std::string fingerprint;
    friend bool operator==(const GitMetadataObservedV1&, const GitMetadataObservedV1&) = default;
  };
  struct ScratchWrite {
    ScratchPad pad = ScratchPad::session;
    std::string key;
    rl::Json value;
    friend bool operator==(const ScratchWrite&, const ScratchWrite&) = default;
  };
  struct ScratchClear {
    ScratchPad pad = ScratchPad::session;
    friend bool operator==(const ScratchClear&, const ScratchClear&) = default;
  };
  struct GoalMetadataChanged {
    GoalTransition transition = make_goal_transition(GoalTransitionKnown::proposed);
    std::optional<CurrentGoal> goal;
    friend bool operator==(const GoalMetadataChanged&, const GoalMetadataChanged&) = default;
  };
  struct Pushd {
    std::string path;
    friend bool operator==(const Pushd&, const Pushd&) = default;
  };
  struct Popd {
    friend bool operator==(const Popd&, const Popd&) = default;
  };
  struct ActivePlanSet {
    std::string path;
    friend bool operator==(const ActivePlanSet&, const ActivePlanSet&) = default;
  };
  struct PlanEpochSealedV1 {
    std::string path;
    friend bool operator==(const PlanEpochSealedV1&, const PlanEpochSealedV1&) = default;
  };
  struct PlanEpochSealedV2 {
    std::string path;
    std::vector<TrackedPlanV1> tracked_plans;
    friend bool operator==(const PlanEpochSealedV2&, const PlanEpochSealedV2&) = default;
  };

  std::variant<ConversationUpdate, FlagImportant, UnflagImportant, TodoCreate, TodoUpdate, TodoComplete,
               TodoDeleted, EnvUpdate, ToolReveal, SessionEditFormatLocked, SessionEditFormatRetained,
               SubagentExitMode, FileTouched, GitMetadataObserved, GitMetadataObservedV1, ScratchWrite,
               ScratchClear, GoalMetadataChanged, Pushd, Popd, ActivePlanSet, PlanEpochSealedV1,
               PlanEpochSealedV2>
      v;

  // Defined in state_delta.cpp, so that a file copying or comparing deltas does not
  // instantiate these over all 23 kinds again. Built from a kind: StateDelta{TodoCreate{...}}.
  StateDelta() = default;
  template <class K>
    requires std::is_constructible_v<decltype(v), K&&> && (!std::is_same_v<std::remove_cvref_t<K>, StateDelta>)
  StateDelta(K&& kind) : v(std::forward<K>(kind)) {}   // NOLINT: deltas are built from their kinds
  StateDelta(const StateDelta&);
  StateDelta(StateDelta&&) noexcept;
  StateDelta& operator=(const StateDelta&);
  StateDelta& operator=(StateDelta&&);
  ~StateDelta();

  // The domains of the state read model this delta changes: none or one.
  std::vector<SessionStateDomain> session_state_domains() const;

  friend bool operator==(const StateDelta&, const StateDelta&);
};
OW_RL_DECLARE(StateDelta);

}  // namespace ow::core
