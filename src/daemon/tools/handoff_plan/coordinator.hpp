// The plan hand-off coordinator behind handoff_plan. One call takes the active plan from draft
// to approved: it reads and fingerprints the plan, guards the plan directory under the history
// write lock, asks the operator through a plan_handoff question (or approves at once in
// adventurous mode), verifies the directory again, seals the epoch and completes the hand-off.
// An approval in a new context leaves its clear in the call's terminal-action slot for the
// turn. The question is withdrawn on every way out, a dropped call included.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/ids/uuid_ids.hpp"
#include "core/tool/plan_handoff_outcome.hpp"
#include "core/tool/terminal_action.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/tools/handoff_plan/plan_guard.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::handoff_plan {

inline constexpr std::string_view kApprovePlanTitle = "Approve plan?";

// What one call shares with its running turn.
struct PlanHandoffParts {
  std::shared_ptr<state::AppState> app;
  dispatch::ScopedEventSender events;
  rt::watch::Receiver<bool> shutdown;
  // The turn's cancellation counter; a value above the one read at construction cancels.
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel_counter;
  std::shared_ptr<core::ToolTerminalActionSlot> terminal_action;
  core::PromptId prompt_id;
  std::string tool_name_prefix;
};

// The guard's directory work, run on the blocking pool under the history write lock: what the
// durable history knows about plans and the scan of the session directory.
struct GuardDirectoryState {
  DurablePlanKnowledge known;
  PlanSnapshot scan;
};
std::expected<GuardDirectoryState, std::string> load_guard_state_blocking(const std::filesystem::path& session_dir);

// The guard before the question: the directory's snapshot, or the output that ends the call.
rt::Task<std::expected<PlanSnapshot, core::ToolOutput>> guard_plan(std::shared_ptr<state::AppState> app,
                                                                   std::string prefix, std::filesystem::path active,
                                                                   std::string fingerprint,
                                                                   std::optional<std::string> confirm_plan_path);
// The check after the answer: the fresh snapshot the seal records, or the refusal.
rt::Task<std::expected<PlanSnapshot, core::ToolOutput>> verify_plan_scan(std::shared_ptr<state::AppState> app,
                                                                         std::string prefix, PlanSnapshot guard_snapshot,
                                                                         std::filesystem::path active,
                                                                         std::string fingerprint);

class PlanHandoffCoordinatorImpl final : public core::PlanHandoffCoordinator,
                                         public std::enable_shared_from_this<PlanHandoffCoordinatorImpl> {
 public:
  explicit PlanHandoffCoordinatorImpl(PlanHandoffParts parts);

  rt::Task<core::PlanHandoffOutcome> handoff_plan(std::shared_ptr<const core::PlanHandoffRequest> request) override;

 private:
  static rt::Task<core::PlanHandoffOutcome> run(std::shared_ptr<const PlanHandoffCoordinatorImpl> self,
                                                std::shared_ptr<const core::PlanHandoffRequest> request);

  PlanHandoffParts parts_;
  std::uint64_t cancel_baseline_ = 0;
};

std::shared_ptr<core::PlanHandoffCoordinator> plan_handoff_coordinator_for_call(PlanHandoffParts parts);

}  // namespace ow::daemon::handoff_plan
