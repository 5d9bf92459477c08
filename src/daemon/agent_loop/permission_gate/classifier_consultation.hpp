// One consultation of the autonomous permission classifier by the gate: the model route and
// provider, the context it is shown, the session's circuit breaker in front of it, the race of
// the classification against cancellation, shutdown and a monitor change, and what the decision
// (persisted before it is announced) or the failure hands back to the gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/wire/permission_monitor.hpp"
#include "daemon/agent_loop/permission_gate/classifier_context.hpp"
#include "daemon/agent_loop/permission_gate/gate_support.hpp"
#include "daemon/permissions/classifier/permission_classifier.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::agent_loop::permission_gate {

enum class ConsultationForm : std::uint8_t {
  autonomous,   // the monitor asked for the classifier; its decision decides through the monitor
  human_only,   // consulted for information before a human-only question; its deny can end the call
};

struct ConsultationRequest {
  ConsultationForm form = ConsultationForm::autonomous;
  std::string call_id;
  std::string tool_name;
  boost::json::value input;
  std::vector<permissions::EvaluatorPath> paths;   // the call's evaluator paths
  // The verdict's selection (autonomous) or the monitor's setting (human-only); none: the default.
  std::optional<core::ClassifierModelSelection> model_selection;
  std::optional<core::PermissionCandidateRuleContext> candidate_rule;
  core::PermissionMonitor::Autonomous settings;
};

// What the gate keeps across consultations of one call.
struct ConsultationState {
  std::optional<permissions::CachedClassifierDecision> cache;   // none: not consulted
  std::uint8_t decisions = 0;                                   // saturating
  // The rule context an allow decision makes eligible for a session grant.
  std::optional<core::PermissionCandidateRuleContext> allowed_candidate;
};

struct ConsultationOutcome {
  struct BackToMonitor {};
  struct AskDeveloper {};
  struct DenyNow {
    permissions::DenyReason reason;
  };
  struct RestartGate {};
  struct TurnEnded {
    GateTurnEnd end;
  };
  struct EventError {
    TurnError error;
  };
  std::variant<BackToMonitor, AskDeveloper, DenyNow, RestartGate, TurnEnded, EventError> v;
};

// Whole seconds since the epoch; the consultation reads the breaker's clock through it.
std::uint64_t classifier_breaker_now(const TurnRunner& runner);

// The runner's classifier, else the session's production one over `providers`.
std::shared_ptr<permissions::classifier::PermissionClassifier> gate_classifier(
    const TurnRunner& runner, const ClassifierProviderMap& providers,
    const std::optional<core::ClassifierModelSelection>& selection);

// `monitor_watch`: the gate's armed change watch, reset when its sender is gone; may be null.
// `state` and `batch.results` must outlive the consultation. A classification that panics is
// not a fallback: the panic propagates.
rt::Task<ConsultationOutcome> consult_permission_classifier(std::shared_ptr<TurnRunner> runner,
                                                            ConsultationRequest request, ConsultationState* state,
                                                            GateBatch batch,
                                                            std::optional<rt::watch::Receiver<std::uint64_t>>* monitor_watch);

}  // namespace ow::daemon::agent_loop::permission_gate
