// The durable routing state of one consumer of a model selection: a route, a cursor on it and
// at most one failure episode, a frozen itinerary through which provider failures advance the
// cursor under a finite budget. A plain value; its owner serialises every change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/options/model_selection.hpp"
#include "core/options/request_option_assignments.hpp"

namespace ow::core {

// Only Provider failures may advance a route.
enum class RouteFailureOrigin { Provider, Daemon, Compaction, History, Permission, Task, Cancellation, Shutdown, NoProgress };
OW_RL_DECLARE(RouteFailureOrigin);

struct RouteTransitionV1 {
  std::uint32_t from_position = 0;
  std::uint32_t to_position = 0;
  RouteFailureOrigin origin = RouteFailureOrigin::Provider;
  std::string reason;
  friend bool operator==(const RouteTransitionV1&, const RouteTransitionV1&) = default;
};
OW_RL_DECLARE(RouteTransitionV1);

struct RouteFailureOutcome {
  enum class Kind { Advanced, Exhausted, NotEligible };
  Kind kind = Kind::NotEligible;
  std::uint32_t position = 0;   // Advanced: the new cursor
  static RouteFailureOutcome advanced(std::uint32_t p) { return {Kind::Advanced, p}; }
  static RouteFailureOutcome exhausted() { return {Kind::Exhausted, 0}; }
  static RouteFailureOutcome not_eligible() { return {Kind::NotEligible, 0}; }
  friend bool operator==(const RouteFailureOutcome&, const RouteFailureOutcome&) = default;
};

struct SelectionRoutingSnapshotV1 {
  ResolvedRouteV1 route;
  std::string current_selector;
  std::uint32_t current_occurrence = 0;
  RequestOptionAssignmentMap compatibility_overlays;
  std::optional<std::string> transition_reason;
  std::vector<std::uint32_t> attempted_positions;
  bool episode_active = false;
  bool episode_exhausted = false;
  std::vector<std::uint32_t> episode_itinerary;
  std::uint32_t episode_remaining_budget = 0;
  std::uint32_t episode_reconciliation_consumptions = 0;
  std::uint64_t generation = 0;
  std::optional<RouteTransitionV1> transition;

  static std::expected<SelectionRoutingSnapshotV1, RouteError> make(SelectionTargetV1 target,
                                                                   std::vector<std::string> selectors,
                                                                   std::uint64_t generation);
  static std::expected<SelectionRoutingSnapshotV1, RouteError> make_at_position(SelectionTargetV1 target,
                                                                               std::vector<std::string> selectors,
                                                                               std::uint64_t generation,
                                                                               std::size_t position);

  void sync_current_identity();
  // Requires a cursor below the candidate count.
  const std::string& current() const { return route.current(); }
  void begin_episode();
  RouteFailureOutcome record_failure(RouteFailureOrigin origin, std::string reason);
  void reset_to_first();
  // On failure the snapshot is left exactly as it was.
  std::expected<void, RouteError> reconcile_with_reason(SelectionTargetV1 target, std::vector<std::string> selectors,
                                                        std::uint64_t generation, std::string reason);
  std::expected<void, RouteError> validate() const;

  friend bool operator==(const SelectionRoutingSnapshotV1&, const SelectionRoutingSnapshotV1&) = default;

 private:
  void exhaust();
};
OW_RL_DECLARE(SelectionRoutingSnapshotV1);

// Captured when a counted sub-agent clone is admitted; nothing here checks ordinal <= count.
struct SubagentLaunchContextV1 {
  std::uint32_t ordinal = 0;
  std::uint32_t count = 0;
  SelectionRoutingSnapshotV1 initial_route;
  std::string cwd;
  std::string rendered_task;
  std::string rendered_definition;
  friend bool operator==(const SubagentLaunchContextV1&, const SubagentLaunchContextV1&) = default;
};
OW_RL_DECLARE(SubagentLaunchContextV1);

}  // namespace ow::core
