#include "daemon/session_resume/resume_services.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace ow::daemon::session_resume {

namespace fs = std::filesystem;

rt::Task<std::expected<void, std::string>> InMemorySessionMetadataStore::persist_usage_marker() {
  if (refuse_marker) co_return std::unexpected(*refuse_marker);
  ++marker_writes;
  if (metadata) metadata->first_user_activity_at = base::Timestamp{};
  co_return std::expected<void, std::string>{};
}

namespace {

core::Message reminder(std::string slug, std::string display_name, std::string body, core::SystemReminderReason reason,
                       base::Timestamp now) {
  return core::Message{core::Message::SystemReminder{
      core::SystemReminder{std::move(slug), std::move(display_name), std::move(body), std::move(reason), now}}};
}

// Lexical containment, component by component.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.lexically_normal();
  auto r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;   // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

std::optional<core::Message> InMemoryReminderBuilders::build_session_resumed_message(base::Timestamp now) const {
  if (!enabled) return std::nullopt;
  return reminder("session-resumed", "Session resumed",
                  "This session has been resumed from saved history. Files may have changed since the last turn.",
                  core::KnownSystemReminderReason::SessionResumed{}, now);
}

std::optional<core::Message> InMemoryReminderBuilders::build_resumed_from_different_directory_message(
    const fs::path& project_root, const fs::path& cwd, base::Timestamp now) const {
  if (!enabled) return std::nullopt;
  return reminder("resumed-from-different-directory", "Resumed from a different directory",
                  fmt::format("This session belongs to {} but was resumed from {}.", project_root.string(),
                              cwd.string()),
                  core::KnownSystemReminderReason::ResumedFromDifferentDirectory{}, now);
}

std::optional<core::Message> InMemoryReminderBuilders::build_goal_paused_on_resume_message(
    const core::CurrentGoal& goal, base::Timestamp now) const {
  if (!enabled) return std::nullopt;
  return reminder("goal-paused-on-resume", "Goal paused on resume",
                  fmt::format("Your goal was paused when this session was resumed. Goal: {}", goal.summary),
                  core::KnownSystemReminderReason::GoalReminder{}, now);
}

std::optional<core::Message> InMemoryReminderBuilders::build_active_plan_updated_message(const fs::path& plan,
                                                                                      const std::string& text,
                                                                                      base::Timestamp now) const {
  if (!enabled) return std::nullopt;
  return reminder("active-plan-update", "Active plan updated",
                  fmt::format("The active plan ({}) reads:\n\n{}", plan.string(), text),
                  core::KnownSystemReminderReason::ActivePlanUpdated{plan.string()}, now);
}

bool InMemoryReminderBuilders::active_plan_carrier_present_in_provider_epoch(const std::vector<core::Message>& history,
                                                                             const fs::path& plan) const {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (std::holds_alternative<core::Message::CompactionFencepost>(it->value) ||
        std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(it->value) ||
        std::holds_alternative<core::Message::ContextCleared>(it->value))
      return false;
    const auto* r = std::get_if<core::Message::SystemReminder>(&it->value);
    if (!r) continue;
    const auto* known = r->reminder.reason.known();
    if (!known) continue;
    const auto* updated = std::get_if<core::KnownSystemReminderReason::ActivePlanUpdated>(&known->value);
    if (updated && updated->path == plan.string()) return true;
  }
  return false;
}

std::optional<fs::path> resume_cwd_outside_root(const fs::path& project_root, const std::optional<fs::path>& cwd) {
  if (!cwd) return std::nullopt;
  if (cwd->lexically_normal() == project_root.lexically_normal()) return std::nullopt;
  if (lies_within(*cwd, project_root)) return std::nullopt;
  return cwd;
}

core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, core::GoalLifecycleKnown lifecycle,
                                             base::Timestamp now) {
  goal.lifecycle = lifecycle;
  goal.updated_at = now;
  switch (lifecycle) {
    case core::GoalLifecycleKnown::active: goal.activated_at = now; break;
    case core::GoalLifecycleKnown::blocked: goal.blocked_at = now; break;
    case core::GoalLifecycleKnown::complete: goal.completed_at = now; break;
    case core::GoalLifecycleKnown::paused: break;
  }
  return goal;
}

