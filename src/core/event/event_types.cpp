#include "core/event/event_types.hpp"

#include "core/state/tool_exposure.hpp"

namespace ow::core {

std::string_view cancellation_reason_name(CancellationReason r) {
  switch (r) {
    case CancellationReason::user_cancelled: return "UserCancelled";
    case CancellationReason::shutdown: return "Shutdown";
    case CancellationReason::hook_blocked: return "HookBlocked";
  }
  return "UserCancelled";
}

std::string_view goal_control_kind_as_str(const GoalControlKind& k) {
  if (auto known = k.known()) return *known == GoalControlKindKnown::resume ? "resume" : "clear";
  return k.unknown_text();
}

InterrogativeWithdrawalReasonWire to_wire(const InterrogativeWithdrawalReason& r) {
  if (r.is_known()) return {"permission_monitor_changed"};
  return {r.unknown_text()};
}

InterrogativeWithdrawalReason from_wire(InterrogativeWithdrawalReasonWire w) {
  if (w.text == "permission_monitor_changed") return InterrogativeWithdrawalReasonKnown::permission_monitor_changed;
  return InterrogativeWithdrawalReason::unknown(std::move(w.text));
}

namespace {
constexpr std::string_view kHealthNames[] = {"healthy", "degraded", "unhealthy"};
constexpr std::string_view kStageNames[] = {"discovery",       "verification",         "approval", "manager_load",
                                            "hook_validation", "resource_publication", "pass"};
}  // namespace

std::string_view plugin_health_state_as_str(const PluginHealthState& s) {
  if (auto known = s.known()) return kHealthNames[static_cast<std::size_t>(*known)];
  return s.unknown_text();
}

PluginHealthStateWire to_wire(const PluginHealthState& s) { return {std::string(plugin_health_state_as_str(s))}; }

PluginHealthState from_wire(PluginHealthStateWire w) {
  for (std::size_t i = 0; i < std::size(kHealthNames); ++i)
    if (kHealthNames[i] == w.text) return static_cast<PluginHealthStateKnown>(i);
  return PluginHealthState::unknown(std::move(w.text));
}

PluginLoadFailureStageWire to_wire(const PluginLoadFailureStage& s) {
  if (auto known = s.known()) return {std::string(kStageNames[static_cast<std::size_t>(*known)])};
  return {s.unknown_text()};
}

PluginLoadFailureStage from_wire(PluginLoadFailureStageWire w) {
  for (std::size_t i = 0; i < std::size(kStageNames); ++i)
    if (kStageNames[i] == w.text) return static_cast<PluginLoadFailureStageKnown>(i);
  return PluginLoadFailureStage::unknown(std::move(w.text));
}

ToolExposureReason tool_exposure_reason_from(const ExposurePlanDiscontinuityTrace& trace) {
  using T = ExposurePlanDiscontinuityTrace;
  using R = ToolExposureReason;
  struct Convert {
    R operator()(const T::ModelChanged&) const { return {R::ModelChanged{}}; }
    R operator()(const T::FacetChanged&) const { return {R::FacetChanged{}}; }
    R operator()(const T::ReloadAffectedToolLoading&) const { return {R::ReloadAffectedToolLoading{}}; }
    R operator()(const T::CompactionReset&) const { return {R::CompactionReset{}}; }
    R operator()(const T::EagerFallbackActivated&) const { return {R::EagerFallbackActivated{}}; }
    R operator()(const T::SessionEditFormatRelocked& t) const { return {R::SessionEditFormatRelocked{t.from, t.to}}; }
    R operator()(const T::ActiveModelRemoved&) const { return {R::ReloadAffectedToolLoading{}}; }
  };
  return std::visit(Convert{}, trace.v);
}

InterrogativeWithdrawalReason make_interrogative_withdrawal_reason(InterrogativeWithdrawalReasonKnown known) {
  return known;
}

PluginHealthState make_plugin_health_state(PluginHealthStateKnown known) { return known; }

}  // namespace ow::core
