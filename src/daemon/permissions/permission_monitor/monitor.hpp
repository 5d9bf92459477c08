// The permission monitor's decision for one tool call under the session's monitor mode:
// allow, deny, interrogate the developer, or consult the classifier. Pure: the caller asks,
// consults and records, then calls again with the approved subjects or the classifier's answer.
#pragma once

#include <optional>

#include "core/wire/classifier_report.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/permissions/permission_monitor/monitor_types.hpp"

namespace ow::daemon::permissions {

class PermissionMonitorRuntime {
 public:
  static MonitorResolution resolve(const MonitorContext& context, const MonitorToolCall& call);
};

CachedClassifierDecision decided_classifier_decision(std::string explanation, core::ClassifierOutcome outcome,
                                                     core::ClassifierRiskLevel risk,
                                                     core::ClassifierPermissivenessLevel permissiveness);

// For a decided unsure answer with an acceptable explanation; attached to the developer's prompt.
std::optional<core::PermissionClassifierUnsureReportV1> unsure_report(const CachedClassifierDecision& decision);

}  // namespace ow::daemon::permissions
