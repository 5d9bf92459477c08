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