rt::Task<std::expected<std::optional<core::CurrentGoal>, std::string>> InMemoryGoalDriver::commit_paused(
    core::CurrentGoal goal) {
  using R = std::expected<std::optional<core::CurrentGoal>, std::string>;
  if (refusal) co_return R(std::unexpect, *refusal);
  committed.push_back(goal);
  if (commit_nothing) co_return R(std::nullopt);
  co_return R(std::move(goal));
}

void InMemoryStartupServices::restore_model_request_options(const std::vector<core::Message>&) {
  calls.emplace_back("restore_model_request_options");
}

bool InMemoryStartupServices::persisted_monitor_resolvable(const core::PermissionMonitor&) const {
  return monitor_resolvable;
}

void InMemoryStartupServices::publish_permission_monitor(const core::PermissionMonitor& m) {
  calls.emplace_back("publish_permission_monitor");
  monitor = m;
}

std::expected<void, std::string> InMemoryStartupServices::admit_replayed_selection(const core::ResolvedSelectionV1&) {
  calls.emplace_back("admit_replayed_selection");
  if (admission_refusal) return std::unexpected(*admission_refusal);
  return {};
}

void InMemoryStartupServices::store_model_selection(const core::ResolvedSelectionV1& s) {
  calls.emplace_back("store_model_selection");
  selection = s;
}

void InMemoryStartupServices::store_reasoning_effort(std::optional<core::ReasoningEffort> e) {
  calls.emplace_back("store_reasoning_effort");
  effort = std::move(e);
}

void InMemoryStartupServices::replay_and_publish_repaired_route_state(const std::vector<core::Message>&) {
  calls.emplace_back("replay_and_publish_repaired_route_state");
}

void InMemoryStartupServices::seed_plan_epoch_from_history(const std::vector<core::Message>&) {
  calls.emplace_back("seed_plan_epoch_from_history");
}

void InMemoryStartupServices::seed_root_conversation_id_from_history(const std::vector<core::Message>&) {
  calls.emplace_back("seed_root_conversation_id_from_history");
}

std::optional<std::string> InMemoryFacetModelServices::registered_initial_facet() const {
  if (!initial_facet) return std::nullopt;
  if (facet_exists(*initial_facet)) return initial_facet;
  OW_LOG_WARN("ostrawind_daemon::facets", "startup facet seed is not in the facet registry; falling back to default",
              {"facet", *initial_facet});
  return std::nullopt;
}

bool InMemoryFacetModelServices::facet_exists(std::string_view facet) const {
  return std::any_of(facets.begin(), facets.end(), [&](const Facet& f) { return f.name == facet; });
}

std::optional<std::string> InMemoryFacetModelServices::facet_model_pin(std::string_view facet) const {
  for (const Facet& f : facets) {
    if (f.name == facet) return f.pin;
  }
  return std::nullopt;
}

std::expected<core::ResolvedSelectionV1, std::string> InMemoryFacetModelServices::resolve_pin(
    std::string_view pin) const {
  if (auto m = configured_model(pin)) return *m;
  return std::unexpected(fmt::format("unknown model '{}'", pin));
}

std::optional<core::ResolvedSelectionV1> InMemoryFacetModelServices::configured_model(std::string_view model) const {
  if (auto it = models.find(std::string(model)); it != models.end()) return it->second;
  return std::nullopt;
}

std::optional<core::ReasoningEffort> InMemoryFacetModelServices::tier_effort_for_model(std::string_view model) const {
  if (auto m = configured_model(model)) return m->reasoning_effort;
  return std::nullopt;
}

std::expected<std::optional<core::ReasoningEffort>, std::string>
InMemoryFacetModelServices::resolve_reasoning_effort_for_model(std::string_view model,
                                                               const core::ReasoningEffort& effort) const {
  if (!configured_model(model)) return std::unexpected(fmt::format("unknown model '{}'", model));
  return std::optional<core::ReasoningEffort>(effort);
}

}  // namespace ow::daemon::session_resume
