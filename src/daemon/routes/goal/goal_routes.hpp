// The goal routes: read the session goal, set or replace it, pause, resume and clear it. A
// change holds the session's turn slot for its whole duration; pause and set are refused while
// a turn holds it, resume and clear are queued instead and applied at the running turn's next
// safe point or, once the turn has ended, by the goal-control backstop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/goal/goal.hpp"
#include "core/wire/goal_bodies.hpp"
#include "daemon/goal_service/goal_service.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes::goal {

struct GoalRouteError {
  enum class Kind : std::uint8_t {
    DurableStateInconsistent, TurnInFlight, SummaryInvalid, NoActiveGoal, InvalidTransition,
    GoalResumeAlreadyQueued, GoalClearPending, PersistenceFailed, DispatchFailed, StateUnavailable,
  };
  Kind kind = Kind::PersistenceFailed;
  std::string text;   // the summary refusal, the persistence text, or the poisoned lock's name

  // The answer of a goal transaction that failed.
  static GoalRouteError from(const goal_service::GoalServiceError& error);

  int status() const;
  std::string_view code() const;
  std::string message() const;
  httpd::Response response() const;
  friend bool operator==(const GoalRouteError&, const GoalRouteError&) = default;
};

inline constexpr std::size_t kGoalSummaryMaxChars = 3000;

// Not blank, at most 3000 Unicode scalar values, no control character but tab, LF and CR.
std::expected<void, GoalRouteError> validate_summary(std::string_view summary);

// The names in `dir` that begin with "goal-" and end with ".md", in listing order; nothing when
// the directory is missing or unreadable. Blocking.
std::vector<std::string> scan_goal_files(const std::filesystem::path& dir);

std::optional<core::CurrentGoal> current_goal_snapshot(const state::AppState& app);

struct GoalClearAdmission {
  std::variant<session_switch::TurnSlotGuard, core::GoalClearQueued> v;
};
struct GoalResumeAdmission {
  std::variant<session_switch::TurnSlotGuard, core::GoalResumeQueued> v;
};

// Under the arbitration lock: the slot taken when free, else the control queued by the table
// of queued controls (a clear replaces a queued resume; a resume replaces an agent resume).
std::expected<GoalClearAdmission, GoalRouteError> admit_goal_clear_or_queue(const std::shared_ptr<state::AppState>& app,
                                                                             const core::CurrentGoal& goal);
std::expected<GoalResumeAdmission, GoalRouteError> admit_goal_resume_or_queue(const std::shared_ptr<state::AppState>& app,
                                                                               const core::CurrentGoal& goal);

// The backstop of the arbiter: a goal control queued when the turn that should have applied it
// ended, applied on the freed slot. True when one was queued and its task started.
bool start_queued_goal_control(std::shared_ptr<state::AppState> app);

// The goal_control_failed text of a failed commit, before sanitising.
std::string goal_control_failure_message(const goal_service::GoalServiceError& error);

}  // namespace ow::daemon::routes::goal
